/*
 * Builds BamHeader and BamRecord fixtures from SAM text, leaving the parsing to htslib. Both
 * builders pass the header text through parseTargets first; samHeader then copies the targets into
 * its own allocations, while samRecord parses one line against them and converts the result with
 * recordFromHts. The htslib objects are temporary and are freed before returning.
 */
#include "samrecord.h"

#include "bamtestutil.h"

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
        // A last line without a newline ends at the text's end; at then passes text.size() and the
        // loop stops.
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
    // Keeps the whole original text, including lines parseTargets dropped; l_text leaves out the
    // terminating NUL that is copied below.
    out->l_text = uint32_t(text.size());
    out->text = static_cast<char*>(malloc(text.size() + 1));
    memcpy(out->text, text.c_str(), text.size() + 1);
    sam_hdr_destroy(h);
    return out;
}

BamRecord* samRecord(const std::string& line, const std::string& headerText) {
    sam_hdr_t* h = parseTargets(headerText);
    bam1_t* b = bam_init1();
    // sam_parse1 writes into its buffer, so it gets a copy.
    kstring_t ks = {line.size(), line.size() + 1, strdup(line.c_str())};
    int rc = sam_parse1(&ks, h, b);
    free(ks.s);
    if (rc < 0) {
        bam_destroy1(b);
        sam_hdr_destroy(h);
        throw std::runtime_error("bad SAM line: " + line);
    }
    BamRecord* r = recordFromHts(b);
    bam_destroy1(b);
    sam_hdr_destroy(h);
    return r;
}
