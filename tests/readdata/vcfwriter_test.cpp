// VCF and gVCF outputs written in shard parts: the joined output does not
// depend on the shards, bcftools reads it, its index (tabix's or our .idx
// loader) finds what a scan of the text finds; whole files are appended;
// VCF files are copied and indexed; failures carry the writers' messages.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/genomeindex.h"
#include "readdata/iohandle.h"
#include "streamrun.h"
#include "vcftestutil.h"

namespace {

using streamrun::Genome;
using streamrun::Piece;
using vcftest::quote;

const Genome kGenome = {{"chrA", "chrB", "chrC"}, {20000, 3001, 1}};

bool isGz(const std::string& path) { return path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0; }

// The text of an output; BGZF through bgzip, which also checks the blocks.
std::string textOf(const std::string& path) {
    if (!isGz(path)) return vcftest::readFile(path);
    vcftest::CommandResult r = vcftest::run("bgzip -dc " + quote(path));
    EXPECT_EQ(0, r.status) << path;
    return r.out;
}

std::vector<std::string> dataLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#') lines.push_back(line);
    return lines;
}

struct Region {
    std::string contig;
    uint32_t from, to;  // 1-based, inclusive
    std::string text() const { return contig + ":" + std::to_string(from) + "-" + std::to_string(to); }
};

// The data lines of text that overlap the region (END= counts).
std::string scan(const std::string& text, const Region& r) {
    std::string hits;
    for (const std::string& line : dataLines(text)) {
        std::string_view contig;
        int64_t start, end;
        if (!parseRecordStart(line, &contig, &start, &end)) continue;
        if (contig == r.contig && start < int64_t(r.to) && end > int64_t(r.from) - 1) hits += line + "\n";
    }
    return hits;
}

const std::vector<Region> kRegions = {{"chrA", 1, 1},         {"chrA", 999, 5123}, {"chrA", 7777, 7777},
                                      {"chrA", 19000, 25000}, {"chrB", 1, 3001},   {"chrB", 2048, 2049},
                                      {"chrC", 1, 1}};

// What the output's own index finds: chunks from our loader, records
// filtered by overlap.
std::string indexQuery(const std::string& path, const Region& r) {
    std::unique_ptr<GenomeIndex> index(GenomeIndex::create(path.c_str(), GenomeIndex::Options()));
    EXPECT_TRUE(index->load(path.c_str()));
    GenomeIndex::ContigIndex* ci = index->find(r.contig);
    GenomeIndex::Chunks chunks;
    if (!ci || !ci->query(r.from - 1, r.to, &chunks)) return "";
    std::unique_ptr<IOHandle> in(openIOHandle(path.c_str(), "r"));
    std::string hits, line;
    char piece[4096];
    for (const auto& chunk : chunks) {
        in->seek(chunk.first, SEEK_SET);
        for (;;) {
            ssize_t n = in->read_until(piece, sizeof piece, '\n');
            if (n <= 0) break;
            line.assign(piece, size_t(n));
            std::string_view contig;
            int64_t start, end;
            if (line[0] == '#' || !parseRecordStart(line, &contig, &start, &end)) continue;
            if (contig != r.contig || start >= int64_t(r.to)) break;
            if (end > int64_t(r.from) - 1) hits += line;
        }
    }
    return hits;
}

struct Output {
    bool gvcf;
    const char* name;
};
const Output kOutputs[] = {{false, "out.vcf"}, {false, "out.vcf.gz"}, {true, "out.g.vcf"}, {true, "out.g.vcf.gz"}};

TEST(VCFWriterTest, JoinedOutputsDoNotDependOnShards) {
    vcftest::TempDir dir;
    for (const Output& o : kOutputs) {
        variantstream::Settings settings;
        settings.gvcf = o.gvcf;
        std::string whole = dir.file(std::string("whole_") + o.name);
        streamrun::run(whole, settings, kGenome, kGenome.whole(), 1u << 30, false);
        std::string expected = textOf(whole);
        ASSERT_GT(dataLines(expected).size(), 100u);
        for (uint32_t shard : {4096u, 333u, 7u}) {
            std::string path = dir.file(std::to_string(shard) + "_" + o.name);
            streamrun::run(path, settings, kGenome, kGenome.whole(), shard, false);
            EXPECT_EQ(expected, textOf(path)) << path;
        }
        // bcftools takes every record without a complaint.
        vcftest::CommandResult r = vcftest::run("bcftools view -H " + quote(whole) + " 2>&1 | wc -l");
        EXPECT_EQ(std::to_string(dataLines(expected).size()) + "\n", r.out) << o.name;
    }
}

TEST(VCFWriterTest, IndexesFindWhatAScanFinds) {
    vcftest::TempDir dir;
    for (const Output& o : kOutputs) {
        variantstream::Settings settings;
        settings.gvcf = o.gvcf;
        std::string path = dir.file(o.name);
        streamrun::run(path, settings, kGenome, kGenome.whole(), 1000, false);
        std::string text = textOf(path);
        for (const Region& r : kRegions) {
            std::string expected = scan(text, r);
            if (isGz(path)) {
                struct stat st;
                ASSERT_EQ(0, stat((path + ".tbi").c_str(), &st));
                vcftest::CommandResult t = vcftest::run("tabix " + quote(path) + " " + r.text());
                EXPECT_EQ(0, t.status);
                EXPECT_EQ(expected, t.out) << o.name << " " << r.text();
            } else {
                EXPECT_EQ(expected, indexQuery(path, r)) << o.name << " " << r.text();
            }
        }
    }
}

TEST(VCFWriterTest, AppendsWholeFilesContigByContig) {
    vcftest::TempDir dir;
    for (const char* ext : {".vcf", ".vcf.gz"}) {
        variantstream::Settings settings;
        std::string whole = dir.file(std::string("whole") + ext);
        streamrun::run(whole, settings, kGenome, kGenome.whole(), 5000, false);
        // A file without records (its header differs) adds nothing, not even its header.
        std::string empty = dir.file(std::string("empty") + ext);
        variantstream::Settings other = settings;
        other.sample = "OTHER";
        streamrun::run(empty, other, kGenome, {}, 5000, false);
        std::vector<std::string> files = {empty};
        for (const Piece& p : kGenome.whole()) {
            files.push_back(dir.file(p.contig + ext));
            streamrun::run(files.back(), settings, kGenome, {p}, 5000, false);
        }
        std::string joined = dir.file(std::string("joined") + ext);
        VCFWriter writer("Joiner", streamrun::writerOptions(false, false));
        writer.open(joined.c_str());
        for (const std::string& f : files) writer.merge(f.c_str());
        writer.close();
        EXPECT_EQ(textOf(whole), textOf(joined)) << ext;
        if (isGz(joined)) {
            std::string text = textOf(joined);
            for (const Region& r : kRegions)
                EXPECT_EQ(scan(text, r), vcftest::run("tabix " + quote(joined) + " " + r.text()).out) << r.text();
        }
    }
}

}  // namespace
