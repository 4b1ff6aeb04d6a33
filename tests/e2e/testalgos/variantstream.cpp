// VariantStream [options] OUT: writes the deterministic stream of
// variantstream.h as VCF (or gVCF with --gvcf) through the writers the
// variant callers use, in shard parts joined on the merger thread; a run in
// sharded traversal mode writes a partial output.
//   --gvcf               reference blocks and <NON_REF> alleles
//   --density N          one variant per about 4 * N positions (default 40)
//   --sample NAME        the sample column (default S1)
//   --remove-part K      deletes shard K's part before it is merged
//   --corrupt-part K     cuts shard K's part in half before it is merged
//   --merge OUT P...     joins partial outputs P... into OUT (no traversal)
//   --build-only         builds the records without writing them (benchmarks)
#include "variantstream.h"

#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>

#include "driver/algo.h"
#include "testmix.h"
#include "driver/fastareader.h"
#include "readdata/iohandle.h"
#include "readdata/vcfheader.h"

namespace variantstream {

namespace {
constexpr char kBases[] = "ACGT";
}  // namespace

// Folds the name into 64 bits one byte at a time, xor first and multiply after, so the order of
// the characters matters. The cast to uint8_t keeps the key the same where char is signed. An
// empty name gives the start value.
uint64_t contigKey(const char* contig) {
    uint64_t h = 1469598103934665603ull;
    for (const char* p = contig; *p; p++) h = (h ^ uint8_t(*p)) * 1099511628211ull;
    return h;
}

// Pure function of key, position and settings: it keeps no state, so any shard can ask for any
// position, also one outside its own range, and gets the same answer. Hashes of x, x >> 3, x >> 6
// and x >> 9 give properties that change at different distances.
Site siteAt(uint64_t key, uint32_t x, const Settings& settings) {
    Site site;
    // Stretches of 512 positions without coverage.
    site.covered = testMix(key ^ (uint64_t(x >> 9) * 0x51ed27)) % 6 != 0;
    // An uncovered site keeps its defaults: base 'N', no variant, refLength 0.
    if (!site.covered) return site;
    uint64_t h = testMix(key ^ (uint64_t(x) * 0x2545f491));
    site.base = kBases[h & 3];
    // Variants start at multiples of 4 only, and refLength is at most 4, so a deletion ends before
    // the next candidate and two records never overlap. The look-back of 3 positions in writeShard
    // rests on this too. density is a divisor and must not be 0.
    site.variant = x % 4 == 0 && (h >> 8) % settings.density == 0;
    site.refLength = 1 + uint32_t((h >> 40) % 4);
    // Runs of 64 positions share a band; depths change every 8 positions.
    size_t band = testMix(key ^ (uint64_t(x >> 6) * 0x9e3779b9)) % settings.bands.size();
    // Picks gq inside the chosen band: bounds 10 and 20 give 10 to 19. The last band ends at 100
    // here, so a bound of 99 always gives 99. The bounds must rise strictly and stay below 100, or
    // hi - lo is no longer a positive modulus.
    int32_t lo = settings.bands[band];
    int32_t hi = band + 1 < settings.bands.size() ? settings.bands[band + 1] : 100;
    site.gq = lo + int32_t((h >> 20) % uint64_t(hi - lo));
    site.dp = 10 + int32_t(testMix(key ^ (uint64_t(x >> 3) * 0x7f4a7c15)) % 20);
    return site;
}

// Declares the fields that writeVariant and the reference blocks use. The blocks' own fields and
// the NON_REF allele are declared for gVCF only, and an empty contig list simply gives no contig
// lines.
void makeHeader(const Settings& settings, const std::vector<Contig>& contigs, VcfHeader* header) {
    header->addStandardFormat("GT");
    header->addStandardFormat("DP");
    header->addStandardFormat("GQ");
    header->addStandardFormat("PL");
    header->addInfo("DP", "1", "Integer", "\"Read depth\"");
    if (settings.gvcf) {
        header->addDefinition("ALT", "NON_REF", "Description",
                              "\"Represents any possible alternative allele at this location\"", nullptr);
        header->addInfo("END", "1", "Integer", "\"Stop position of the interval\"");
        header->addFormat("MIN_DP", "1", "Integer", "\"Minimum DP observed within the GVCF block\"");
    }
    for (const Contig& c : contigs) {
        std::string length = std::to_string(c.length);
        header->addDefinition("contig", c.name, "length", length.c_str(), nullptr);
    }
    if (settings.gvcf) {
        // One line per band, from its bound to the next: 0 and 10 give GVCFBlock0-10 with
        // minGQ=0(inclusive),maxGQ=10(exclusive). The last band is open and ends at INT_MAX, the
        // same limit addRefConfidence uses.
        for (size_t i = 0; i < settings.bands.size(); i++) {
            int32_t lo = settings.bands[i];
            int32_t hi = i + 1 < settings.bands.size() ? settings.bands[i + 1] : INT_MAX;
            char key[64], value[96];
            snprintf(key, sizeof key, "GVCFBlock%d-%d", lo, hi);
            snprintf(value, sizeof value, "minGQ=%d(inclusive),maxGQ=%d(exclusive)", lo, hi);
            header->addMeta(key, value);
        }
    }
    header->addSample(settings.sample.c_str());
}

// The settings are copied, but partWriter is only borrowed: it must outlive this object, which
// never deletes it.
ShardWriter::ShardWriter(const Settings& s, VCFWriter* partWriter, const std::string& owner)
    : settings(s), writer(partWriter), name(owner), samples{s.sample} {}

void ShardWriter::writeRecord(const VariantContext& rec) {
    if (settings.buildOnly) return;
    {
        // The inner scope ends the index entry as soon as the record is written, before the stream
        // is checked for errors.
        VCFWriter::IndexEntry entry(writer, uint32_t(rec.pos), uint32_t(rec.end));
        rec.write(writer->output(), samples);
    }
    if (writer->output()->error_code()) throw std::runtime_error(name + ": failed to write to temp file");
}

// Closes the current block. The shard's first one is kept in first for the result, since the
// previous shard's open block may continue into it; later ones are written at once. The end is
// saved beforehand because the swap replaces current, and the emptied block restarts there.
void ShardWriter::flushBlock() {
    uint32_t at = current.end;
    if (!firstSet) {
        std::swap(first, current);
        firstSet = true;
    } else {
        VariantContext::fromGQBlock(current, contig.c_str(), settings.sample.c_str(), blockRecord);
        writeRecord(blockRecord);
    }
    current.reset(at);
}

// Extends the current block by one position, closing it first when there is a gap or the GQ leaves
// its band. Positions must come in ascending order.
void ShardWriter::addRefConfidence(uint32_t x, const Site& site) {
    // After a variant, end lies before start, and start is the first position behind the record.
    // Lifting end to start makes the next test skip the deleted bases: a variant at 100 of length
    // 3 leaves end 100 and start 103, so 101 and 102 return and 103 opens a block.
    if (current.end < current.start) current.end = current.start;
    if (x + 1 <= current.end) return;  // covered by a record already
    if (x > current.end) {             // a gap closes the block
        if (!current.empty()) flushBlock();
        current.start = x;
    }
    // The band's upper bound is exclusive. The old block ends at x and is flushed only if it holds
    // positions; start equals x when a gap or a variant has just emptied it.
    if (site.gq < current.lo || site.gq >= current.hi) {
        current.end = x;
        if (current.start < x) flushBlock();
        // Finds the last band whose lower bound is not above gq: with the default bounds, 25
        // passes 10 and 20, stops at 40 and gives the band 20 to 40.
        size_t band = 0;
        while (band + 1 < settings.bands.size() && settings.bands[band + 1] <= site.gq) band++;
        current.lo = settings.bands[band];
        current.hi = band + 1 < settings.bands.size() ? settings.bands[band + 1] : INT_MAX;
        current.start = x;
    }
    current.gq.push_back(site.gq);
    current.dp.push_back(site.dp);
    // Likelihoods of the three genotypes of a reference site: gq 25 and dp 13 give 0, 25, 53. The
    // block keeps the minimum of each separately, so the three may stem from different positions;
    // INT_MAX lets the first position set them.
    int32_t pl[3] = {0, site.gq, 2 * site.gq + site.dp % 5};
    if (current.minPL.empty()) current.minPL.assign(3, INT_MAX);
    for (int k = 0; k < 3; k++) current.minPL[size_t(k)] = std::min(current.minPL[size_t(k)], pl[k]);
    current.bases.push_back(site.base);
    current.end = x + 1;
}

// Writes the record at x. The pending block ends before x and has to go out first to keep the part
// sorted. If no block came before, an empty one at x takes the place of first; otherwise a later
// block would be held back although this record is already in the part.
void ShardWriter::writeVariant(uint32_t x, const Site& site) {
    if (!current.empty()) {
        flushBlock();
    } else if (!firstSet) {
        first.reset(x);
        firstSet = true;
    }
    uint32_t length = site.refLength;
    // The reference bases come from siteAt, so they agree with what blocks hold at the same
    // positions. They fill at most bases[0] to bases[3]; bases[4] is the alternative allele, for a
    // SNP the next letter of kBases, with T wrapping round to A.
    for (uint32_t i = 0; i < length; i++) bases[i] = siteAt(key, x + i, settings).base;
    // The strchr lookup below needs a letter that is in kBases, so 'N' has to be replaced before
    // it.
    if (!bases[0] || bases[0] == 'N') bases[0] = 'A';
    for (uint32_t i = 1; i < length; i++)
        if (bases[i] == 'N') bases[i] = 'C';
    // A SNP for one base, else a deletion down to the first base.
    bases[4] = length == 1 ? kBases[(strchr(kBases, bases[0]) - kBases + 1) & 3] : bases[0];
    record.clear();
    record.chrom = contig;
    record.pos = int32_t(x);
    record.end = int32_t(x + length);
    // The alleles are given pointers into the member array, which outlasts this call but is
    // overwritten by the next variant.
    record.ref = Allele{bases, int32_t(length), 0};
    record.alts.push_back(Allele{bases + 4, 1, 0});
    if (settings.gvcf) record.alts.push_back(nonRefAllele);
    // As x is a multiple of 4, the last term is 0 or 1: gq 25 at x = 12 gives 56.
    record.qual = 30.0 + double(site.gq) + 0.25 * (x % 8);
    record.addInfo("DP", site.dp);
    const char* s = settings.sample.c_str();
    record.addFormat(s, "GT", "%s", "0/1");
    record.addFormat(s, "DP", site.dp);
    record.addFormat(s, "GQ", site.gq);
    // Two alleles have 3 genotypes, and three alleles, with <NON_REF>, have 6. Genotype 1 is 0/1,
    // the GT above, and gets 0; gq 25 gives 25,0,45,55,65,75, so the second smallest value equals
    // GQ.
    int genotypes = settings.gvcf ? 6 : 3;
    for (int g = 0; g < genotypes; g++) record.addFormat(s, "PL", g == 1 ? 0 : 10 * g + site.gq);
    writeRecord(record);
    // Leaves an empty block whose start lies behind the record, the state in which
    // addRefConfidence skips the deleted positions.
    current.reset(x);
    current.start = x + length;
}

// Produces one shard from start to end: opens the part, walks the positions, hands the first and
// last block to result and closes the part. All per-shard state is set anew here, so one
// ShardWriter can serve many shards in turn.
void ShardWriter::writeShard(const char* contigName, uint32_t begin, uint32_t end, bool closesInterval,
                             const std::string& partPath, GVCFWriter::Result* result) {
    contig = contigName;
    key = contigKey(contigName);
    writer->open(partPath.c_str());
    writer->beginContig(contigName);
    first.reset(UINT32_MAX);
    firstSet = false;
    current.reset(0);
    // A record that starts before the shard and covers its start is known
    // to the engine (its window reaches back), as in a run of one shard.
    for (uint32_t q = begin >= 3 ? begin - 3 : 0; q < begin; q++) {
        Site site = siteAt(key, q, settings);
        if (site.covered && site.variant && q + site.refLength > begin) {
            current.end = q;
            current.start = q + site.refLength;
        }
    }
    for (uint32_t x = begin; x < end; x++) {
        Site site = siteAt(key, x, settings);
        // Nothing is closed here: the next covered position notices the gap, in addRefConfidence.
        if (!site.covered) continue;
        if (site.variant) {
            writeVariant(x, site);
        } else if (settings.gvcf) {
            addRefConfidence(x, site);
        }
    }
    // Inside a region the last block stays open and goes to result->last, as the next shard may
    // continue it.
    if (!current.empty() && closesInterval) flushBlock();
    // No block was closed and no variant written. first becomes an empty block where the open one
    // starts, or at the shard's end if there is none.
    if (!firstSet) {
        if (current.empty()) current.start = current.end = end;
        first.reset(current.start);
    }
    // The swaps pass the blocks on without copying them, and the resets drop what result held
    // before. Both blocks must be in result before endContig receives it.
    std::swap(result->first, first);
    std::swap(result->last, current);
    first.reset(0);
    current.reset(0);
    writer->endContig(result);
    writer->close();
}

}  // namespace variantstream

namespace {

using variantstream::Settings;
using variantstream::ShardWriter;

// Runs the stream as an algo. openOutputs creates the writer, each Engine writes its shards to
// part files through a clone of it, merge appends the parts to the output, and finish completes
// the file. With --merge no shards are produced and finish joins the partial outputs instead.
class VariantStream : public Algo {
public:
    // Is both the driver's result and the writer's, so that one object carries the path of the
    // part and its two outer blocks from finishShard to merge.
    class Result : public Algo::Result, public GVCFWriter::Result {
    public:
        std::string tempPath;
        // An estimate: a flat 1024 bytes plus 16 per position held, so blocks of 100 and 0
        // positions count 2624. The comparisons keep the unsigned difference from wrapping.
        int64_t memoryUsage() override {
            int64_t bytes = 1024;
            if (first.start < first.end) bytes += 16 * int64_t(first.end - first.start);
            if (last.start < last.end) bytes += 16 * int64_t(last.end - last.start);
            return bytes;
        }
    };

    // Clones the output's writer, so openOutputs must have run before an engine is created. part
    // is declared before shards, and must stay so, because shards is constructed with its pointer.
    class Engine : public Algo::Engine {
    public:
        Engine(VariantStream* owner, DriverContext* ctx)
            : Algo::Engine(owner, ctx),
              stream(owner),
              part(owner->writer->clone()),
              shards(owner->settings, part.get(), owner->name) {}
        // The reads play no part; the range is only marked as passed, and finishShard makes the
        // records.
        void processReads(uint32_t, uint32_t e) override { begin = e; }
        Algo::Result* finishShard() override {
            const Shard& s = context->shard;
            auto* r = new Result;
            r->tempPath = shardName(stream->output);
            // Only the shard that reaches the end of its source region closes its last block;
            // without a source it stays open.
            bool closes = s.source && s.end >= s.source->end;
            shards.writeShard(s.contig, s.begin, s.end, closes, r->tempPath, r);
            if (s.index == stream->removePart) unlink(r->tempPath.c_str());
            // The part is already closed, so its size is final. If it cannot be opened, size stays
            // 0; a failing truncate is reported but does not stop the run.
            if (s.index == stream->corruptPart) {
                off_t size = 0;
                if (FILE* f = fopen(r->tempPath.c_str(), "r")) {
                    fseeko(f, 0, SEEK_END);
                    size = ftello(f);
                    fclose(f);
                }
                if (truncate(r->tempPath.c_str(), size / 2) != 0) perror(r->tempPath.c_str());
            }
            return r;
        }

        VariantStream* stream;
        std::unique_ptr<VCFWriter> part;
        ShardWriter shards;
    };

    VariantStream(DriverContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
        modes |= 1u << kModeShardedTraversal;
        if (helpMode()) {
            modes |= 1u << 31;
            fprintf(stderr, "Usage for %s: [--gvcf] [--density N] [--merge] OUT [PARTIAL...]\n", name.c_str());
            return;
        }
        std::vector<std::string> words;
        for (int i = 1; i < argc; i++) {
            std::string a = argv[i];
            // Takes the following argument and moves i past it, so that a value is not read again
            // as an option or a file name.
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) throw std::invalid_argument(name + ": missing value for " + a);
                return argv[++i];
            };
            if (a == "--gvcf") settings.gvcf = true;
            else if (a == "--density") settings.density = uint32_t(std::max(1, atoi(value().c_str())));
            else if (a == "--sample") settings.sample = value();
            else if (a == "--remove-part") removePart = atoi(value().c_str());
            else if (a == "--corrupt-part") corruptPart = atoi(value().c_str());
            else if (a == "--merge") merging = true;
            else if (a == "--build-only") settings.buildOnly = true;
            else if (a.rfind("--", 0) == 0) throw std::invalid_argument(name + ": unknown option " + a);
            else words.push_back(a);
        }
        if (words.empty()) throw std::invalid_argument(name + ": missing output file");
        output = words[0];
        recordVcfOutput(output);
        // The first word is the output and the rest are partial outputs. Both index names are
        // recorded for each, as a partial may come with either.
        if (merging) {
            modes |= 1u << kModeNonTraversal;
            partials.assign(words.begin() + 1, words.end());
            for (const std::string& p : partials) {
                recordInput(p, "--merge input");
                recordInput(p + ".tbi", "--merge input index");
                recordInput(p + ".idx", "--merge input index");
            }
        }
    }
    ~VariantStream() override { delete writer; }

    void openOutputs() override {
        GenomeIndex::Options options;
        options.format = "vcf";
        if (merging) {
            writer = new GVCFWriter(name, options);
            writer->open(output.c_str());
            return;
        }
        options.sharded = context->mode == kModeShardedTraversal;
        options.gvcf = settings.gvcf;
        writer = new GVCFWriter(name, options);
        writer->open(output.c_str());
        std::vector<Contig> contigs;
        std::map<std::string, int> byName;
        // Without a reference the contig list stays empty.
        if (context->reference) context->reference->getContigs(contigs, byName);
        VcfHeader header;
        variantstream::makeHeader(settings, contigs, &header);
        writer->genomeIndex()->setContigs(contigs);
        writer->writeHeader(header);
    }
    // The output is completed here rather than in the destructor, so that a
    // failure to complete it fails the run.
    void finish() override {
        // Partial outputs are joined in command-line order. In help mode no option is parsed, so
        // merging is false, and a writer that was never created is skipped.
        if (merging)
            for (const std::string& p : partials) writer->merge(p.c_str());
        if (writer) writer->close();
    }
    // Takes ownership of the result made by finishShard, which is freed even if joining throws.
    // The part is deleted only after it has been joined.
    void merge(const Shard*, Algo::Result* result) override {
        std::unique_ptr<Result> r(static_cast<Result*>(result));
        writer->mergeTempFile(r.get(), r->tempPath.c_str());
        unlink(r->tempPath.c_str());
    }
    Algo::Engine* createEngine(DriverContext* threadContext) override { return new Engine(this, threadContext); }

    Settings settings;
    std::string output;
    // Owned; created by openOutputs and deleted in the destructor.
    GVCFWriter* writer = nullptr;
    bool merging = false;
    std::vector<std::string> partials;
    // -1 means that no shard is tampered with.
    int removePart = -1;
    int corruptPart = -1;
};

}  // namespace

REGISTER_ALGO(VariantStream);
