/*
 * Supplies the input for the record and BAM tests: records parsed from SAM text, generated
 * alignments, sorted and indexed BAM files, and small file and shell helpers. Single records go
 * through htslib's parser and are then repacked by recordFromHts into the library's own layout.
 * Whole files go from syntheticSam's text through makeBam, which runs samtools. Both ways use the
 * same header, so contig numbers agree between them.
 */
#include "bamtestutil.h"

#include <htslib/sam.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace {
// Contig numbers follow the order here: chr1 is 0, chr2 is 1, chr3 is 2. Tests and syntheticSam
// depend on that order and on the lengths.
const char kSamHeader[] =
    "@HD\tVN:1.6\tSO:coordinate\n"
    "@SQ\tSN:chr1\tLN:100000\n"
    "@SQ\tSN:chr2\tLN:50000\n"
    "@SQ\tSN:chr3\tLN:20000\n"
    "@RG\tID:g1\tSM:S1\tPL:ILLUMINA\n";
}  // namespace

// Returns a new record that the caller owns; b is only read and stays the caller's to destroy.
BamRecord* recordFromHts(const bam1_t* b) {
    // htslib pads the name with extra NULs; our records keep it unpadded.
    int nameLen = b->core.l_qname - b->core.l_extranul;
    // The core l_qname includes the padding, so this counts everything after the padded name:
    // CIGAR, bases, qualities and optional fields.
    int rest = b->l_data - b->core.l_qname;
    BamRecord* r = bam_record_alloc();
    r->tid = b->core.tid;
    r->pos = static_cast<int32_t>(b->core.pos);
    r->bin = b->core.bin;
    r->mapq = b->core.qual;
    r->l_qname = static_cast<uint8_t>(nameLen);
    r->flag = b->core.flag;
    r->n_cigar = static_cast<uint16_t>(b->core.n_cigar);
    r->l_qseq = b->core.l_qseq;
    r->mtid = b->core.mtid;
    r->mpos = static_cast<int32_t>(b->core.mpos);
    r->isize = static_cast<int32_t>(b->core.isize);
    bam_record_reserve(r, nameLen + rest);
    std::memcpy(r->data, b->data, nameLen);
    r->data[nameLen - 1] = 0;
    std::memcpy(r->data + nameLen, b->data + b->core.l_qname, rest);
    r->data_len = nameLen + rest;
    // Has to come after l_qname, n_cigar and l_qseq are set, since the core length is worked out
    // from them; what remains is the optional fields.
    r->l_aux = r->data_len - bamrec_core_len(r);
    return r;
}

BamRecord* recordFromSam(const std::string& line) {
    hts_set_log_level(HTS_LOG_ERROR);
    sam_hdr_t* h = sam_hdr_parse(sizeof kSamHeader - 1, kSamHeader);
    bam1_t* b = bam_init1();
    kstring_t s = {0, 0, nullptr};
    // sam_parse1 cuts up the line in place, so it gets its own copy and the caller's string stays
    // whole.
    kputs(line.c_str(), &s);
    int rc = sam_parse1(&s, h, b);
    free(s.s);
    if (rc < 0) {
        bam_destroy1(b);
        sam_hdr_destroy(h);
        throw std::runtime_error("htslib cannot parse: " + line);
    }
    BamRecord* r = recordFromHts(b);
    bam_destroy1(b);
    sam_hdr_destroy(h);
    return r;
}

// Captures standard output only. Appending by count keeps NUL bytes, so binary output arrives
// complete.
std::string shellOutput(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(command.c_str(), "r"), pclose);
    if (!p) throw std::runtime_error("popen failed: " + command);
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
    return out;
}

// Each call empties the directory, so two tests sharing a name would delete each other's files.
std::string scratchDir(const std::string& name) {
    std::string dir = std::string(TEST_BINARY_DIR) + "/scratch_" + name;
    iotest::run("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
    return dir;
}

std::vector<uint8_t> readBytes(const std::string& path) {
    std::string bytes = iotest::readFile(path);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    iotest::writeFile(path, std::string(bytes.begin(), bytes.end()));
}

std::string exampleBam() {
    std::string here = __FILE__;  // tests/readdata/bamtestutil.cpp
    return here.substr(0, here.rfind("/tests/")) + "/examples/sample.bam";
}

// The same pairs and seed give the same text. Adding or removing a rnd call shifts all later
// values.
std::string syntheticSam(int pairs, unsigned seed) {
    std::string out = kSamHeader;
    unsigned state = seed * 2654435761u + 1;
    auto rnd = [&](unsigned n) {
        state = state * 1103515245u + 12345u;
        return (state >> 8) % n;
    };
    // Each CIGAR consumes exactly 50 query bases, matching seq(50); a new entry must do so too.
    const char* cigars[] = {"50M", "20M5000D30M", "10S40M", "25M2I23M", "5M40000N45M", "48M2S", "30M1D20M"};
    auto seq = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "ACGT"[rnd(4)];
        return s;
    };
    char line[1024];
    for (int i = 0; i < pairs; ++i) {
        int tid = rnd(5) < 3 ? 0 : 1;
        const char* chr = tid == 0 ? "chr1" : "chr2";
        // Leave room for a 40 kb skip before the contig's end.
        uint32_t pos = 1 + rnd(tid == 0 ? 50000 : 5000);
        // The farthest mate on chr1 starts at 50000+399 and spans 40050, ending near 90450 of
        // 100000; on chr2 it ends near 45450 of 50000.
        uint32_t mpos = pos + rnd(400);
        const char* c1 = cigars[rnd(7)];
        const char* c2 = cigars[rnd(7)];
        std::string s1 = seq(50), s2 = seq(50), q(50, 'I');
        if (rnd(8) == 0) {
            // Mate unmapped, placed at the read's position.
            std::snprintf(line, sizeof line, "p%d\t73\t%s\t%u\t60\t%s\t=\t%u\t0\t%s\t%s\tRG:Z:g1\n", i, chr, pos, c1, pos,
                          s1.c_str(), q.c_str());
            out += line;
            std::snprintf(line, sizeof line, "p%d\t133\t%s\t%u\t0\t*\t=\t%u\t0\t%s\t%s\tRG:Z:g1\n", i, chr, pos, pos,
                          s2.c_str(), q.c_str());
            out += line;
            continue;
        }
        std::snprintf(line, sizeof line, "p%d\t99\t%s\t%u\t60\t%s\t=\t%u\t0\t%s\t%s\tRG:Z:g1\tNM:i:%u\n", i, chr, pos,
                      c1, mpos, s1.c_str(), q.c_str(), rnd(5));
        out += line;
        std::snprintf(line, sizeof line, "p%d\t147\t%s\t%u\t60\t%s\t=\t%u\t0\t%s\t%s\tRG:Z:g1\n", i, chr, mpos, c2,
                      pos, s2.c_str(), q.c_str());
        out += line;
    }
    // Adds unplaced pairs, at least one even for few pairs: 100 pairs give 100/20 + 1 = 6.
    for (int i = 0; i < pairs / 20 + 1; ++i) {
        std::string s = seq(40);
        std::snprintf(line, sizeof line, "u%d\t77\t*\t0\t0\t*\t*\t0\t0\t%s\t*\tRG:Z:g1\n", i, s.c_str());
        out += line;
        std::snprintf(line, sizeof line, "u%d\t141\t*\t0\t0\t*\t*\t0\t0\t%s\t*\tRG:Z:g1\n", i, s.c_str());
        out += line;
    }
    return out;
}

// Lines may come in any order, because sorting precedes indexing, which needs coordinate order.
// Returns the BAM's path and throws if either step fails.
std::string makeBam(const std::string& dir, const std::string& name, const std::string& samText) {
    std::string sam = dir + "/" + name + ".sam";
    std::string bam = dir + "/" + name + ".bam";
    iotest::writeFile(sam, samText);
    if (iotest::run("samtools sort -o '" + bam + "' '" + sam + "' 2>/dev/null && samtools index '" + bam + "'") != 0)
        throw std::runtime_error("samtools failed on " + sam);
    return bam;
}
