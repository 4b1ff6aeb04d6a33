// cramwalk: drives the CRAM file layer from the command line for tests.
//   cramwalk slices in.cram                 one ".crai"-style line per slice
//   cramwalk copy -T ref.fa [--level N] [--methods gzip,bzip2,lzma,rans]
//            [--strip-m5] in.cram out.cram  block-by-block recompressed copy
//   cramwalk header -T ref.fa [--version V] out.cram   header from the .fai
//   cramwalk index [-T ref.fa] in.cram      builds in.cram.crai and in.cram.bai
//   cramwalk bam -T ref.fa [-o k=v,...] in.cram out.bam  records into a BAM file
#include <htslib/kstring.h>
#include <htslib/sam.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/fastareader.h"
#include "readdata/cram/cram_io.h"
#include "readdata/bamwriter.h"
#include "readdata/cramimpl.h"
#include "readdata/cramref.h"

namespace cramfmt {
namespace {

int usage() {
    fprintf(stderr,
            "usage: cramwalk slices in.cram\n"
            "       cramwalk copy -T ref.fa [--level N] [--methods gzip,bzip2,lzma,rans] [--strip-m5] in out\n"
            "       cramwalk header -T ref.fa [--version V] out.cram\n"
            "       cramwalk index [-T ref.fa] in.cram\n"
            "       cramwalk bam -T ref.fa [-o key=value,...] in.cram out.bam\n");
    return 2;
}

struct Args {
    std::string ref, methods = "gzip", version;
    int level = 5;
    bool stripM5 = false;
    std::map<std::string, std::string> options;
    std::vector<std::string> files;
};

// Starts at 2 because argv[1] is the command. A word that matches no option counts as a file, so a
// mistyped switch shows up as a wrong number of files in the command.
Args parse(int argc, char** argv) {
    Args a;
    for (int i = 2; i < argc; ++i) {
        std::string s = argv[i];
        // Takes the next argument and advances i, so the loop does not see the value again as an
        // option or file.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument("missing value of " + s);
            return argv[++i];
        };
        if (s == "-T") a.ref = value();
        else if (s == "--level") a.level = std::atoi(value().c_str());
        else if (s == "--methods") a.methods = value();
        else if (s == "--version") a.version = value();
        else if (s == "--strip-m5") a.stripM5 = true;
        else if (s == "-o") {
            std::string list = value();
            size_t p = 0;
            // Splits at commas and then at the first '=': "a=1,b,c=x=y" gives a as "1", b as an
            // empty string and c as "x=y". Empty items are skipped, and a repeated key keeps its
            // last value.
            while (p <= list.size()) {
                size_t q = list.find(',', p);
                if (q == std::string::npos) q = list.size();
                std::string kv = list.substr(p, q - p);
                size_t eq = kv.find('=');
                if (!kv.empty()) a.options[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
                p = q + 1;
            }
        } else a.files.push_back(s);
    }
    return a;
}

// Walks the containers in file order and prints a row for each slice from its header and sizes.
// Returns 2 for wrong arguments, 1 for a file that cannot be opened or read through, otherwise 0.
int slices(const Args& a) {
    if (a.files.size() != 1) return usage();
    cram_fd* fd = cram_open(a.files[0].c_str(), "r");
    if (!fd || !fd->header) {
        fprintf(stderr, "cramwalk: cannot open %s\n", a.files[0].c_str());
        if (fd) cram_close(fd);
        return 1;
    }
    int rc = 0;
    for (;;) {
        cram_container* c = cram_read_container(fd);
        if (!c) {
            if (fd->err) rc = 1;
            break;
        }
        std::unique_ptr<cram_container, void (*)(cram_container*)> g(c, cram_free_container);
        // Where the next container begins: this one's start, plus offset to reach its first block,
        // plus the length of its blocks.
        const int64_t end = c->file_offset + c->offset + c->length;
        // An empty container has no slices to list, so it is stepped over and the walk goes on.
        if (fd->empty_container) {
            if (cram_seek(fd, end, SEEK_SET) < 0) rc = 1;
            if (rc) break;
            continue;
        }
        // Must be read before the slices. No seek to the landmarks is made here, so the slices are
        // read one after another from where this leaves the stream.
        if (cram_read_compression_header(fd, c) < 0) {
            rc = 1;
            break;
        }
        for (int j = 0; j < c->num_landmarks; ++j) {
            cram_slice* s = cram_read_slice_sizes(fd);
            if (!s) {
                rc = 1;
                break;
            }
            // The columns are reference id, start, span, container offset, slice landmark and
            // slice size in bytes, where the size includes the slice's header.
            printf("%d\t%d\t%d\t%lld\t%d\t%lld\n", s->hdr.ref_seq_id, s->hdr.ref_seq_start, s->hdr.ref_seq_span,
                   (long long)c->file_offset, c->landmark[size_t(j)], (long long)(s->header_size + s->data_size));
            cram_free_slice(s);
        }
        // Goes to the computed end rather than relying on where the last slice read stopped.
        if (rc || cram_seek(fd, end, SEEK_SET) < 0) {
            rc = 1;
            break;
        }
    }
    // Printed after a failure too, following the rows already read; the return code tells the two
    // cases apart.
    printf("eof\t%d\n", fd->eof);
    cram_close(fd);
    if (rc) fprintf(stderr, "cramwalk: %s is damaged\n", a.files[0].c_str());
    return rc;
}

// Turns a comma-separated list into a mask of M_ bits. Empty items add nothing, so an empty list
// gives 0, and an unknown word throws.
int methodSet(const std::string& list, int version) {
    int set = 0;
    size_t p = 0;
    while (p <= list.size()) {
        size_t q = list.find(',', p);
        if (q == std::string::npos) q = list.size();
        std::string m = list.substr(p, q - p);
        if (m == "gzip") set |= M_GZIP | M_GZIP_RLE;
        else if (m == "bzip2") set |= M_BZIP2;
        else if (m == "lzma") set |= M_LZMA;
        else if (m == "rans") {
            // rANS needs CRAM 3. For an older output the word is accepted but sets no bit, so
            // "gzip,rans" then means gzip alone.
            if (major_version(version) >= 3) set |= M_RANS0 | M_RANS1;
        } else if (!m.empty()) throw std::invalid_argument("unknown method " + m);
        p = q + 1;
    }
    return set;
}

// Copies container by container: each slice is read, its blocks are unpacked and compressed again,
// and the landmarks and container length are recomputed from the new sizes before writing. Any
// failure sets rc, which ends the loops and becomes the return code.
int copy(const Args& a) {
    if (a.files.size() != 2 || a.ref.empty()) return usage();
    FastaReader fasta(a.ref.c_str());
    cram_fd* in = cram_open(a.files[0].c_str(), "r");
    if (!in || !in->header) {
        fprintf(stderr, "cramwalk: cannot open %s\n", a.files[0].c_str());
        return 1;
    }
    cram_fd* out = cram_open(a.files[1].c_str(), "w");
    if (!out) {
        fprintf(stderr, "cramwalk: cannot create %s\n", a.files[1].c_str());
        return 1;
    }
    // The output version is capped at 3.0: 0x301 becomes 0x300, while 0x201 stays. It has to be
    // set before methodSet, the header and the block sizes, which all depend on it.
    out->version = in->version > 0x300 ? 0x300 : in->version;
    out->level = a.level;
    out->refs.cache = CramRef::getOrCreate(&fasta);
    const int set = methodSet(a.methods, out->version);
    // Edits a duplicate, so stripping the M5 tags leaves the input's own header as it was.
    sam_hdr_t* h = sam_hdr_dup(in->header);
    if (a.stripM5)
        for (int i = 0; i < sam_hdr_nref(h); ++i) sam_hdr_remove_tag_id(h, "SQ", "SN", sam_hdr_tid2name(h, i), "M5");
    int rc = cram_write_SAM_hdr(out, h) < 0 ? 1 : 0;
    // One record per block content id, created on first use and kept across containers, so later
    // blocks with that id are compressed with the same metrics.
    std::map<int32_t, cram_metrics> metrics;
    while (!rc) {
        cram_container* c = cram_read_container(in);
        if (!c) {
            if (in->err) rc = 1;
            break;
        }
        std::unique_ptr<cram_container, void (*)(cram_container*)> g(c, cram_free_container);
        // The copy ends at the first empty container, whereas slices() steps over it.
        if (in->empty_container) break;
        // Computed now because c->length is overwritten with the output's length below, while the
        // seek after writing needs the input's.
        const int64_t end = c->file_offset + c->offset + c->length;
        if (cram_read_compression_header(in, c) < 0) {
            rc = 1;
            break;
        }
        cram_block* ch = c->comp_hdr_block;
        // The compression header is counted at its unpacked size. It opens the container's data,
        // so its block size is also the first slice's landmark.
        ch->comp_size = ch->uncomp_size;
        int64_t length = cram_block_size(ch, out->version);
        for (int j = 0; j < c->num_landmarks && !rc; ++j) {
            // Here landmark j still holds the input's offset; it is replaced only once the slice
            // has been read. Swapping the two steps would seek to an output position in the input.
            if (cram_seek(in, c->file_offset + c->offset + c->landmark[size_t(j)], SEEK_SET) < 0) {
                rc = 1;
                break;
            }
            cram_slice* s = cram_read_slice(in);
            if (!s) {
                rc = 1;
                break;
            }
            c->slices.push_back(s);
            // A slice begins where the bytes counted so far end. With a 100-byte compression
            // header and a first slice of 900 bytes in all, the landmarks are 100 and 1000.
            c->landmark[size_t(j)] = int32_t(length);
            length += cram_block_size(s->hdr_block, out->version);
            for (cram_block* b : s->blocks) {
                if (cram_uncompress_block(b) < 0) {
                    rc = 1;
                    break;
                }
                b->byte = size_t(b->uncomp_size);
                int r;
                // The core block ignores --methods. It is offered gzip only above level 5 and
                // above 500 bytes, so at the default level it is offered no method. The other
                // blocks get the chosen set and the metrics of their content id.
                if (b->content_type == CORE)
                    r = cram_compress_block(out, b, nullptr, a.level > 5 && b->uncomp_size > 500 ? M_GZIP : 0, 1);
                else
                    r = cram_compress_block(out, b, &metrics[b->content_id], set, a.level);
                if (r < 0) rc = 1;
                // Added after compression, because only then is the block's final size known.
                length += cram_block_size(b, out->version);
            }
        }
        if (rc) break;
        c->length = int32_t(length);
        c->curr_slice = c->num_landmarks;
        // The container is written only when all its slices have been sized; the input then moves
        // to the old end, since the slice reads moved it about.
        if (cram_write_container_slices(out, c) < 0 || cram_seek(in, end, SEEK_SET) < 0) rc = 1;
    }
    cram_close(in);
    out->refs.cache = nullptr;
    // A close that fails also fails the copy, so an error that surfaces only then is not lost.
    if (cram_close(out) < 0) rc = 1;
    CramRef::dropCache(&fasta);
    if (rc) fprintf(stderr, "cramwalk: copy failed\n");
    return rc;
}

// Writes a file with a header and no records. The @SQ lines follow the order of the FASTA index,
// which therefore fixes the reference ids.
int header(const Args& a) {
    if (a.files.size() != 1 || a.ref.empty()) return usage();
    FastaReader fasta(a.ref.c_str());
    cram_fd* out = cram_open(a.files[0].c_str(), "w");
    if (!out) {
        fprintf(stderr, "cramwalk: cannot create %s\n", a.files[0].c_str());
        return 1;
    }
    // The version has to be chosen before the header is written, as it governs how that is
    // encoded.
    if (!a.version.empty() && cram_set_option(out, CRAM_OPT_VERSION, a.version.c_str()) < 0) {
        cram_close(out);
        return 1;
    }
    out->refs.cache = CramRef::getOrCreate(&fasta);
    std::string text = "@HD\tVN:1.6\tSO:unsorted\n";
    for (const std::string& name : fasta.index->names)
        text += "@SQ\tSN:" + name + "\tLN:" + std::to_string(fasta.index->find(name.c_str())->length) + "\n";
    sam_hdr_t* h = sam_hdr_parse(text.size(), text.c_str());
    int rc = cram_write_SAM_hdr(out, h) < 0 ? 1 : 0;
    out->refs.cache = nullptr;
    if (cram_close(out) < 0) rc = 1;
    CramRef::dropCache(&fasta);
    if (rc) fprintf(stderr, "cramwalk: header failed\n");
    return rc;
}

int index(const Args& a) {
    if (a.files.size() != 1) return usage();
    std::unique_ptr<FastaReader> fasta(a.ref.empty() ? nullptr : new FastaReader(a.ref.c_str()));
    int rc;
    {
        // The enclosing block destroys h before the reference cache is dropped below, because h
        // works with the same fasta.
        CRAMImpl h(a.files[0]);
        h.open("r");
        if (fasta) h.setReference(fasta.get());
        h.readHeader();
        // Copied out while the header is open, for use after h.close().
        const int32_t n = h.header->n_targets;
        rc = h.buildIndex() ? 0 : 1;
        h.close();
        // The .bai is derived from the .crai just built, so this runs only if buildIndex
        // succeeded.
        if (!rc) craiToBai(a.files[0] + ".crai", a.files[0] + ".bai", n);
    }
    if (fasta) CramRef::dropCache(fasta.get());
    if (rc) fprintf(stderr, "cramwalk: index failed\n");
    return rc;
}

// Opening, reading and writing errors that throw pass through to main, which prints them and
// returns 1.
int bam(const Args& a) {
    if (a.files.size() != 2 || a.ref.empty()) return usage();
    FastaReader fasta(a.ref.c_str());
    {
        CRAMImpl h(a.files[0]);
        h.open("r");
        h.setReference(&fasta);
        h.setOptions(a.options);
        h.readHeader();
        BAMHandle* out = nullptr;
        BamIndex* index = nullptr;
        BamIndexHelper* builder = nullptr;
        openBamOutput(a.files[1].c_str(), h.header, 1, -1, out, index, builder, 0);
        // openBamOutput hands the writer back through its out argument; the guard deletes it even
        // if a write throws.
        std::unique_ptr<BAMHandle> guard(out);
        // One record pointer serves all the reads and is freed once after the loop.
        BamRecord* rec = nullptr;
        while (h.readRecord(&rec) > 0)
            if (out->writeRecord(rec) < 0) throw std::runtime_error("cannot write " + a.files[1]);
        bam_record_free(rec);
        out->close();
        h.close();
    }
    CramRef::dropCache(&fasta);
    return 0;
}

}  // namespace
}  // namespace cramfmt

// Returns 2 for usage errors and 1 for failures. Parsing comes before the command is matched, so
// an unknown command with a valueless -T reports the missing value, not the usage text.
int main(int argc, char** argv) {
    if (argc < 2) return cramfmt::usage();
    std::string cmd = argv[1];
    try {
        cramfmt::Args a = cramfmt::parse(argc, argv);
        if (cmd == "slices") return cramfmt::slices(a);
        if (cmd == "copy") return cramfmt::copy(a);
        if (cmd == "header") return cramfmt::header(a);
        if (cmd == "index") return cramfmt::index(a);
        if (cmd == "bam") return cramfmt::bam(a);
    } catch (const std::exception& e) {
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return cramfmt::usage();
}
