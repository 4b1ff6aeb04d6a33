// Helpers of the byte-stream tests: a scratch folder, whole-file reads and
// writes, sample text, and running the bgzip oracle.
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace iotest {

// A fresh folder removed at the end of the test.
class ScratchDir {
public:
    ScratchDir() {
        std::string templ = (std::filesystem::temp_directory_path() / "iotest.XXXXXX").string();
        char* made = mkdtemp(templ.data());
        if (made) dir = made;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }

private:
    std::string dir;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

inline void writeFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
}

// Tab-separated lines that compress like real SAM/VCF text, reproducible
// from the seed.
inline std::string sampleText(size_t bytes, uint32_t seed = 1) {
    std::mt19937 rng(seed);
    static const char bases[] = "ACGT";
    std::string text;
    text.reserve(bytes + 200);
    while (text.size() < bytes) {
        text += "read" + std::to_string(rng() % 100000) + "\t" + std::to_string(rng() % 4096) + "\tchr" +
                std::to_string(rng() % 22 + 1) + "\t" + std::to_string(rng() % 250000000) + "\t60\t";
        int length = 50 + int(rng() % 101);
        for (int i = 0; i < length; i++) text += bases[rng() % 4];
        text += '\n';
    }
    text.resize(bytes);
    return text;
}

// Compares two byte strings without dumping megabytes on a mismatch.
inline testing::AssertionResult sameBytes(const std::string& got, const std::string& expect) {
    if (got == expect) return testing::AssertionSuccess();
    size_t at = 0;
    while (at < got.size() && at < expect.size() && got[at] == expect[at]) at++;
    return testing::AssertionFailure() << "sizes " << got.size() << " and " << expect.size()
                                       << ", first difference at byte " << at;
}

// Runs a shell command; returns its exit status (-1 when it did not exit).
inline int run(const std::string& command) {
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What `bgzip -dc` makes of a file, and whether `bgzip -t` accepts it.
inline std::string bgzipDecompress(const std::string& path) {
    std::string out = path + ".oracle";
    if (run("bgzip -dc '" + path + "' > '" + out + "' 2>/dev/null") != 0) return "<bgzip -dc failed>";
    std::string data = readFile(out);
    std::remove(out.c_str());
    return data;
}

inline bool bgzipAccepts(const std::string& path) {
    return run("bgzip -t '" + path + "' 2>/dev/null") == 0;
}

}  // namespace iotest
