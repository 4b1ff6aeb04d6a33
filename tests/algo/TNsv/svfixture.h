// Evidence lines and a call state over a scratch VCF for the SV core tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/TNsv/svcalls.h"
#include "algo/TNsv/svload.h"
#include "driver/tempdir.h"

namespace svtest {

// One read-pair evidence line (fields as the collector writes them).
inline std::string pairLine(int type, const std::string& contig, uint32_t start, uint32_t end, int sample,
                            const std::string& name, unsigned flag, const std::string& mateContig, uint32_t mateStart) {
    std::ostringstream s;
    // The strand column is derived from flag bit 0x10, so the two cannot disagree: 0x11 gives 0
    // (reverse) and 0x21 gives 1 (forward).
    s << type << '\t' << contig << '\t' << start << '\t' << end << '\t' << sample << '\t' << ((flag & 0x10) ? 0 : 1)
      << '\t' << name << '\t' << flag << "\t60\t100M\t" << mateContig << '\t' << mateStart;
    return s.str();
}

// Both ends of a type-0 pair: reverse end at rev, forward end at fwd.
inline void typeZeroPair(std::vector<std::string>& out, int sample, const std::string& name, uint32_t rev,
                         uint32_t fwd, const std::string& contig = "chr1", const std::string& mateContig = "chr1") {
    // Each line names the other's contig and start as its mate, which FilterPairs needs to accept
    // the two as one pair. With rev 1000 and fwd 5000 the ends are 1000-1100 and 5000-5100.
    out.push_back(pairLine(0, contig, rev, rev + 100, sample, name, 0x1 | 0x10, mateContig, fwd));
    out.push_back(pairLine(0, mateContig, fwd, fwd + 100, sample, name, 0x1 | 0x20, contig, rev));
}

// A mate-unmapped end.
inline std::string unmappedLine(int sample, const std::string& name, uint32_t start, bool reverse,
                                const std::string& contig = "chr1") {
    // The unmapped mate is given the mapped end's own contig and start, the usual SAM placement.
    // The flag is 0x9, or 0x19 when reversed.
    return pairLine(2, contig, start, start + 100, sample, name, 0x1 | 0x8 | (reverse ? 0x10 : 0), contig, start);
}

inline void load(sv::SvEvidence& ev, std::vector<std::string> lines, const sv::SvLoadOptions& opt = {}) {
    for (std::string& l : lines) {
        // The parser gets a writable, terminated copy that dies with this iteration, so nothing
        // kept in ev may point into it.
        std::vector<char> buf(l.begin(), l.end());
        buf.push_back('\0');
        // A rejected line is counted and loading goes on, so one call can mix good and bad lines.
        if (!sv::ParseEvidenceLine(buf.data(), opt, ev))
            ++ev.malformed;
    }
}

inline sv::SplitRecord split(char side, uint32_t pos, const std::string& anchored, const std::string& clipped,
                             int readCount = 10, int mapq = 40, int depth = 30) {
    sv::SplitRecord r;
    r.pos = pos;
    r.pos2 = pos + 1;
    r.side = side;
    r.anchoredSeq = anchored;
    r.clippedSeq = clipped;
    r.readCount = readCount;
    // The record stores a sum, while the parameter is a mean: 10 reads at 40 give 400.
    r.mapqSum = mapq * readCount;
    r.depth = depth;
    return r;
}

// Random-looking but fixed bases.
inline std::string bases(size_t n, unsigned seed) {
    std::string s(n, 'A');
    // Unsigned 32-bit arithmetic wraps by definition, so a seed gives the same bases on each run.
    uint32_t x = seed * 2654435761u + 12345;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345;
        // Bits 16 and 17 choose the base, because the lowest bits of such a generator repeat after
        // a few steps.
        s[i] = "ACGT"[(x >> 16) & 3];
    }
    return s;
}

// Pairs, split records and a call state writing to a scratch VCF.
struct CallFixture {
    // Member order matters: vcf is initialised from dir, and st, declared last, is destroyed
    // before the objects it was built from.
    TempDir dir;
    std::string vcf = dir.path() + "/out.vcf";
    sv::SvEvidence ev;
    sv::PairIndex index;
    sv::SplitGroups groups;
    sv::SvVcfFile out;
    std::unique_ptr<sv::SvCallState> st;

    explicit CallFixture(const std::vector<std::string>& lines = {}, bool normalColumn = true) {
        load(ev, lines);
        // Filtering precedes indexing, so dropped names never reach the index.
        sv::FilterPairs(ev.pairs.pairs, false);
        sv::GenerateSortedMates(ev.pairs.pairs, index);
        EXPECT_TRUE(out.open(vcf));
        out.writeHeader("TUMOR", normalColumn ? "NORMAL" : nullptr);
        st = std::make_unique<sv::SvCallState>(out, index, ev.splits, groups);
    }
    // The records written so far (header lines left out).
    std::vector<std::vector<std::string>> records() {
        // Closing first puts everything written on disk before it is read back, so ask for the
        // records only after the last call that writes.
        out.close();
        std::vector<std::vector<std::string>> recs;
        std::ifstream in(vcf);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#')
                continue;
            std::vector<std::string> cols;
            std::stringstream ss(line);
            std::string c;
            // Columns count from 0: POS is 1, ALT 4, INFO 7. An empty last column would be lost
            // here.
            while (std::getline(ss, c, '\t'))
                cols.push_back(c);
            recs.push_back(cols);
        }
        return recs;
    }
};

}  // namespace svtest
