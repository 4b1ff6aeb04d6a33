// The ".crai" index in list form (load, query, build), positioning on one
// slice, and appending one CRAM file's containers to another.
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "readdata/cram/cram_io.h"
#include "readdata/cramref.h"

namespace cramfmt {

// Reads a .crai index into nested interval lists, one list per reference, finds the entry for a
// position, and writes such an index for a CRAM file. Lists are addressed by refid + 1, so entries
// with refid -1 sit in slot 0. A query result feeds a stream seek that drops the current
// container, while the slice seek also loads and decodes one slice. The builder and the merge walk
// containers front to back and give up when a slice does not start at its landmark, because the
// offsets they write depend on those numbers.
static constexpr int kMaxIndexRefs = 1 << 24;

int cram_index_load(cram_index_lists& lists, const char* path) {
    // Lists that hold anything count as loaded. An index without entries still leaves one head, so
    // it is not read twice, while a failed load leaves the lists empty and can be tried again.
    if (!lists.empty()) return 0;
    const std::string crai = std::string(path) + ".crai";
    // Read in-process (BGZF, gzip or plain text alike).
    gzFile in = gzopen(crai.c_str(), "rb");
    if (!in) {
        perror(crai.c_str());
        return -1;
    }
    lists.resize(1);
    lists[0].refid = -1;
    lists[0].start = INT_MIN;
    lists[0].end = INT_MAX;
    std::vector<cram_index*> path_;
    // This is the chain of enclosing intervals from the list head down to the last entry. Its
    // pointers stay valid because entries are added to the innermost element left on the chain,
    // whose former children have been popped by then.
    path_.push_back(&lists[0]);
    int currentRef = -1;
    char line[1024];
    int rc = 0;
    while (gzgets(in, line, sizeof line)) {
        int refid, start, span, slice, len;
        long offset;
        if (std::sscanf(line, "%d%d%d%ld%d%d", &refid, &start, &span, &offset, &slice, &len) != 6) continue;
        // Each reference id up to the largest gets a list head: an id past
        // any header's count is a damaged line, not a reason to allocate
        // gigabytes.
        if (refid < -1 || refid >= kMaxIndexRefs) {
            fprintf(stderr, "Malformed index file, refid %d\n", refid);
            rc = -1;
            break;
        }
        cram_index e;
        e.refid = refid;
        e.start = start;
        // The end is inclusive and computed in 64 bits before clamping: start 100 with span 50
        // gives 149, and span 0 gives an end one below the start.
        e.end = int32_t(std::clamp<int64_t>(int64_t(start) + span - 1, INT32_MIN, INT32_MAX));
        e.slice = slice;
        e.len = len;
        e.offset = offset;
        if (refid != currentRef || path_.empty()) {
            if (size_t(refid + 2) > lists.size()) lists.resize(size_t(refid + 2));
            cram_index& head = lists[size_t(refid + 1)];
            // A reference that returns later in the index keeps its head and children, and new
            // entries go after the old ones.
            if (head.children.empty()) {
                head.refid = refid;
                head.start = INT_MIN;
                head.end = INT_MAX;
            }
            // Resizing the lists may have moved every head, so the chain restarts from the fresh
            // address and no older pointer survives.
            path_.assign(1, &head);
            currentRef = refid;
        }
        while (path_.size() > 1 && !(path_.back()->start <= e.start && e.end <= path_.back()->end)) path_.pop_back();
        // What is left on top encloses the new entry or is the head. After 1-100, an entry 20-50
        // becomes its child; a following 90-150 pops both and goes directly under the head.
        cram_index* parent = path_.back();
        if (parent->children.capacity() == parent->children.size())
            parent->children.reserve(parent->children.empty() ? 16 : parent->children.size() * 2);
        parent->children.push_back(e);
        path_.push_back(&parent->children.back());
    }
    int err = 0;
    gzerror(in, &err);
    // gzgets returns null at the end and on a read error alike, so the stream's error state
    // decides whether the lists are kept.
    if (err != Z_OK && err != Z_STREAM_END) rc = -1;
    gzclose(in);
    if (rc < 0) lists.clear();
    return rc;
}

// Scans one level of the tree, without descending; pass an entry as from to search its children.
// The first child holding pos wins. In a gap the child before it is returned: with 1-100 and
// 201-300, position 150 gives 1-100. A position before the first child gives the first, one past
// them all the last. Null means an unknown reference or an empty list.
const cram_index* cram_index_query(const cram_index_lists& lists, int refid, int64_t pos, const cram_index* from) {
    if (refid < -1 || size_t(refid + 1) >= lists.size()) return nullptr;
    const cram_index* list = from ? from : &lists[size_t(refid + 1)];
    if (list->children.empty()) return nullptr;
    const auto& kids = list->children;
    for (size_t i = 0; i < kids.size(); ++i) {
        const cram_index& e = kids[i];
        if (e.refid == refid && e.start <= pos && pos <= e.end) return &e;
        if (e.start > pos) return i == 0 ? &e : &kids[i - 1];
    }
    return &kids.back();
}

int cram_seek_to_refpos(cram_fd* fd, int refid, int64_t pos) {
    if (!fd->index) return -1;
    const cram_index* e = cram_index_query(*fd->index, refid, pos, nullptr);
    if (!e) return -1;
    // If the absolute seek fails, the distance from the first container is tried as a forward
    // skip, which cram_seek can do by reading. That lands correctly only while the stream still
    // stands at the first container.
    if (cram_seek(fd, e->offset, SEEK_SET) < 0 && cram_seek(fd, e->offset - fd->first_container, SEEK_CUR) < 0)
        return -1;
    // The old container belongs to the previous position; without it the next read has to start at
    // the new one.
    cram_free_container(fd->ctr);
    fd->ctr = nullptr;
    fd->ooc = 0;
    return 0;
}

// Here offset is the file position of a container, and value is either a slice number or, in
// landmark mode, the landmark to look up.
int cram_seek_to_slice(cram_fd* fd, int64_t offset, int value, int landmarkMode) {
    cram_container* c = fd->ctr;
    auto lookup = [&](cram_container* ct) -> int {
        int v = value;
        if (landmarkMode) {
            v = -1;
            for (int i = 0; i < ct->num_landmarks; ++i)
                if (ct->landmark[size_t(i)] == value) {
                    v = i;
                    break;
                }
            if (v < 0) {
                fprintf(stderr,
                        "slice offset within container does not match to numbers in landmarks: container offset "
                        "%lld, slice offset %d\n",
                        (long long)offset, value);
                return -1;
            }
        }
        if (v < 0 || v >= ct->num_landmarks) return -1;
        return v;
    };
    int v;
    if (c && c->file_offset == offset && c->comp_hdr) {
        if ((v = lookup(c)) < 0) return -1;
        // curr_slice is one more than the number of the loaded slice, so a match means the wanted
        // slice is already decoded and resetting the cursors is enough.
        if (c->slice && c->curr_slice == v + 1) {
            cram_rewind_slice(c, c->slice);
            fd->ooc = 0;
            return 0;
        }
        cram_free_slice(c->slice);
        c->slice = nullptr;
    } else {
        fd->ooc = 0;
        if (cram_seek(fd, offset, SEEK_SET) < 0) return -1;
        cram_free_container(fd->ctr);
        // Cleared at once, since a failure below returns while c is not yet owned by fd.
        fd->ctr = nullptr;
        c = cram_read_container(fd);
        if (!c) return -1;
        if (cram_read_compression_header(fd, c) < 0 || (v = lookup(c)) < 0) {
            cram_free_container(c);
            return -1;
        }
        fd->ctr = c;
    }
    fd->ooc = 0;
    // Landmarks count from the end of the container header: a container at 1000 with a 30-byte
    // header and landmark 400 has its slice at 1430.
    if (cram_seek(fd, offset + c->offset + c->landmark[size_t(v)], SEEK_SET) < 0) return -1;
    cram_slice* s = cram_read_slice(fd);
    if (!s) return -1;
    c->slice = s;
    if (cram_decode_slice(fd, c, s, fd->header) < 0) {
        fprintf(stderr, "failed to decode slice\n");
        cram_free_slice(s);
        // The container would otherwise free the slice a second time, and the check for an already
        // loaded slice could match it.
        c->slice = nullptr;
        return -1;
    }
    c->curr_slice = v + 1;
    c->curr_rec = 0;
    c->max_rec = s->hdr.num_records;
    c->last_pos = s->hdr.ref_seq_start;
    return 0;
}

// Each container is read twice: first to check and measure its slices, then to copy their data
// blocks unchanged behind rewritten headers. The source's end marker is not copied. Index lines
// are written if crai is given.
int cram_merge_file(cram_fd* T, cram_fd* S, FILE* crai) {
    int64_t total = 0;
    for (;;) {
        cram_container* c = cram_read_container(S);
        if (!c) break;
        if (S->err) {
            perror("Cram container read");
            cram_free_container(c);
            return -1;
        }
        std::unique_ptr<cram_container, void (*)(cram_container*)> guard(c, cram_free_container);
        if (S->empty_container) break;
        const int64_t cpos = c->file_offset;
        const int64_t h = cpos + c->offset;
        if (cram_read_compression_header(S, c) < 0) return -1;
        c->curr_slice = c->num_landmarks;
        std::vector<int64_t> skip(size_t(c->num_landmarks));
        const int64_t d = int64_t(ftello(S->fp));
        for (int j = 0; j < c->num_landmarks; ++j) {
            int64_t spos = int64_t(ftello(S->fp));
            if (spos - cpos - c->offset != c->landmark[size_t(j)]) return -1;
            cram_slice* s = cram_read_slice_sizes(S);
            if (!s) return -1;
            c->slices.push_back(s);
            // Source header sizes are saved before the container is rebased, because the copy must
            // step over the old headers as they lie in S.
            skip[size_t(j)] = s->header_size;
            total += s->hdr.num_records;
        }
        if (int64_t(ftello(S->fp)) != h + c->length) return -1;
        // The target's counter rises only after the loop, so all containers of this source are
        // given the same base.
        if (cram_rebase_container(T, c, T->record_counter) < 0) return -1;
        if (crai) {
            // Taken before anything of this container is written, so it is the container's offset
            // in the target.
            int64_t q = int64_t(ftello(T->fp));
            for (int j = 0; j < c->num_landmarks; ++j) {
                cram_slice* s = c->slices[size_t(j)];
                fprintf(crai, "%d\t%d\t%d\t%ld\t%d\t%d\n", s->hdr.ref_seq_id, s->hdr.ref_seq_start,
                        s->hdr.ref_seq_span, long(q), c->landmark[size_t(j)], int(s->header_size + s->data_size));
            }
        }
        // Back to the first slice, where cram_write_spilled_container expects its input to stand.
        if (fseeko(S->fp, off_t(d), SEEK_SET) != 0) return -1;
        if (cram_write_spilled_container(T, c, skip.data(), S->fp) < 0) return -1;
        if (fseeko(S->fp, off_t(h + c->length), SEEK_SET) != 0) return -1;
    }
    if (S->err) return -1;
    T->record_counter += total;
    return 0;
}

// Writes plain text to a temporary file named with the process id, then compresses that into the
// .crai. The temporary file is removed on success and on failure. A container read error returns
// 1, other failures -1.
int cram_index_build(cram_fd* fd, const char* path) {
    if (std::strlen(path) > 4090) return -1;
    const std::string crai = std::string(path) + ".crai";
    const std::string tmp = crai + ".text" + std::to_string(getpid());
    FILE* out = std::fopen(tmp.c_str(), "w");
    if (!out) {
        perror(tmp.c_str());
        return -1;
    }
    auto failBuild = [&](int code) {
        std::fclose(out);
        unlink(tmp.c_str());
        return code;
    };
    int64_t cpos = int64_t(ftello(fd->fp));
    const bool checkCounter = std::getenv("cram_check_record_counter") != nullptr;
    int64_t records = 0;
    const int savedFields = fd->required_fields;
    for (;;) {
        cram_container* c = cram_read_container(fd);
        if (!c) {
            if (fd->err) {
                perror("Cram container read");
                return failBuild(1);
            }
            break;
        }
        std::unique_ptr<cram_container, void (*)(cram_container*)> guard(c, cram_free_container);
        // The container body starts here; its length is counted from this point, both for the
        // final check and for finding the next container.
        const int64_t hpos = int64_t(ftello(fd->fp));
        if (cram_read_compression_header(fd, c) < 0) return failBuild(-1);
        if (checkCounter && !fd->empty_container && c->record_counter != records) {
            fprintf(stderr, "Record counter %lld of the container at %lld, expected %lld\n",
                    (long long)c->record_counter, (long long)cpos, (long long)records);
            return failBuild(-1);
        }
        for (int j = 0; j < c->num_landmarks; ++j) {
            int64_t spos = int64_t(ftello(fd->fp));
            if (spos - cpos - c->offset != c->landmark[size_t(j)]) {
                fprintf(stderr, "Slice at %lld does not match the landmark %d of the container at %lld\n",
                        (long long)spos, c->landmark[size_t(j)], (long long)cpos);
                return failBuild(-1);
            }
            cram_slice* s = cram_read_slice(fd);
            if (!s) return failBuild(-1);
            std::unique_ptr<cram_slice, void (*)(cram_slice*)> sguard(s, cram_free_slice);
            records += s->hdr.num_records;
            const int64_t size = int64_t(ftello(fd->fp)) - spos;
            // A slice on one reference gives one line straight from its header. With -2 the
            // records must be decoded to find the references.
            if (s->hdr.ref_seq_id != -2) {
                fprintf(out, "%d\t%d\t%d\t%ld\t%d\t%d\n", s->hdr.ref_seq_id, s->hdr.ref_seq_start,
                        s->hdr.ref_seq_span, long(cpos), c->landmark[size_t(j)], int(size));
                continue;
            }
            // Runs of one reference in a multi-reference slice; bases are
            // not needed for positions.
            fd->required_fields = savedFields & ~0x200;
            int r = cram_decode_slice(fd, c, s, fd->header);
            fd->required_fields = savedFields;
            if (r < 0) continue;
            size_t k = 0;
            // Each pass covers records k to m - 1, which share one reference. Records at 100-150,
            // 120-300 and 130-180 give start 100 and span 201, the start coming from the first
            // record. All runs of a slice repeat its landmark and size.
            while (k < s->crecs.size()) {
                const int32_t ref = s->crecs[k].ref_id;
                int64_t start = s->crecs[k].apos, end = s->crecs[k].aend;
                size_t m = k;
                for (; m < s->crecs.size() && s->crecs[m].ref_id == ref; ++m)
                    if (s->crecs[m].aend > end) end = s->crecs[m].aend;
                // Gives start 0 and span 0 for records without a reference.
                if (ref < 0) start = 0, end = -1;
                fprintf(out, "%d\t%d\t%d\t%ld\t%d\t%d\n", ref, int(start), int(end - start + 1), long(cpos),
                        c->landmark[size_t(j)], int(size));
                k = m;
            }
        }
        if (int64_t(ftello(fd->fp)) != hpos + c->length) {
            fprintf(stderr, "Container at %lld: its length does not match its blocks\n", (long long)cpos);
            return failBuild(-1);
        }
        cpos = hpos + c->length;
    }
    // Buffered text may reach the disk only in fclose, so its result has to be checked before
    // compressing.
    if (std::fclose(out) != 0 || fd->err) {
        unlink(tmp.c_str());
        return -1;
    }
    try {
        gzipCompressFile(tmp, &crai);
    } catch (const std::exception& e) {
        fprintf(stderr, "%s\n", e.what());
        unlink(tmp.c_str());
        return -1;
    }
    unlink(tmp.c_str());
    return 0;
}

}  // namespace cramfmt
