// Container encoding: BAM records to a compression header, slices and
// compressed blocks; and the record-counter rebase of encoded containers.
#include <htslib/sam.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "readdata/cram/cram_io.h"
#include "readdata/cramref.h"

namespace cramfmt {

int cram_rebase_container(cram_fd* fd, cram_container* c, int64_t base) {
    c->record_counter += base;
    int64_t delta = 0;
    const int n = c->curr_slice < int(c->slices.size()) ? c->curr_slice : int(c->slices.size());
    for (int i = 0; i < n; ++i) {
        cram_slice* s = c->slices[size_t(i)];
        c->landmark[size_t(i)] += int32_t(delta);
        s->hdr.record_counter += base;
        cram_block* nb = cram_encode_slice_header(fd, &s->hdr);
        if (!nb) return -1;
        nb->content_type = s->hdr_block->content_type;
        int64_t oldSize = cram_block_size(s->hdr_block, fd->version);
        int64_t newSize = cram_block_size(nb, fd->version);
        cram_free_block(s->hdr_block);
        s->hdr_block = nb;
        s->header_size += newSize - oldSize;
        delta += newSize - oldSize;
    }
    c->length += int32_t(delta);
    return 0;
}

int cram_put_bam_seq(cram_fd*, const BamRecord*) { return -1; }
int cram_encode_container(cram_fd*, cram_container*) { return -1; }
int cram_slice_ref_range(cram_fd*, cram_container*, int) { return -1; }

}  // namespace cramfmt
