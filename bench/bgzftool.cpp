// The BGZF side of bench/bgzf.sh: compresses a file through BGZFHandle
// (optionally on a pool of N threads) or decompresses one to standard output.
//   bgzftool compress THREADS LEVEL IN OUT
//   bgzftool decompress IN
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/thread_coop.h"
#include "readdata/bgzfhandle.h"

static int compress(int threads, const char* level, const char* in, const char* out) {
    FILE* input = fopen(in, "r");
    if (!input) return perror(in), 1;
    // The pool is declared outside the writer's block, so the writer is closed and destroyed
    // before the pool is joined.
    thread_coop pool;
    for (int t = 0; t < threads; t++) pool.spawn([] {});
    int status = 0;
    {
        BGZFHandle writer;
        // The level is appended as text: level 6 opens the file with mode "w6".
        std::string mode = std::string("w") + level;
        if (writer.openFile(out, mode.c_str()) < 0) return fprintf(stderr, "%s: %s\n", out, writer.error_text()), 1;
        // The pool is attached before the first write; with 0 threads the writer gets none.
        if (threads > 0) writer.setThreadPool(&pool);
        std::vector<char> buffer(1 << 20);
        size_t n;
        while ((n = fread(buffer.data(), 1, buffer.size(), input)) > 0)
            if (writer.write(buffer.data(), n) < 0) break;
        // Data can still be pending when the loop ends, so a failure may show up only here.
        if (writer.close() < 0) {
            fprintf(stderr, "%s: %s\n", out, writer.error_text());
            status = 1;
        }
    }
    pool.join();
    fclose(input);
    return status;
}

static int decompress(const char* in) {
    BGZFHandle reader;
    if (reader.openFile(in, "r") < 0) return fprintf(stderr, "%s: %s\n", in, reader.error_text()), 1;
    std::vector<char> buffer(1 << 16);
    // Signed, so that an error (negative) can be told from the end of the data (0) after the loop.
    ssize_t n;
    while ((n = reader.read(buffer.data(), buffer.size())) > 0) fwrite(buffer.data(), 1, size_t(n), stdout);
    if (n < 0) return fprintf(stderr, "%s: %s\n", in, reader.error_text()), 1;
    // fwrite may leave bytes in the buffer of stdout; flushing here turns a failed last write into
    // exit status 1.
    return fflush(stdout) == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc == 6 && strcmp(argv[1], "compress") == 0) return compress(atoi(argv[2]), argv[3], argv[4], argv[5]);
    if (argc == 3 && strcmp(argv[1], "decompress") == 0) return decompress(argv[2]);
    fprintf(stderr, "usage: %s compress THREADS LEVEL IN OUT | decompress IN\n", argv[0]);
    return 2;
}
