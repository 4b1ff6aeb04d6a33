/*
 * Parses SAM text with htslib against a fixed header and turns each record into a BAMRead that the
 * object owns. The header comes first, because the parser resolves contig names through it.
 */
#include "samreads.h"

#include <htslib/sam.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

SamReads::SamReads() {
    static const char text[] = "@SQ\tSN:c1\tLN:1000000\n@SQ\tSN:c2\tLN:1000000\n";
    header_ = sam_hdr_parse(strlen(text), text);
}

SamReads::~SamReads() { sam_hdr_destroy(static_cast<sam_hdr_t*>(header_)); }

const BAMRead* SamReads::add(const std::string& text) {
    std::string line = text;
    for (char& c : line)
        if (c == '|') c = '\t';
    bam1_t* b = bam_init1();
    // sam_parse1 cuts its input apart in place, so it gets a separate writable copy, freed on both
    // paths.
    kstring_t ks = {line.size(), line.size() + 1, strdup(line.c_str())};
    const int rc = sam_parse1(&ks, static_cast<sam_hdr_t*>(header_), b);
    free(ks.s);
    if (rc < 0) {
        // Nothing else owns b, so it is freed before the throw.
        bam_destroy1(b);
        throw std::runtime_error("bad SAM line: " + line);
    }
    BamRecord rec{};
    rec.tid = b->core.tid;
    rec.pos = int32_t(b->core.pos);
    rec.bin = b->core.bin;
    rec.mapq = b->core.qual;
    rec.l_qname = b->core.l_qname;
    rec.flag = b->core.flag;
    rec.n_cigar = uint16_t(b->core.n_cigar);
    rec.l_qseq = b->core.l_qseq;
    rec.mtid = b->core.mtid;
    rec.mpos = int32_t(b->core.mpos);
    rec.isize = int32_t(b->core.isize);
    rec.data = b->data;
    rec.data_len = b->l_data;
    rec.m_data = int32_t(b->m_data);
    rec.l_aux = int32_t(bam_get_l_aux(b));
    reads_.emplace_back(new BAMRead(&rec, nullptr, false));
    bam_destroy1(b);
    return reads_.back().get();
}
