/*
 * Rewrites reads into a BAM or CRAM file by way of one part file per shard. The parsing
 * constructor and applyWriterOption gather the output name, format and writer options; openOutputs
 * then builds the header, settles the format and opens the joining writer. That has to happen
 * before engines are created, because each engine passes the format to its own part writer and
 * later opens that with the owner's header. An engine turns fetched reads into records for
 * writeRead, finishShard closes the part and returns its path, and merge appends the part to the
 * output that finish completes.
 */
#include "algo/readproc/readwriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <stdexcept>
#include <typeinfo>

#include "driver/optiontable.h"
#include "driver/phasetimer.h"
#include "driver/sysutil.h"
#include "driver/thread_coop.h"
#include "readdata/bamheader.h"
#include "readdata/bamrecord.h"
#include "readdata/bamwriter.h"
#include "readdata/read.h"
#include "readdata/readcache.h"

namespace {

// The third field is what parse returns for the option. It is 0 here, so the constructor finds the
// option by its table index, and the null entry ends the table.
const OptionSpec kReadWriterOptions[] = {
    {"bam_compression", 1, 0, "BAM compression: 0-9, 0-faster, 9-better (default: 6)"},
    {"output_format", 1, 0, "Output file format: BAM or CRAM (default: BAM)"},
    {"cram_options", 1, 0, "CRAM output options"},
    {nullptr, 0, 0, nullptr},
};

const char kReadWriterUsage[] =
    "Usage for %s:\n  driver -i input.bam [driver_options] \\\n"
    "         --algo %s [algo_options] output.bam\n\n";

// The text after the last dot of the name's last component, "" when there
// is none (a leading dot starts a hidden name, not an ending).
std::string nameEnding(const std::string& path) {
    // The dot must lie after the first character of the last component: "out.cram" gives "cram",
    // while "run.d/out" and ".cram" give "".
    const size_t slash = path.rfind('/');
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = path.rfind('.');
    return dot == std::string::npos || dot <= start ? "" : path.substr(dot + 1);
}

// ".cram" in any letter case asks for CRAM.
bool isCramName(const std::string& path) { return strcasecmp(nameEnding(path).c_str(), "cram") == 0; }

// A zeroed record whose data block is reused for every read of a batch.
struct ScratchRecord {
    BamRecord rec{};
    // The pointer starts as null, so a batch without reads frees nothing.
    ~ScratchRecord() { free(rec.data); }
};

}  // namespace

REGISTER_ALGO(ReadWriter);

// For derived algos that parse their own words: the base sees a one-word argument list holding
// just the name, and no option is read here.
ReadWriter::ReadWriter(DriverContext* ctx, const char* algoName)
    : Algo(ctx, 1, const_cast<char**>(&algoName)) {
    modes = 1 | (modes & (1u << 31));
}

ReadWriter::ReadWriter(DriverContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    modes = 1 | (modes & (1u << 31));
    setCommandLine(argc, argv);

    OptionTable table;
    table.addTable(kReadWriterOptions);
    if (helpMode()) {
        printAlgoHelp(kReadWriterUsage, name.c_str(), &table);
        return;
    }
    int longIndex = 0;
    for (;;) {
        int c = table.parse(argc, argv, &longIndex);
        if (c == -1) break;
        if (c != 0) throw std::invalid_argument(name + ": unknown option");
        applyWriterOption(table.specs[size_t(longIndex)].name, optarg);
    }
    int n = argc - optind;
    if (n < 1) throw std::invalid_argument(name + ": missing output file");
    if (n > 1) throw std::invalid_argument(name + ": extra argument after output");
    if (!ctx || !ctx->reads) throw std::invalid_argument(name + ": missing bam input");
    outputPath = argv[optind];
    recordOutputs();
    modes |= 2;
}

void ReadWriter::setCommandLine(int argc, char** argv) {
    commandLine = (context ? context->commandLine : std::string()) + " --algo";
    for (int i = 0; i < argc; i++) commandLine += std::string(" ") + argv[i];
    // A header value cannot hold a tab or a line break (a path may): spaces.
    for (char& c : commandLine)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
}

bool ReadWriter::applyWriterOption(const char* option, const char* value) {
    if (strcmp(option, "bam_compression") == 0) {
        // The number is parsed only to check its range; the map keeps the text as given. Starting
        // at -1 leaves the level out of range until a parse sets it.
        int level = -1;
        if (!parseNumber(value, level) || level < 0 || level > 9)
            throw std::invalid_argument(name + ": Invalid bam_compression " + value + ", 0-9 expected");
        writerOptions["bam_compression"] = value;
    } else if (strcmp(option, "output_format") == 0)
        outputFormat = value;
    else if (strcmp(option, "cram_options") == 0)
        parseKeyValueList(value, ",", "=", writerOptions);
    else
        return false;
    return true;
}

// The header is owned here and lent to the part writers of all engines, so it must outlive their
// use of it.
ReadWriter::~ReadWriter() {
    if (header) bam_header_free(header);
    delete writer;
}

void ReadWriter::recordOutputs() {
    if (outputPath.empty()) return;
    // The writers make BAM and CRAM only: any other ending (x.sam) would
    // name a file whose content is not what its name says. (A folder's
    // name is no ending: opening it says what is wrong.)
    std::string ending = nameEnding(outputPath);
    // A path that does not exist yet fails stat and counts as no folder, so its ending is still
    // checked. "x.sam" is refused with "SAM output is not written", while a name without an ending
    // passes.
    struct stat st;
    const bool folder = stat(outputPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!ending.empty() && !folder && strcasecmp(ending.c_str(), "bam") != 0 &&
        strcasecmp(ending.c_str(), "cram") != 0) {
        for (char& c : ending) c = char(toupper((unsigned char)c));
        throw std::invalid_argument(name + ": " + ending + " output is not written; name the output .bam or .cram");
    }
    // The .bai name is recorded for CRAM output too, and .crai comes on top. An explicit
    // output_format wins over the name here just as in openOutputs, so "x.bam" with format cram
    // also records "x.bam.crai".
    recordOutput(outputPath);
    recordOutput(outputPath + ".bai", "output index");
    recordPartBase(outputPath);
    if (outputFormat.empty() ? isCramName(outputPath) : strcasecmp(outputFormat.c_str(), "cram") == 0)
        recordOutput(outputPath + ".crai", "output index");
}

void ReadWriter::openOutputs() {
    if (outputPath.empty()) return;
    if (!context->reads) throw std::invalid_argument(name + ": missing bam input");

    std::string pg = formatHeaderLine(
        "PG", {{"ID", "brevanto-" + name}, {"VN", "brevanto-genomics-201611"}, {"CL", commandLine}});
    const MergedBamHeader& merged = context->reads->header;
    // Contigs, read groups and comment lines come from the merged input header, but the only
    // program line passed on is the one built above for this run.
    header = MergedBamHeader::toText("@HD\tVN:1.5\tSO:coordinate", merged.contigs, merged.contigM5,
                                     merged.readGroupLines, {pg}, merged.commentLines);

    // The format is brought to lower case because beginShard compares it with "cram" exactly, and
    // the engines hand the same string to their part writers.
    if (!outputFormat.empty()) {
        if (strcasecmp(outputFormat.c_str(), "bam") == 0)
            outputFormat = "bam";
        else if (strcasecmp(outputFormat.c_str(), "cram") == 0)
            outputFormat = "cram";
        else
            throw std::invalid_argument(name + ": Invalid output_format " + outputFormat);
    } else {
        outputFormat = isCramName(outputPath) ? "cram" : "bam";
    }
    // The writer's own open fails with the stream's text; the run's message
    // for an output that cannot be created names the file and the cause.
    int fd = ::open(outputPath.c_str(), O_WRONLY | O_CREAT, 0666);
    // Opening without O_TRUNC leaves the content of an existing file as it was; this step only
    // tests that the path can be created or written.
    if (fd < 0) throw std::invalid_argument("cannot open file " + outputPath + ", " + std::strerror(errno));
    ::close(fd);
    writer = createParallelReadWriter(outputPath, context->reference, writerOptions, outputFormat);
    writer->open(header);
}

void ReadWriter::init() { Algo::init(); }

void ReadWriter::finish() {
    Algo::finish();
    // The writer is null when no output path was set, as openOutputs then returns early.
    if (writer) writer->close();
}

void ReadWriter::merge(const Shard*, Algo::Result* result) {
    // The result has two bases, and the writer needs the part half of it. Derived engines must
    // therefore return a ReadWriter::Result or a type derived from it.
    auto* part = dynamic_cast<ReadWriter::Result*>(result);
    if (!part) throw std::runtime_error(name + ": unexpected shard result");
    writer->append(part);
}

Algo::Engine* ReadWriter::createEngine(DriverContext* threadContext) {
    return new Engine(this, threadContext);
}

ReadWriter::Engine::Engine(ReadWriter* owner, DriverContext* threadContext)
    : Algo::Engine(owner, threadContext) {
    // Without an output path shardWriter stays null, and beginShard, writeRead and closePart then
    // do nothing with it.
    if (!owner->outputPath.empty())
        shardWriter = createReadWriter(owner->outputPath, threadContext->reference,
                                       owner->writerOptions, owner->outputFormat);
}

ReadWriter::Engine::~Engine() { delete shardWriter; }

void ReadWriter::Engine::beginShard() {
    Algo::Engine::beginShard();
    ReadWriter& owner = dynamic_cast<ReadWriter&>(*algo);
    if (!shardWriter) return;
    shardWriter->open(context->shard.index, owner.header, 0, 1);
    // Parts compress (BAM) or encode (CRAM) on the pool: a worker whose
    // shards are done helps those still writing (the last shards of a run
    // would otherwise work on one thread each while the others wait).
    const bool noCoor = context->shard.contig && strcmp(context->shard.contig, kNoCoorName) == 0;
    if (context->pool && (noCoor || owner.outputFormat == "cram" || dynamic_cast<BamWriter*>(shardWriter)))
        shardWriter->setThreadPool(context->pool);
}

void ReadWriter::Engine::processReads(uint32_t windowBegin, uint32_t windowEnd) {
    // The window is used up completely, so nothing before windowEnd is kept for the next call.
    begin = windowEnd;
    const uint32_t minStart = firstNewStart(windowBegin);

    std::list<Read*> reads;
    {
        PHASE_TIMER_SCOPE(fetch, "fetch");
        context->reads->getReads(windowBegin, windowEnd, 0, reads);
    }
    PHASE_TIMER_SCOPE(write, "write");
    ScratchRecord scratch;
    for (Read* read : reads) {
        // A read that reaches into the window but starts before minStart is left out, otherwise a
        // read across a window border would be written twice. The cast turns a position of -1 into
        // the largest value, which is never below minStart.
        if (uint32_t(read->pos) < minStart) continue;
        // The next read overwrites the same block, so writeRead must be done with the record when
        // it returns.
        read->toBam(scratch.rec);
        writeRead(&scratch.rec);
    }
}

void ReadWriter::Engine::processNoCoor() {
    std::list<Read*> reads;
    {
        PHASE_TIMER_SCOPE(fetch, "fetch");
        // All reads come in one fetch without windows, so no start filter is needed against
        // repeats.
        context->reads->getAllReads(0, reads);
    }
    PHASE_TIMER_SCOPE(write, "write");
    ScratchRecord scratch;
    for (Read* read : reads) {
        read->toBam(scratch.rec);
        writeRead(&scratch.rec);
    }
}

Algo::Result* ReadWriter::Engine::finishShard() {
    auto* result = new ReadWriter::Result;
    closePart(*result);
    return result;
}

void ReadWriter::Engine::closePart(ParallelReadWriterBase::Result& result) {
    if (!shardWriter) return;
    // Closing comes first, so that the path and writer data handed to the merger describe a
    // finished part.
    shardWriter->close();
    result.partPath = shardWriter->filePath;
    result.writerData = shardWriter->takeWriterData();
}

void ReadWriter::Engine::writeRead(BamRecord* record) {
    if (shardWriter) shardWriter->write(record);
}
