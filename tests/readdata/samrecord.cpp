#include "samrecord.h"

#include <htslib/sam.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

std::string tabs(std::string s) {
    for (char& c : s)
        if (c == '|') c = '\t';
    return s;
}

namespace {
// htslib checks every header line; the fixtures hold deliberately broken
// ones, so only the @SQ lines go through it.
sam_hdr_t* parseTargets(const std::string& text) {
    std::string sq;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        if (text.compare(at, 4, "@SQ\t") == 0) sq += text.substr(at, nl - at) + "\n";
        at = nl + 1;
    }
    return sam_hdr_parse(sq.size(), sq.c_str());
}
}  // namespace

BamHeader* samHeader(const std::string& text) {
    sam_hdr_t* h = parseTargets(text);
    if (!h) throw std::runtime_error("bad SAM header text");
    BamHeader* out = bam_header_alloc();
    out->n_targets = h->n_targets;
    if (h->n_targets) {
        out->target_name = static_cast<char**>(calloc(h->n_targets, sizeof(char*)));
        out->target_len = static_cast<uint32_t*>(calloc(h->n_targets, sizeof(uint32_t)));
        for (int i = 0; i < h->n_targets; ++i) {
            out->target_name[i] = strdup(h->target_name[i]);
            out->target_len[i] = h->target_len[i];
        }
    }
    out->l_text = uint32_t(text.size());
    out->text = static_cast<char*>(malloc(text.size() + 1));
    memcpy(out->text, text.c_str(), text.size() + 1);
    sam_hdr_destroy(h);
    return out;
}

BamRecord* samRecord(const std::string& line, const std::string& headerText) {
    sam_hdr_t* h = parseTargets(headerText);
    bam1_t* b = bam_init1();
    kstring_t ks = {line.size(), line.size() + 1, strdup(line.c_str())};
    int rc = sam_parse1(&ks, h, b);
    free(ks.s);
    if (rc < 0) {
        bam_destroy1(b);
        sam_hdr_destroy(h);
        throw std::runtime_error("bad SAM line: " + line);
    }
    // htslib pads the name with extra NULs in memory; BAM files do not.
    int nameLen = b->core.l_qname - b->core.l_extranul;
    int rest = b->l_data - b->core.l_qname;
    BamRecord* r = bam_record_alloc();
    r->tid = b->core.tid;
    r->pos = int32_t(b->core.pos);
    r->bin = b->core.bin;
    r->mapq = b->core.qual;
    r->l_qname = uint8_t(nameLen);
    r->flag = b->core.flag;
    r->n_cigar = uint16_t(b->core.n_cigar);
    r->l_qseq = b->core.l_qseq;
    r->mtid = b->core.mtid;
    r->mpos = int32_t(b->core.mpos);
    r->isize = int32_t(b->core.isize);
    r->data_len = nameLen + rest;
    r->m_data = r->data_len;
    r->data = static_cast<uint8_t*>(malloc(r->data_len));
    memcpy(r->data, b->data, nameLen);
    memcpy(r->data + nameLen, b->data + b->core.l_qname, rest);
    r->l_aux = r->data_len - bamrec_core_len(r);
    bam_destroy1(b);
    sam_hdr_destroy(h);
    return r;
}
