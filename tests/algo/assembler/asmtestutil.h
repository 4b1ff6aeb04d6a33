// Helpers of the assembler tests: CIGARs from text, random sequences.
#pragma once
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>

#include "algo/assembler/cigar.h"

// Items are appended as written, without merging equal neighbours or dropping zero lengths, so
// tests can build irregular CIGARs such as 5M0D5M.
inline Cigar parseCigar(const std::string& text) {
    Cigar c;
    int n = 0;
    for (char ch : text) {
        if (isdigit(static_cast<unsigned char>(ch))) {
            n = n * 10 + (ch - '0');
            continue;
        }
        const char* letters = "MIDNSHP=X";
        const char* at = strchr(letters, ch);
        if (!at) throw std::invalid_argument("bad CIGAR letter");
        // The index of a letter in this string is its BAM operator code, so the order of the
        // letters matters.
        c.push_back(CigarItem{n, CigarOperator::fromCode(int(at - letters))});
        n = 0;
    }
    return c;
}

inline std::string str(const Cigar& c) { return CigarUtils::cigarString(c); }

inline std::string randomBases(std::mt19937& rng, int n, const char* alphabet = "ACGT") {
    const int k = int(strlen(alphabet));
    std::string s(size_t(n), 'A');
    for (char& ch : s) ch = alphabet[rng() % k];
    return s;
}

// What a function writes on a stream, as text.
template <class F>
std::string captured(F write) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    write(f);
    // The buffer pointer and length are valid only after a flush or close, so fclose comes before
    // they are read. The buffer is then the caller's to free.
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}
