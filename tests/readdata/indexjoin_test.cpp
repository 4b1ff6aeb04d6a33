// Joining the contig indexes of shard parts whose bytes were appended to an
// output with IOHandle::copy_range: the joined index must answer region
// queries on the joined file like an index tabix builds for it.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "readdata/bgzfhandle.h"
#include "readdata/linearindex.h"
#include "readdata/tabix.h"
#include "readdata/vcfcache.h"
#include "vcftestutil.h"

using vcftest::quote;
using vcftest::run;
using vcftest::TempDir;

namespace {

// A finished part file with its contig index. The offsets in ci refer to the part file and mean
// nothing in the joined output until they are translated.
struct Part {
    std::string path;
    std::unique_ptr<GenomeIndex::ContigIndex> ci;
};

// Writes the data lines as one part file with the contig index a part writer
// builds (one contig per part here).
Part writePart(const GenomeIndex& kind, const std::string& path, const std::vector<std::string>& lines) {
    // The parameter kind serves only as a factory, so that the part's contig index has the same
    // type as those of the joined index.
    Part p;
    p.path = path;
    std::unique_ptr<IOHandle> out(openIOHandle(path.c_str(), "w"));
    std::string first = lines.front();
    p.ci.reset(kind.newContigIndex(first.substr(0, first.find('\t')).c_str()));
    // Asked before anything is written: parts have no header, so the first record begins at the
    // handle's initial offset.
    p.ci->setStart(out->seek(0, SEEK_CUR));
    for (const std::string& l : lines) {
        out->write(l.data(), l.size());
        out->write("\n", 1);
        // parseVcfLine wants a writable buffer, so it gets a copy of the line, which lives as long
        // as v is used.
        std::string copy = l;
        VcfLine v;
        parseVcfLine(v, &copy[0]);
        // The offset must be taken after the newline is written, since add expects the end of the
        // record, which is also the start of the next.
        p.ci->add(v.start, v.end, out->seek(0, SEEK_CUR));
    }
    p.ci->finish();
    // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void.
    EXPECT_EQ(out->close(), 0);
    return p;
}

// Splits a generated VCF into parts, indexes each on its own, appends their bytes to one output
// while merging their indexes, and then compares region queries on the result with those of
// bcftools. The flag picks the file extension, from which both the handle type and the index type
// follow.
void joinAndCheck(bool bgzf) {
    TempDir dir;
    std::string text = vcftest::makeVcf({{"chr1", 250000, 2500}, {"chr2", 120000, 800}}, 31);
    std::istringstream in(text);
    std::string line, header;
    // Starting with one empty group keeps back() valid; the first record then goes into it without
    // opening a new one.
    std::vector<std::vector<std::string>> groups(1);
    std::string lastChrom;
    while (std::getline(in, line)) {
        if (line[0] == '#') {
            header += line + "\n";
            continue;
        }
        std::string chrom = line.substr(0, line.find('\t'));
        // stoul stops at the tab after the number. Integer division finds the cut: 99999 / 100000
        // is 0 and 100000 / 100000 is 1. In the test below, the position of the previous line is
        // parsed only after the contig was found to be the same, because its offset uses this
        // contig's name length.
        uint32_t pos = std::stoul(line.substr(chrom.size() + 1));
        // A new part per contig and every 100 kb, as shards cut the genome; parts
        // span several BGZF blocks.
        if (!groups.back().empty() && (chrom != lastChrom || pos / 100000 != (uint32_t)std::stoul(
                                           groups.back().back().substr(chrom.size() + 1)) / 100000))
            groups.emplace_back();
        groups.back().push_back(line);
        lastChrom = chrom;
    }

    std::string ext = bgzf ? ".vcf.gz" : ".vcf";
    std::string outPath = dir.file("joined" + ext);
    std::unique_ptr<GenomeIndex> index(GenomeIndex::create(outPath.c_str(), GenomeIndex::Options()));
    ASSERT_EQ(dynamic_cast<Tabix*>(index.get()) != nullptr, bgzf);
    std::unique_ptr<IOHandle> out(openIOHandle(outPath.c_str(), "w"));
    out->write(header.data(), header.size());

    // The joined index of the contig being assembled. It stays open across consecutive parts of
    // one contig and goes to index once the contig changes, so parts of a contig must be adjacent.
    GenomeIndex::ContigIndex* current = nullptr;
    for (size_t g = 0; g < groups.size(); ++g) {
        Part part = writePart(*index, dir.file("part_" + std::to_string(g) + ext), groups[g]);
        if (current && current->name != part.ci->name) {
            current->finish();
            index->addContigIndex(current);
            current = nullptr;
        }
        if (!current) {
            current = index->newContigIndex(part.ci->name.c_str());
            // Set only for the first part of a contig and before its bytes are copied, so that the
            // offset is where the contig's records will begin.
            current->setStart(out->seek(0, SEEK_CUR));
        }
        // Opening through out yields a handle of the same kind, which copy_range requires.
        std::unique_ptr<IOHandle> src(out->open(part.path.c_str(), "r"));
        BlockMap map;
        ASSERT_EQ(out->copy_range(src.get(), part.ci->start, part.ci->current, &map), 0);
        // Must follow the copy, which fills map with what is needed to turn the part's offsets
        // into offsets of the output. Each part needs its own map.
        current->add(*part.ci, map);
    }
    // The loop closes a contig only when another begins, so the last one is closed here.
    current->finish();
    index->addContigIndex(current);
    // The output is closed before save, so that all its bytes are on disk when the index for that
    // path is written.
    ASSERT_EQ(out->close(), 0);
    out.reset();
    ASSERT_TRUE(index->save(outPath.c_str()));
    EXPECT_EQ(index->count, 3300);

    // The oracle: bcftools with tabix's own index of the joined data.
    std::string check = dir.file("check.vcf.gz");
    // The reference index is built on a copy, so the joined file keeps the index under test.
    ASSERT_EQ(run((bgzf ? "cat " : "bgzip -c ") + quote(outPath) + " > " + quote(check) +
                  " && tabix -p vcf " + quote(check))
                  .status,
              0);
    std::vector<std::string> regions;
    std::vector<std::pair<std::string, std::pair<uint32_t, uint32_t>>> windows;
    for (const auto& c : std::vector<std::pair<std::string, uint32_t>>{{"chr1", 250000}, {"chr2", 120000}})
        for (uint32_t b = 0; b < c.second; b += 7500) {
            // Windows are 0-based and half-open, region strings 1-based and inclusive: b = 7500
            // gives {7500, 15000} and "chr1:7501-15000". The last window of chr1 runs past the
            // contig's end.
            windows.push_back({c.first, {b, b + 7500}});
            regions.push_back(c.first + ":" + std::to_string(b + 1) + "-" + std::to_string(b + 7500));
        }
    std::vector<std::vector<std::string>> expected = vcftest::bcftoolsRegions(check, regions);
    if (bgzf) {
        EXPECT_EQ(vcftest::bcftoolsRegions(outPath, regions), expected);
    }

    VCFCache reader(outPath.c_str());
    for (size_t i = 0; i < windows.size(); ++i) {
        reader.setContig(windows[i].first.c_str());
        reader.load(windows[i].second.first, windows[i].second.second);
        std::vector<const VcfLine*> got;
        // got receives pointers and not copies, so the keys are made from them before the reader
        // loads the next window.
        reader.fetch(windows[i].second.first, windows[i].second.second, got);
        std::vector<std::string> keys;
        for (const VcfLine* l : got)
            keys.push_back(std::string(l->chrom()) + ":" + std::to_string(l->start + 1) + ":" + l->ref() + ":" + l->alt());
        ASSERT_EQ(keys, expected[i]) << regions[i];
    }
}

}  // namespace

TEST(IndexJoinTest, TabixPartsJoinedThroughBlockMaps) { joinAndCheck(true); }

// In plain text every offset of a part moves by the same distance: if a part starting at 0 is
// appended at 5000, its offset 120 becomes 5120.
TEST(IndexJoinTest, LinearPartsJoinedByOffsetShift) { joinAndCheck(false); }
