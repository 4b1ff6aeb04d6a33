#include "bamtestutil.h"

#include <htslib/sam.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace {
const char kSamHeader[] =
    "@HD\tVN:1.6\tSO:coordinate\n"
    "@SQ\tSN:chr1\tLN:100000\n"
    "@SQ\tSN:chr2\tLN:50000\n"
    "@SQ\tSN:chr3\tLN:20000\n";
}  // namespace

BamRecord* recordFromSam(const std::string& line) {
    hts_set_log_level(HTS_LOG_ERROR);
    sam_hdr_t* h = sam_hdr_parse(sizeof kSamHeader - 1, kSamHeader);
    bam1_t* b = bam_init1();
    kstring_t s = {0, 0, nullptr};
    kputs(line.c_str(), &s);
    int rc = sam_parse1(&s, h, b);
    free(s.s);
    if (rc < 0) {
        bam_destroy1(b);
        sam_hdr_destroy(h);
        throw std::runtime_error("htslib cannot parse: " + line);
    }
    // htslib pads the name with extra NULs; our records keep it unpadded.
    int nameLen = b->core.l_qname - b->core.l_extranul;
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
    r->l_aux = r->data_len - bamrec_core_len(r);
    bam_destroy1(b);
    sam_hdr_destroy(h);
    return r;
}

int runShell(const std::string& command) {
    int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string shellOutput(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(command.c_str(), "r"), pclose);
    if (!p) throw std::runtime_error("popen failed: " + command);
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
    return out;
}

std::string scratchDir(const std::string& name) {
    std::string dir = std::string(TEST_BINARY_DIR) + "/scratch_" + name;
    runShell("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
    return dir;
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}
