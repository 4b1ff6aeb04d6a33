/*
 * Joins input VCF records of the chosen class to the recalibration line with the same start and a
 * matching end, copies that line's INFO items in and turns VQSLOD into a FILTER value. The
 * constructor reads the options and keeps the tranches that bear on the requested sensitivity.
 * openOutputs must run before init, which opens both input caches and writes the header through
 * the open writer. Engines own copies of the caches and a clone of the writer, and write part
 * files that merge joins to the output and removes. decideFilter and writeHeader walk the same
 * tranche list, so band names and bounds must change in both together.
 */
#include "algo/vqsr/applyvarcal.h"

#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "algo/vqsr/options.h"
#include "algo/vqsr/tranches.h"
#include "algo/vqsr/varcal.h"
#include "driver/fastareader.h"
#include "driver/optiontable.h"
#include "driver/phasetimer.h"
#include "driver/sysutil.h"
#include "readdata/iohandle.h"
#include "readdata/vcfcache.h"
#include "readdata/vcfheader.h"

namespace {

// The constructor matches these long names one by one and passes over a name it has no branch for,
// so a new row needs a new branch there. The null row ends the table.
const OptionSpec kApplyVarCalOptions[] = {
    {"vcf", 1, 'v', "VCF file"},
    {"var_type", 1, 0, "Variant type: SNP, INDEL, or BOTH (default: SNP)"},
    {"recal", 1, 0, "Recalibration file, output from algo VarCal "},
    {"ignore_input_filters", 1, 0, nullptr},
    {"tranches_file", 1, 0, "Tranches file, output from algo VarCal"},
    {"sensitivity", 1, 0, "Truth sensitivity level (default: 0)"},
    {"vqslod_cutoff", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

const char kApplyVarCalUsage[] =
    "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
    "         --algo %s --vcf input.vcf --var_type SNP \\\n"
    "         --recal recal.vcf --sensitivity 99 \\\n"
    "         --tranches_file tranches_file [algo_options] output.recal.vcf\n\n";

// A text shorter than the prefix compares unequal, so it gives false without a length check.
bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// Calls take(line) for every header line of a VCF up to and including the
// "#CHROM" line (lines of any length, with their newline); false when the
// file ends first.
template <class Take>
bool readHeaderLines(const std::string& algoName, const std::string& path, Take take) {
    std::unique_ptr<IOHandle> in(openIOHandle(path.c_str(), "r"));
    if (!in) throw std::runtime_error(algoName + ": Failed to open file " + path + ", " + strerror(errno));
    char piece[4096];
    std::string line;
    for (;;) {
        ssize_t n = in->read_until_across(piece, 4095, '\n');
        if (n < 0)
            throw std::runtime_error(algoName + ": Failed to read from file " + path + ", " + in->error_text());
        // A last line without a newline is still in the buffer here and is dropped, so take only
        // sees whole lines.
        if (n == 0) return false;
        line.append(piece, size_t(n));
        // A piece without a newline is the front of a line longer than the buffer, so the next
        // piece is appended before the line is looked at.
        if (line.back() != '\n') continue;
        // Copied through, a NUL byte would make an output no reader takes.
        if (line.find('\0') != std::string::npos)
            throw std::runtime_error(algoName + ": Invalid VCF header in file " + path + ": a header line holds a NUL byte");
        bool chrom = startsWith(line, "#CHROM");
        take(line);
        line.clear();
        if (chrom) return true;
    }
}

// FILTER names and INFO keys of the inputs go to the output, where one no
// header line can define makes records readers refuse.
void checkCopiedName(const std::string& algoName, const char* what, const std::string& name, const std::string& path,
                     const VcfLine& line) {
    // Positions are held 0-based and reported 1-based: a start of 99 is printed as 100.
    if (isDefinableVcfName(name)) return;
    throw std::runtime_error(algoName + ": invalid " + what + " '" + name + "' in input file " + path + " at " +
                             line.chrom() + ":" + std::to_string(uint64_t(line.start) + 1));
}

}  // namespace

REGISTER_ALGO(ApplyVarCal);

// ---------------------------------------------------------------- records

void EditableVcfLine::parse() {
    // One object is parsed again for record after record, so both containers must be emptied
    // before the new line's items go in.
    filters.clear();
    info.clear();
    type = getVariantType(line->ref(), line->alt(), nullptr);
    splitString(line->filter(), ";", filters);
    // A lone "." is a missing INFO column, not a key: keeping it as one
    // would write ".;VQSLOD=..." once the recalibration keys are added.
    if (strcmp(line->info(), ".") != 0) parseKeyValueList(line->info(), ";", "=", info);
}

// The value replaces an empty, "." or PASS filter (in any case), since those name no failed
// filter. Otherwise it joins the list unless it is there already: "." becomes LOW_VQSLOD, q10
// becomes q10;LOW_VQSLOD, and adding LOW_VQSLOD again changes nothing.
void EditableVcfLine::addFilter(const std::string& value) {
    if (filters.empty() || filters[0].empty() || filters[0] == "." || strcasecmp(filters[0].c_str(), "PASS") == 0) {
        filters.assign(1, value);
        return;
    }
    for (const std::string& f : filters)
        if (f == value) return;
    filters.push_back(value);
}

// CHROM and POS are always written, and the other columns come from the cached line except FILTER
// and INFO, which come from the edited lists. The whole line goes out in one write whose outcome
// is not tested here: the caller looks at the stream's error code afterwards.
void EditableVcfLine::write(IOHandle* out) const {
    std::string text = line->chrom();
    text += '\t';
    text += std::to_string(uint64_t(line->start) + 1);
    // Columns up to the last one with text; INFO counts when recalibration
    // keys were added to a record without an INFO column.
    int last = -1;
    for (int c = VcfLine::kId; c <= VcfLine::kSamples; c++)
        if (*line->column(VcfLine::Column(c))) last = c;
    if (!info.empty() && last < VcfLine::kInfo) last = VcfLine::kInfo;
    // An empty column before the last one still gets its tab, so that the columns after it keep
    // their places.
    for (int c = VcfLine::kId; c <= last; c++) {
        text += '\t';
        if (c == VcfLine::kFilter) {
            if (filters.empty()) {
                text += "PASS";
            } else {
                for (size_t i = 0; i < filters.size(); i++) {
                    if (i) text += ';';
                    text += filters[i];
                }
            }
        } else if (c == VcfLine::kInfo) {
            // The column needs some text even when no item is left, for instance when the input
            // had "." or its only item was an END that has been erased.
            if (info.empty()) text += '.';
            bool first = true;
            // The map is ordered by key, so INFO items come out sorted by name and not in the
            // order of the input. An item with an empty value is written as a bare flag without
            // "=".
            for (const auto& [key, value] : info) {
                if (!first) text += ';';
                first = false;
                text += key;
                if (!value.empty()) {
                    text += '=';
                    text += value;
                }
            }
        } else {
            text += line->column(VcfLine::Column(c));
        }
    }
    text += '\n';
    out->write(text.data(), text.size());
}

// Tranches run from the highest target to the lowest, so their minimum VQSLOD is expected to rise
// with the index. With minima -5, 0 and 3, a score of 4 is PASS, 1 takes the name of the second
// tranche, -2 that of the first, and -9 the first name with "+" added.
std::string decideFilter(const ApplyVarCal& algo, double v) {
    const std::vector<Tranche*>& t = algo.tranches;
    // A sensitivity that leaves no tranche falls through to the cut-off, which is then still
    // -DBL_MAX, so a finite score passes.
    if (algo.sensitivity > 0 && !t.empty()) {
        size_t n = t.size();
        if (v >= t[n - 1]->minVQSLod) return "PASS";
        std::string name;
        bool found = false;
        // The last tranche was tested above, so the search starts at the one before it and goes
        // down to 0. The decrement inside the condition keeps the unsigned index from wrapping,
        // and a single tranche skips the loop altogether.
        for (size_t i = n - 1; i-- > 0;)
            if (v >= t[i]->minVQSLod) {
                name = t[i]->name;
                found = true;
                break;
            }
        if (!found || name.empty()) name = t[0]->name + "+";
        return name;
    }
    return v < algo.vqslodCutoff ? "LOW_VQSLOD" : "PASS";
}

// ---------------------------------------------------------------- algo

ApplyVarCal::ApplyVarCal(DriverContext* ctx, int argc, char** argv)
    : Algo(ctx, argc, argv), vqslodCutoff(-DBL_MAX) {
    OptionTable table;
    // Stopping here leaves writer null, which is why openOutputs and init return early in help
    // mode and finish tests the pointer.
    if (!vqsr::startOptions(*this, table, kApplyVarCalOptions, kApplyVarCalUsage)) return;
    FastaReader* reference = ctx ? ctx->reference : nullptr;
    auto fail = [&](const std::string& text) { throw std::invalid_argument(name + text); };
    bool cutoffGiven = false;
    while (const char* opt = vqsr::nextOption(table, argc, argv, name)) {
        std::string option = opt;
        const char* arg = optarg;
        if (option == "vcf") {
            vcfPath = arg;
            vqsr::requireCompatibleContigs(reference, arg, true, name);
        } else if (option == "var_type") {
            varType = parseVarType(arg, name);
        } else if (option == "recal") {
            recalPath = arg;
        } else if (option == "ignore_input_filters") {
            vqsr::addFilterNames(arg, ignoredFilters);
        } else if (option == "tranches_file") {
            tranchesPath = arg;
        } else if (option == "sensitivity") {
            sensitivity = parseOptionNumber<double>(arg, opt, name);
        } else if (option == "vqslod_cutoff") {
            // NaN is a cut-off too (one that every VQSLOD passes).
            vqslodCutoff = parseOptionNumber<double>(arg, opt, name, true);
            cutoffGiven = true;
        }
    }
    int positional = argc - optind;
    if (positional < 1) fail(": missing output file");
    if (positional > 1) fail(": extra argument after output");
    // A null ctx also ends here, because reference is then null; the code below may therefore use
    // ctx without a test.
    if (!reference) fail(": missing reference");
    if (vcfPath.empty()) fail(": missing input vcf file");
    if (recalPath.empty()) fail(": missing option --recal");
    if (tranchesPath.empty()) fail(": missing option --tranches_file");
    if (sensitivity > 0 && cutoffGiven) fail(": cannot set both --sensitivity and --vqslod_cutoff");
    // With neither option given the cut-off is 0, so negative scores get LOW_VQSLOD. With a
    // sensitivity above 0 the cut-off keeps its -DBL_MAX start value and the tranches decide.
    if (sensitivity == 0 && !cutoffGiven) vqslodCutoff = 0;
    outputPath = argv[optind];

    // The list owns its tranches through raw pointers, so one that is dropped must be deleted on
    // the spot and the destructor frees the rest. With a sensitivity of 99 and targets 100, 99.9,
    // 99 and 90, the first three stay in their order, and 99, now last, sets the PASS limit in
    // decideFilter.
    tranches = readTranchesFile(tranchesPath.c_str());
    if (tranches.empty()) fprintf(stderr, "Warning: no tranche in the tranches file.\n");
    size_t read = tranches.size();
    std::vector<Tranche*> kept;
    for (Tranche* t : tranches) {
        if (t->targetTruthSensitivity >= sensitivity) kept.push_back(t);
        else delete t;  // below the level, or NaN
    }
    tranches.swap(kept);
    // This second warning is for a file that had tranches but none at or above the requested
    // level; an empty file has been reported already.
    if (read > 0 && tranches.empty()) fprintf(stderr, "Warning: no tranche in the tranches file.\n");

    reference->getContigs(contigs, contigIndex);
    recordInput(vcfPath, "input vcf");
    recordInput(vqsr::inputIndexPath(vcfPath), "input vcf index");
    recordInput(recalPath, "recalibration file");
    recordInput(vqsr::inputIndexPath(recalPath), "recalibration file index");
    recordInput(tranchesPath, "tranches file");
    recordVcfOutput(outputPath);
    recordPartBase(outputPath);
    GenomeIndex::Options options;
    options.format = "vcf";
    options.sharded = ctx->mode == kModeShardedTraversal;
    writer = new VCFWriter(name, options);
}

ApplyVarCal::~ApplyVarCal() {
    delete vcfReader;
    delete recalReader;
    delete writer;
    for (Tranche* t : tranches) delete t;
}

void ApplyVarCal::openOutputs() {
    if (helpMode()) return;
    writer->open(outputPath.c_str());
    writer->genomeIndex()->setContigs(contigs);
}

// The caches opened here are what the engines copy, and writeHeader needs the writer that
// openOutputs opened.
void ApplyVarCal::init() {
    Algo::init();
    if (helpMode()) return;
    vcfReader = new VCFCache(vcfPath.c_str());
    vcfReader->warnSkippedContigs(contigIndex, name);
    recalReader = new VCFCache(recalPath.c_str());
    writeHeader();
}

// Input lines other than INFO, FILTER and #CHROM are written while they are read; those three
// kinds are held back, so that the added definitions can be sorted in with them and #CHROM still
// comes last. From the recalibration file only the INFO lines are taken, since its INFO items are
// what gets copied into records.
void ApplyVarCal::writeHeader() {
    std::set<std::string> filterLines;
    // INFO lines in the order met, the recalibration file's first. Readers
    // take the first definition of an id, so two definitions of one id keep
    // that order when the lines are sorted below.
    std::vector<std::string> infoLines;
    std::set<std::string> infoSeen;
    auto addInfoLine = [&](const std::string& line) {
        if (infoSeen.insert(line).second) infoLines.push_back(line);
    };
    readHeaderLines(name, recalPath, [&](const std::string& line) {
        if (startsWith(line, "##INFO")) addInfoLine(line);
    });
    // The algo's own FILTER definitions; input definitions of the same IDs
    // give way to them.
    std::vector<std::string> prefixes;
    // The prefix keeps the comma after the ID, so "##FILTER=<ID=LOW_VQSLOD," does not match an
    // input filter named LOW_VQSLOD2. A line passed here must contain a comma: without one the
    // prefix would be empty and would match every FILTER line of the input.
    auto addFilterLine = [&](const std::string& line) {
        filterLines.insert(line);
        size_t comma = line.find(',');
        prefixes.push_back(line.substr(0, comma + 1));
    };
    char text[4096];
    if (sensitivity > 0) {
        // Each tranche but the last gets a line for the band from its own minimum up to the next
        // one's, the bands decideFilter names. The last has no line because scores at or above its
        // minimum are PASS.
        for (size_t i = 0; i + 1 < tranches.size(); i++) {
            std::string line = "##FILTER=<ID=" + tranches[i]->name + ",";
            snprintf(text, sizeof text,
                     "Description=\"Truth sensitivity tranche level for %s model at VQS Lod: %f <= x < %f\">\n",
                     variantTypeName(tranches[i]->model), tranches[i]->minVQSLod, tranches[i + 1]->minVQSLod);
            addFilterLine(line + text);
        }
        if (!tranches.empty()) {
            // This is the "+" name decideFilter falls back to for scores below every kept tranche.
            std::string line = "##FILTER=<ID=" + tranches[0]->name + "+,";
            snprintf(text, sizeof text, "Description=\"Truth sensitivity tranche level for %s model at VQS Lod < %f\">\n",
                     variantTypeName(tranches[0]->model), tranches[0]->minVQSLod);
            addFilterLine(line + text);
        }
    } else {
        snprintf(text, sizeof text, "##FILTER=<ID=LOW_VQSLOD,Description=\"VQSLOD < %f\">\n", vqslodCutoff);
        addFilterLine(text);
    }
    addFilterLine("##FILTER=<ID=PASS,Description=\"Passed all filters\">\n");

    IOHandle* out = writer->output();
    std::string chromLine;
    bool complete = readHeaderLines(name, vcfPath, [&](const std::string& line) {
        if (startsWith(line, "#CHROM")) {
            chromLine = line;
        } else if (startsWith(line, "##INFO")) {
            addInfoLine(line);
        } else if (startsWith(line, "##FILTER")) {
            for (const std::string& p : prefixes)
                if (startsWith(line, p.c_str())) return;
            filterLines.insert(line);
        } else {
            out->write(line.data(), line.size());
        }
    });
    if (complete) {
        // Sorted by the text up to the comma after a leading id: byte order of
        // the whole lines for distinct ids, order met for one id.
        auto idPart = [](const std::string& line) {
            std::string_view v(line);
            return startsWith(line, "##INFO=<ID=") ? v.substr(0, v.find(',')) : v;
        };
        std::stable_sort(infoLines.begin(), infoLines.end(),
                         [&](const std::string& a, const std::string& b) { return idPart(a) < idPart(b); });
        for (const std::string& line : filterLines) out->write(line.data(), line.size());
        for (const std::string& line : infoLines) out->write(line.data(), line.size());
        out->write(chromLine.data(), chromLine.size());
    }
    if (out->error_code())
        throw std::runtime_error(name + ": failed to write vcf header to file " + outputPath + ", " +
                                 out->error_text());
}

// The Engine constructor clones the writer and copies both caches, so init must have run before
// this is called.
Algo::Engine* ApplyVarCal::createEngine(DriverContext* threadContext) { return new Engine(this, threadContext); }

// The result is owned from here on and freed on return. It is also the VCFWriter::Result that
// finishShard gave to endContig, so the writer gets the shard's data and the part's path together.
// The part is removed only after it has been joined.
void ApplyVarCal::merge(const Shard*, Algo::Result* result) {
    std::unique_ptr<Result> r(dynamic_cast<Result*>(result));
    if (!r) return;
    writer->mergeTempFile(r.get(), r->partPath.c_str());
    unlink(r->partPath.c_str());
}

void ApplyVarCal::finish() {
    Algo::finish();
    if (writer) writer->close();
    // Kept as they are, but a recalibration made from another call set
    // would otherwise leave them unfiltered without a word.
    const int64_t n = unscored.count();
    // The two endings keep the sentence in number: "1 record has no recalibration line and is
    // left" or "2 records have no recalibration line and are left".
    if (n > 0)
        fprintf(stderr, "Warning: %s: %ld record%s no recalibration line and %s left unfiltered, first %s\n",
                name.c_str(), long(n), n == 1 ? " has" : "s have", n == 1 ? "is" : "are", unscored.first().c_str());
}

// ---------------------------------------------------------------- engine

ApplyVarCal::Engine::Engine(ApplyVarCal* owner, DriverContext* threadContext)
    : Algo::Engine(owner, threadContext),
      apply(owner),
      outputPath(owner->outputPath),
      writer(owner->writer->clone()),
      vcfReader(new VCFCache(*owner->vcfReader)),
      recalReader(new VCFCache(*owner->recalReader)) {}

ApplyVarCal::Engine::~Engine() {
    delete writer;
    delete vcfReader;
    delete recalReader;
}

// Both readers must be on the shard's contig before processReads loads windows from them, and
// beginContig is paired with the endContig in finishShard.
void ApplyVarCal::Engine::beginShard() {
    Algo::Engine::beginShard();
    partPath = shardName(outputPath);
    writer->open(partPath.c_str());
    writer->beginContig(context->shard.contig);
    vcfReader->setContig(context->shard.contig);
    recalReader->setContig(context->shard.contig);
}

// Loads both files for the half-open window, indexes the recalibration lines by start, then edits
// and writes the call set's records in the order fetched. All the vectors and the index are
// refilled for each window.
void ApplyVarCal::Engine::processReads(uint32_t windowBegin, uint32_t windowEnd) {
    begin = windowEnd;
    PHASE_TIMER_SCOPE(timer, "fetch_db");
    recalLines.clear();
    recalReader->load(windowBegin, windowEnd);
    recalReader->fetch(windowBegin, windowEnd, recalLines);
    recalByStart.clear();
    // Several recalibration lines can share a start, such as a SNP and an indel at one position,
    // hence a multimap. It keeps equal keys in insertion order, so lines with one start are tried
    // in the order fetched.
    for (size_t i = 0; i < recalLines.size(); i++) recalByStart.emplace(recalLines[i]->start, i);
    vcfLines.clear();
    vcfReader->load(windowBegin, windowEnd);
    vcfReader->fetch(windowBegin, windowEnd, vcfLines);
    IOHandle* out = writer->output();
    for (const VcfLine* line : vcfLines) {
        // A record belongs to the window that holds its start, so one reaching across a window
        // edge is not written a second time.
        if (line->start < windowBegin || line->start >= windowEnd) continue;
        record.line = line;
        record.parse();
        // Names are checked before recalibration keys are merged in, so that the message names the
        // right input file. This covers records of every class, since all of them are written.
        for (const std::string& f : record.filters)
            checkCopiedName(apply->name, "FILTER value", f, apply->vcfPath, *line);
        for (const auto& entry : record.info)
            checkCopiedName(apply->name, "INFO key", entry.first, apply->vcfPath, *line);
        // A record whose ALTs all equal REF is written too, normalised like a
        // record of a class that is not recalibrated.
        int32_t cls = (record.type & 2) ? 2 : 1;
        // A record with bit 2 set counts as class 2 even if bit 1 is set as well: type 3 under the
        // default varType of 1 gives 2 & 1 = 0, and the record is copied without recalibration.
        if (record.type != 0 && (cls & apply->varType)) {
            // VarCal writes a record's END as its start plus the length of
            // REF, whatever END the record itself has (a symbolic <DEL> has
            // a longer one); the record's own end is accepted as well.
            const uint32_t refEnd = line->start + uint32_t(strlen(line->ref()));
            // The first line that has both END and VQSLOD and a matching end is used. For start 99
            // and REF "ATG", refEnd is 102, so END=102 matches. A symbolic deletion with REF "A"
            // whose own end is 600 matches END=100 as well as END=600.
            auto range = recalByStart.equal_range(line->start);
            for (auto it = range.first; it != range.second; ++it) {
                recal.line = recalLines[it->second];
                recal.parse();
                auto end = recal.info.find("END");
                if (end == recal.info.end() || !recal.info.count("VQSLOD")) continue;
                const uint32_t recalEnd = uint32_t(int32_t(strtol(end->second.c_str(), nullptr, 10)));
                if (recalEnd != line->end && recalEnd != refEnd) continue;
                // emplace does not replace a key the record already has, so a longer END of its
                // own survives the copy.
                for (const auto& [key, value] : recal.info) {
                    checkCopiedName(apply->name, "INFO key", key, apply->recalPath, *recal.line);
                    record.info.emplace(key, value);
                }
                // An END of the record's own that reaches past REF is its
                // span and stays; any other END goes.
                if (line->end == refEnd) record.info.erase("END");
                break;
            }
            auto vqslod = record.info.find("VQSLOD");
            if (vqslod != record.info.end())
                record.addFilter(decideFilter(*apply, strtod(vqslod->second.c_str(), nullptr)));
            else
                apply->unscored.add(context->shard, line->start, [&] {
                    return std::string(line->chrom()) + ":" + std::to_string(uint64_t(line->start) + 1);
                });
        }
        // The entry takes the record's original start and end, whatever happened to its END item,
        // and is committed only after the stream's error code has been tested, so a failed write
        // throws first.
        VCFWriter::IndexEntry entry(writer, line->start, line->end);
        record.write(out);
        if (out->error_code())
            throw std::runtime_error(apply->name + ": failed to write to temp file " + partPath + ", " +
                                     out->error_text());
        entry.commit();
    }
}

// endContig must come before close, and close before the result is handed over, because merge
// reads the part by its path.
Algo::Result* ApplyVarCal::Engine::finishShard() {
    auto* result = new Result;
    result->partPath = partPath;
    writer->endContig(result);
    writer->close();
    return result;
}
