// Driver of bench/bam.sh: sequential decode of every record, or region
// queries through the BAM iterator. Prints the number of records seen.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "readdata/bamfile.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s decode BAM | regions BAM REGIONS\n", argv[0]);
        return 2;
    }
    try {
        bool regions = std::strcmp(argv[1], "regions") == 0;
        std::unique_ptr<BAMHandle> h(openBamHandle(argv[2], nullptr, regions));
        h->readHeader();
        long n = 0;
        if (!regions) {
            BamRecord* r = nullptr;
            while (h->readRecord(&r) > 0) ++n;
            bam_record_free(r);
        } else {
            // One region per line: tid, 0-based begin, exclusive end.
            FILE* f = std::fopen(argv[3], "r");
            if (!f) return 2;
            int tid, beg, end;
            BAMImpl::FetchState it(h.get());
            while (std::fscanf(f, "%d %d %d", &tid, &beg, &end) == 3) {
                it.seek(tid, beg, end, 0);
                for (; it.record; it.advance()) ++n;
            }
            std::fclose(f);
        }
        std::printf("%ld\n", n);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
