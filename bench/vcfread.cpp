// The indexed VCF reader as the workers use it, for bench/vcf.sh.
//   vcfread pass FILE WINDOW   every contig of the header in windows of WINDOW
//                              bases; prints the number of records
//   vcfread region FILE C:B-E  one window; prints the number of records
//   vcfread index FILE         writes FILE's ".idx" (plain) or ".tbi" (.gz)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/genomeindex.h"
#include "readdata/iohandle.h"
#include "readdata/vcfcache.h"
#include "readdata/vcfheader.h"

namespace {

long pass(const char* path, uint32_t window) {
    VCFCache reader(path);
    VcfHeader header;
    reader.readHeader(header);
    long n = 0;
    std::vector<const VcfLine*> lines;
    for (auto& group : header.getContigs()) {
        for (const Contig& c : group.second) {
            reader.setContig(c.name);
            // b is 64 bits wide so that adding the window cannot wrap on a contig near the 32-bit
            // limit.
            for (uint64_t b = 0; b < c.length; b += window) {
                uint32_t e = (uint32_t)std::min<uint64_t>(b + window, c.length);
                reader.load((uint32_t)b, e);
                lines.clear();
                reader.fetch((uint32_t)b, e, lines);
                // A record across a window border is fetched by both windows but counted only
                // where it starts: with windows of 1000, one from 990 to 1010 counts in the first
                // and not in the second.
                for (const VcfLine* l : lines) n += l->start >= b;  // each record once
            }
        }
    }
    return n;
}

long region(const char* path, const char* text) {
    std::string r(text);
    // The last colon is taken, and the dash is searched for after it, so contig names may contain
    // both characters.
    size_t colon = r.rfind(':'), dash = r.find('-', colon);
    std::string contig = r.substr(0, colon);
    // Turns the 1-based inclusive range into a 0-based half-open one: 101-200 becomes 100 to 200.
    uint32_t b = (uint32_t)strtoul(r.c_str() + colon + 1, nullptr, 10) - 1;
    uint32_t e = (uint32_t)strtoul(r.c_str() + dash + 1, nullptr, 10);
    VCFCache reader(path);
    reader.setContig(contig.c_str());
    reader.load(b, e);
    std::vector<const VcfLine*> lines;
    reader.fetch(b, e, lines);
    // Counts everything the fetch returns, without the start test of pass().
    return (long)lines.size();
}

void index(const char* path) {
    std::unique_ptr<GenomeIndex> idx(GenomeIndex::create(path, GenomeIndex::Options()));
    std::unique_ptr<IOHandle> in(openIOHandle(path, "r"));
    if (!in) throw std::runtime_error("cannot open");
    GenomeIndex::ContigIndex* ci = nullptr;
    std::vector<char> buf(1 << 20);
    // A seek by 0 only asks for the current position; start is where the next line begins.
    int64_t start = in->seek(0, SEEK_CUR);
    for (;;) {
        ssize_t n = in->read_until(buf.data(), buf.size() - 1, '\n');
        if (n <= 0) break;
        int64_t after = in->seek(0, SEEK_CUR);
        if (buf[0] != '#') {
            // Overwrites the line's newline with the terminator the parser needs.
            buf[n - 1] = 0;
            VcfLine l;
            if (parseVcfLine(l, buf.data()) == 0) {
                // A change of contig closes one index and opens the next, so records have to be
                // grouped by contig.
                if (!ci || ci->name != l.chrom()) {
                    // The comma expression runs finish() before the contig index is handed over.
                    if (ci) idx->addContigIndex((ci->finish(), ci));
                    ci = idx->newContigIndex(l.chrom());
                    // The contig starts at the offset of its first record, while add() below takes
                    // the offset just after each record.
                    ci->setStart(start);
                }
                ci->add(l.start, l.end, after);
            }
        }
        // Header lines and lines that fail to parse advance the offset too.
        start = after;
    }
    // No change of contig follows the last one, so it is closed here; ci is null if there were no
    // records.
    if (ci) idx->addContigIndex((ci->finish(), ci));
    if (!idx->save(path)) throw std::runtime_error("cannot save the index");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: vcfread pass FILE WINDOW | region FILE C:B-E | index FILE\n");
        return 1;
    }
    try {
        if (!strcmp(argv[1], "pass") && argc > 3) printf("%ld\n", pass(argv[2], (uint32_t)atoi(argv[3])));
        else if (!strcmp(argv[1], "region") && argc > 3) printf("%ld\n", region(argv[2], argv[3]));
        else if (!strcmp(argv[1], "index")) index(argv[2]);
        else return 1;
    } catch (const std::exception& e) {
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
