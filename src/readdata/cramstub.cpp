/*
 * Recognises a CRAM input by its first bytes and refuses to open it; freeing a reference cache
 * does nothing here.
 */
#include "readdata/cramstub.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

bool isCramFile(const char* path) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    // A file shorter than 26 bytes is not taken as CRAM, even if it begins with the magic.
    char head[26];
    bool cram = std::fread(head, 1, sizeof head, f) == sizeof head && std::memcmp(head, "CRAM", 4) == 0;
    std::fclose(f);
    return cram;
}

BAMHandle* openCramHandle(const char* path, FastaReader*, bool) {
    throw std::invalid_argument(std::string("Failed to open ") + path +
                                ": CRAM input is not supported by this build");
}

void freeCramRefCache(const FastaReader*) {}
