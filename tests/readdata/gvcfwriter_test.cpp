// The gVCF writer's joins: blocks across shard ends, parts that the pending
// block already covers, partial outputs with their "#FGQB" edges merged
// into the output of one run, and inputs that break the layout.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/iohandle.h"
#include "streamrun.h"
#include "vcftestutil.h"

namespace {

using streamrun::Genome;
using streamrun::Piece;
using vcftest::quote;

// Each value depends on the absolute position x and not on the distance from start, so two bands
// with the same lo agree wherever they overlap, and joining [10, 20) with [15, 30) must equal
// band(10, 30, 10). GQ is lo + x % 10 and thereby stays within [lo, lo + 10).
GQBlock band(uint32_t start, uint32_t end, int32_t lo, std::vector<int32_t> minPL = {0, 25, 50}) {
    GQBlock b;
    b.lo = lo;
    b.hi = lo + 10;
    b.start = start;
    b.end = end;
    for (uint32_t x = start; x < end; x++) {
        b.gq.push_back(lo + int32_t(x % 10));
        b.dp.push_back(int32_t(x % 7));
        b.bases.push_back("ACGT"[x % 4]);
    }
    b.minPL = std::move(minPL);
    return b;
}

GQBlock emptyAt(uint32_t at) {
    GQBlock b;
    b.reset(at);
    return b;
}

std::string span(const GQBlock& b) {
    return std::to_string(b.start) + "-" + std::to_string(b.end) + (b.empty() ? "" : "@" + std::to_string(b.lo));
}

TEST(MergeGQBlockTest, JoinsTrimsOrLeavesBlocks) {
    // A join moves everything into b2, the block that may still grow, and leaves b1 empty at its
    // start, 10-10, even where b2 came in empty or inside b1. With two bands that overlap, b1
    // stays whole and b2 gives up the shared positions, 15 to 19.
    struct Case {
        const char* what;
        GQBlock b1, b2;
        const char* after1;
        const char* after2;
    } cases[] = {
        {"gap", band(10, 20, 10), band(25, 30, 10), "10-20@10", "25-30@10"},
        {"adjacent, one band: joined into b2", band(10, 20, 10), band(20, 30, 10), "10-10", "10-30@10"},
        {"overlap, one band", band(10, 20, 10), band(15, 30, 10), "10-10", "10-30@10"},
        {"adjacent, two bands", band(10, 20, 10), band(20, 30, 40), "10-20@10", "20-30@40"},
        {"overlap, two bands: b2 starts where b1 ends", band(10, 20, 10), band(15, 30, 40), "10-20@10",
         "20-30@40"},
        {"b2 inside b1: b1 cut to b2's end", band(10, 20, 10), band(12, 18, 40), "10-10", "10-18@10"},
        {"empty b2 at b1's end", band(10, 20, 10), emptyAt(20), "10-10", "10-20@10"},
        {"empty b1 before b2", emptyAt(5), band(10, 20, 10), "5-5", "10-20@10"},
    };
    for (Case& c : cases) {
        GQBlock joined = c.b1;
        mergeGQBlock(c.b1, c.b2);
        EXPECT_EQ(c.after1, span(c.b1)) << c.what;
        EXPECT_EQ(c.after2, span(c.b2)) << c.what;
        for (const GQBlock* b : {&c.b1, &c.b2}) {
            size_t n = b->empty() ? 0 : b->end - b->start;
            EXPECT_EQ(n, b->gq.size()) << c.what;
            EXPECT_EQ(n, b->dp.size()) << c.what;
            EXPECT_EQ(n, b->bases.size()) << c.what;
        }
    }
    // One band: the positions follow each other and PL is the element-wise minimum.
    GQBlock a = band(10, 20, 10, {0, 30, 300}), b = band(15, 30, 10, {0, 25, 400});
    GQBlock expected = band(10, 30, 10);
    mergeGQBlock(a, b);
    EXPECT_EQ(expected.gq.values(), b.gq.values());
    EXPECT_EQ(expected.dp.values(), b.dp.values());
    EXPECT_EQ(expected.bases.values(), b.bases.values());
    EXPECT_EQ((std::vector<int32_t>{0, 25, 300}), b.minPL);

    // Blocks out of order are refused, not joined past their ends.
    struct Bad {
        // The message is the text of the condition that failed. In the first pair b1 starts at 30,
        // after b2 ends at 20; in the second, one band comes with three PLs and with two, which
        // have no element-wise minimum.
        GQBlock b1, b2;
        const char* condition;
    } bad[] = {{band(30, 40, 10), band(10, 20, 10), "b1.start <= b2.end"},
               {band(10, 20, 10, {0, 1, 2}), band(15, 30, 10, {0, 1}), "b1.minPL.size() == b2.minPL.size()"}};
    for (Bad& c : bad) {
        try {
            mergeGQBlock(c.b1, c.b2);
            ADD_FAILURE() << c.condition;
        } catch (const GQBlockLayoutError& e) {
            EXPECT_STREQ(c.condition, e.what());
        }
    }
}

// A part written by hand through a part writer: records at the given
// positions (REF of refLength bases) between the part's two blocks.
struct HandPart {
    std::vector<uint32_t> records;
    uint32_t refLength = 1;
    GQBlock first, last;
};

const std::string kRefBases(64, 'A');  // REF of the hand-made records (refLength <= 64)

// Returns one short line per output line: position, INFO and, for a block record, its sample
// column. One clone of the writer produces every part, opened on a new temporary file each time,
// and the writer merges them in the order given, so the parts must come in genome order.
std::string writeParts(const std::string& out, const std::vector<HandPart>& parts, bool sharded = false) {
    GVCFWriter writer("Caller", streamrun::writerOptions(sharded, true));
    writer.open(out.c_str());
    VcfHeader header;
    header.addSample("S1");
    writer.writeHeader(header);
    std::unique_ptr<VCFWriter> part(writer.clone());
    int index = 0;
    for (const HandPart& p : parts) {
        std::string path = out + "_" + std::to_string(index++);
        part->open(path.c_str());
        part->beginContig("chr1");
        for (uint32_t pos : p.records) {
            VariantContext record;
            record.chrom = "chr1";
            record.pos = int32_t(pos);
            record.end = int32_t(pos + p.refLength);
            record.ref = Allele{kRefBases.data(), int32_t(p.refLength), 0};
            record.alts = {Allele{"T", 1, 0}, nonRefAllele};
            VCFWriter::IndexEntry entry(part.get(), pos, pos + p.refLength);
            record.write(part->output(), {"S1"});
        }
        GVCFWriter::Result result;
        // The two edge blocks are handed over in the Result, apart from the records written above,
        // so that the merging writer can join first with its own pending block before it takes the
        // records.
        result.first = p.first;
        result.last = p.last;
        part->endContig(&result);
        // The part has to be closed before mergeTempFile gets the file by name, and the file may
        // be removed only after that call returns.
        part->close();
        writer.mergeTempFile(&result, path.c_str());
        unlink(path.c_str());
    }
    writer.close();
    std::string text;
    // The lambda's vector is a temporary bound by the loop itself, which keeps it alive until the
    // loop ends. Header lines are dropped but #FGQB lines stay, so a block line that reached the
    // output would fail the comparison.
    for (const std::string& line : [&] {
             std::vector<std::string> lines;
             std::istringstream in(vcftest::readFile(out));
             std::string l;
             while (std::getline(in, l))
                 if (l.rfind("##", 0) != 0 && l.rfind("#CHROM", 0) != 0) lines.push_back(l);
             return lines;
         }()) {
        std::istringstream fields(line);
        std::string chrom, pos, id, ref, alt, qual, filter, info, format, sample;
        fields >> chrom >> pos >> id >> ref >> alt >> qual >> filter >> info >> format >> sample;
        // A variant made above has T as its first ALT allele, so an ALT of the non-reference
        // allele alone marks a block record. The others print position and INFO only, as in "1601
        // .".
        text += line.rfind("#FGQB", 0) == 0 ? line.substr(0, line.find('\t', 30)) + "\n"
                                            : pos + " " + info + (alt == "<NON_REF>" ? " " + sample : "") + "\n";
    }
    return text;
}

TEST(GVCFWriterTest, BlocksJoinAcrossShardEnds) {
    vcftest::TempDir dir;
    std::string out = dir.file("hand.g.vcf");
    // A pending block [1000, 1500) and the next part's first block [1500,
    // 1600) in one band become one record before that part's records.
    HandPart p1{{}, 1, emptyAt(1000), band(1000, 1500, 20, {0, 30, 300})};
    HandPart p2{{1600}, 1, band(1500, 1600, 20, {0, 25, 400}), emptyAt(1601)};
    EXPECT_EQ("1001 END=1600 0/0:3:25:0:0,25,300\n1601 .\n", writeParts(out, {p1, p2}));

    // Two bands stay two records; an overlapping later block starts where
    // the earlier one ends. The last block is written at close.
    HandPart q1{{}, 1, emptyAt(0), band(0, 100, 20)};
    // The overlap is settled in favour of the earlier block: [90, 120) loses ten positions and
    // prints from 101. The stretch from 120 to 149 has neither block nor record and leaves no
    // line.
    HandPart q2{{150}, 1, band(90, 120, 40), band(151, 200, 20)};
    EXPECT_EQ("1 END=100 0/0:3:25:0:0,25,50\n101 END=120 0/0:3:25:0:0,25,50\n151 .\n152 END=200 0/0:3:25:0:0,25,50\n",
              writeParts(out, {q1, q2}));
}

TEST(GVCFWriterTest, PartsThePendingBlockCoversGiveNothing) {
    vcftest::TempDir dir;
    std::string out = dir.file("covered.g.vcf");
    // A deletion at 100 covers [100, 140); the pending block starts after it.
    HandPart p1{{100}, 40, emptyAt(100), GQBlock()};
    // A start beyond the end leaves the block empty but still tells the writer that everything
    // before 140 is taken.
    p1.last.start = 140;
    p1.last.end = 100;
    // A part wholly inside the deletion: its records and blocks are dropped.
    HandPart p2{{110, 120}, 1, emptyAt(110), emptyAt(121)};
    // A part that reaches past it: records before 140 are dropped, the
    // rest kept.
    HandPart p3{{130, 135, 150}, 1, emptyAt(130), band(151, 170, 20)};
    EXPECT_EQ("101 .\n151 .\n152 END=170 0/0:3:25:0:0,25,50\n", writeParts(out, {p1, p2, p3}));
}

// The lengths add up to 23002, and cut points count through all contigs: 20000 is the first
// position of chrB and 23001 the single one of chrC.
const Genome kGenome = {{"chrA", "chrB", "chrC"}, {20000, 3001, 1}};

// "" when equal, else the first line where the texts part.
std::string difference(const std::string& a, const std::string& b) {
    // Going by lines means that a missing newline at the very end is not noticed, whereas a text
    // that stops early is reported at the first line it lacks.
    std::istringstream x(a), y(b);
    std::string l1, l2;
    for (int n = 1;; n++) {
        bool more1 = bool(std::getline(x, l1)), more2 = bool(std::getline(y, l2));
        if (!more1 && !more2) return "";
        if (!more1 || !more2 || l1 != l2) return "line " + std::to_string(n) + ":\n" + l1 + "\n" + l2;
    }
}

std::string textOf(const std::string& path) {
    if (path.size() < 3 || path.compare(path.size() - 3, 3, ".gz") != 0) return vcftest::readFile(path);
    return vcftest::run("bgzip -dc " + quote(path)).out;
}

// Pieces of the genome between the cut points (offsets along chrA, chrB, chrC).
std::vector<std::vector<Piece>> partialRuns(const std::vector<uint32_t>& cuts) {
    std::vector<std::vector<Piece>> runs(cuts.size() + 1);
    uint32_t offset = 0;
    for (const Piece& contig : kGenome.whole()) {
        uint32_t b = 0;
        while (b < contig.end) {
            // k counts the cuts at or before the current position and so is the index of the run
            // that owns it. Cuts 19999 and 20001 give chrA [0, 19999) to run 0, chrA [19999,
            // 20000) and chrB [0, 1) to run 1, and the rest to run 2. This needs ascending cuts.
            size_t k = 0;
            while (k < cuts.size() && cuts[k] <= offset + b) k++;
            // cuts[k] lies beyond offset + b here, so e is above b and the loop moves on; a cut in
            // a later contig is limited by contig.end.
            uint32_t e = k < cuts.size() ? std::min(contig.end, cuts[k] - offset) : contig.end;
            runs[k].push_back({contig.contig, b, e});
            b = e;
        }
        offset += contig.end;
    }
    return runs;
}

TEST(GVCFWriterTest, PartialOutputsMergeIntoTheWholeOutput) {
    vcftest::TempDir dir;
    const std::vector<std::vector<uint32_t>> cutSets = {
        {10000}, {1, 5000, 5001, 13333, 20000, 21000, 23001}, {19999, 20001}, {777, 1555, 2333, 3111, 9000}};
    for (bool gvcf : {false, true}) {
        for (const char* ext : {".vcf", ".vcf.gz"}) {
            variantstream::Settings settings;
            settings.gvcf = gvcf;
            std::string whole = dir.file(std::string("whole") + ext);
            streamrun::run(whole, settings, kGenome, kGenome.whole(), 1u << 30, false);
            std::string expected = textOf(whole);
            for (const auto& cuts : cutSets) {
                std::vector<std::string> partials;
                for (const auto& pieces : partialRuns(cuts)) {
                    partials.push_back(dir.file("p" + std::to_string(partials.size()) + ext));
                    streamrun::run(partials.back(), settings, kGenome, pieces, 997, true);
                    // Every contig of a partial output opens with a block line
                    // and the output ends with one.
                    std::string text = textOf(partials.back());
                    std::string lastLine = text.substr(text.rfind('\n', text.size() - 2) + 1);
                    if (!pieces.empty()) {
                        EXPECT_EQ(0u, lastLine.rfind("#FGQB\t", 0)) << lastLine;
                    }
                }
                std::string merged = dir.file(std::string("merged") + ext);
                // writeHeader is not called, unlike in writeParts, so the header lines that the
                // comparison expects have to come from the partial outputs through merge().
                GVCFWriter writer("Caller", streamrun::writerOptions(false, false));
                writer.open(merged.c_str());
                for (const std::string& p : partials) writer.merge(p.c_str());
                writer.close();
                EXPECT_EQ("", difference(expected, textOf(merged))) << "gvcf " << gvcf << ext << " cuts " << cuts.size();
            }
        }
    }
}

TEST(GVCFWriterTest, AStretchOfOneBlockIsNotLostInAPartialOutput) {
    vcftest::TempDir dir;
    // A partial output over [5000, 5040) of chrA holds no record: only its
    // pending block, which continues the previous partial output's.
    variantstream::Settings settings;
    settings.gvcf = true;
    settings.density = 1u << 30;  // no variants
    settings.bands = {0};         // one band
    Genome genome = {{"chrA"}, {20000}};
    std::string whole = dir.file("whole.g.vcf.gz");
    streamrun::run(whole, settings, genome, genome.whole(), 1u << 30, false);
    // If the middle output counted as empty for want of a record, [5000, 5040) would be missing
    // and the blocks on both sides of it could not join.
    std::vector<std::vector<Piece>> runs = {{{"chrA", 0, 5000}}, {{"chrA", 5000, 5040}}, {{"chrA", 5040, 20000}}};
    std::string merged = dir.file("merged.g.vcf.gz");
    GVCFWriter writer("Caller", streamrun::writerOptions(false, false));
    writer.open(merged.c_str());
    for (size_t i = 0; i < runs.size(); i++) {
        std::string partial = dir.file("p" + std::to_string(i) + ".g.vcf.gz");
        streamrun::run(partial, settings, genome, runs[i], 100, true);
        writer.merge(partial.c_str());
    }
    writer.close();
    EXPECT_EQ("", difference(textOf(whole), textOf(merged)));
}

TEST(GVCFWriterTest, InputsThatBreakTheLayoutAreRefused) {
    vcftest::TempDir dir;
    variantstream::Settings settings;
    settings.gvcf = true;
    std::vector<std::string> partials;
    for (const auto& pieces : partialRuns({10000})) {
        partials.push_back(dir.file("p" + std::to_string(partials.size()) + ".g.vcf"));
        streamrun::run(partials.back(), settings, kGenome, pieces, 3000, true);
    }
    auto mergeError = [&](const std::vector<std::string>& files) -> std::string {
        GVCFWriter writer("Caller", streamrun::writerOptions(false, false));
        writer.open(dir.file("m.g.vcf").c_str());
        try {
            for (const std::string& f : files) writer.merge(f.c_str());
            writer.close();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    };
    // Partial outputs in the wrong order.
    EXPECT_EQ("Caller: partial output " + partials[0] + " begins at chrA:1, before the end of partial output " +
                  partials[1] + " at chrC:1: give the partial outputs in genome order, each stretch once",
              mergeError({partials[1], partials[0]}));

    // A malformed block line.
    std::string text = vcftest::readFile(partials[1]);
    size_t at = text.find("#FGQB\t");
    ASSERT_NE(std::string::npos, at);
    std::string broken = text;
    // at + 6 is the first character after the tag and its tab, so the tab found is the one that
    // ends the length field; with x in its place that number runs into the next.
    broken.replace(text.find('\t', at + 6), 1, "x");
    vcftest::writeFile(dir.file("broken.g.vcf"), broken);
    // This takes the index away from partials[1], so the order check, which merges that file, has
    // to come first. One byte replaced by one leaves the length as it was, so offsets in the index
    // still fit the broken copy.
    ASSERT_EQ(0, rename((partials[1] + ".idx").c_str(), dir.file("broken.g.vcf.idx").c_str()));
    EXPECT_EQ("Caller: invalid FGQB line format in file " + dir.file("broken.g.vcf"),
              mergeError({partials[0], dir.file("broken.g.vcf")}));

    // A shard whose last block ends before its first one begins.
    HandPart bad{{}, 1, band(500, 600, 20), band(100, 200, 20)};
    try {
        writeParts(dir.file("bad.g.vcf"), {bad});
        ADD_FAILURE() << "blocks out of order taken";
    } catch (const std::runtime_error& e) {
        // The condition in brackets is the one mergeGQBlock reports, here failing on 500 <= 200;
        // the writer's name and the context stand in front of it.
        EXPECT_STREQ("Caller: gVCF blocks out of order in a shard part (b1.start <= b2.end)", e.what());
    }
}

}  // namespace
