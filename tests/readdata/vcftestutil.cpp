/*
 * Generates VCF text, runs shell tools over it and builds an index by hand, so that tests can
 * compare independent answers. A shell command goes through run(), with its file names and regions
 * wrapped by quote() first. Output of bcftools is reduced by recordKeys() to short keys, which can
 * be compared with the keys of makeVcf() text filtered by the test itself. Setup problems such as
 * an unwritable file or a failing bcftools throw std::runtime_error.
 */
#include "vcftestutil.h"

#include "readdata/genomeindex.h"
#include "readdata/iohandle.h"
#include "readdata/vcfcache.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace vcftest {

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    // An unset and an empty TMPDIR both fall back to /tmp.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vcftest.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated buffer and not
    // the string's own constant data.
    buf.push_back(0);
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path = buf.data();
}

TempDir::~TempDir() { run("rm -rf " + quote(path)); }

// Nothing is special to the shell inside single quotes except the quote itself, which closes the
// string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string quote(const std::string& text) {
    std::string q = "'";
    for (char c : text) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

CommandResult run(const std::string& command) {
    CommandResult r;
    FILE* p = popen(command.c_str(), "r");
    // A pipe that cannot be opened leaves the default status of -1 and empty output.
    if (!p) return r;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    // A shell ended by a signal has no exit code and also reports -1, so a test for 0 covers both.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
    if (!f) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened gives an empty string, not an exception.
std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The random draws share one generator, so adding or reordering a draw changes everything after it
// for a given seed. A contig with records must be at least 10000 long, because the window case
// draws from 1 to length / 10000; one without records may be shorter.
std::string makeVcf(const std::vector<ContigSpec>& contigs, unsigned seed, bool longRecords) {
    std::mt19937 rng(seed);
    auto uniform = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
    const char* bases = "ACGT";
    auto seq = [&](uint32_t n) {
        std::string s;
        for (uint32_t i = 0; i < n; ++i) s += bases[uniform(0, 3)];
        return s;
    };

    std::string out = "##fileformat=VCFv4.2\n";
    out += "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End position of the variant\">\n";
    out += "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type of structural variant\">\n";
    out += "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n";
    out += "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n";
    out += "##ALT=<ID=DEL,Description=\"Deletion\">\n";
    for (const ContigSpec& c : contigs)
        out += "##contig=<ID=" + c.name + ",length=" + std::to_string(c.length) + ">\n";
    out += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";

    for (const ContigSpec& c : contigs) {
        // Positions: mostly uniform, some clustered, some stacked at one
        // position, some just before window edges of 10 kb.
        std::vector<uint32_t> pos;
        for (int i = 0; i < c.records; ++i) {
            uint32_t p;
            switch (uniform(0, 9)) {
            // Up to 30 bases below a multiple of 10000, for example 3 * 10000 - 12 = 29988, so
            // that longer records reach over the edge.
            case 0: p = (uniform(1, c.length / 10000) * 10000) - uniform(0, 30); break;
            // Repeats a position already drawn, which gives several records at one POS.
            case 1: p = pos.empty() ? uniform(1, c.length) : pos[uniform(0, pos.size() - 1)]; break;
            default: p = uniform(1, c.length - 1);
            }
            // Staying below the contig's length keeps room, computed further down, at 1 or more.
            pos.push_back(std::clamp<uint32_t>(p, 1, c.length - 1));
        }
        std::sort(pos.begin(), pos.end());
        for (uint32_t p : pos) {
            std::string ref, alt, info;
            // Kinds 0-11 are SNPs, 12-13 insertions, 14-15 short deletions, 16-17 long deletions
            // and 18-19 symbolic ones; stopping at 15 therefore leaves out the long kinds.
            uint32_t kind = uniform(0, longRecords ? 19 : 15);
            uint32_t room = c.length - p;
            if (kind < 12) {
                ref = seq(1);
                // Moving 1 to 3 places round the four bases cannot land on REF again: G is at 2,
                // and 2 + 3 = 5 gives 1, a C.
                alt = std::string(1, bases[(std::string(bases).find(ref[0]) + uniform(1, 3)) % 4]);
                info = "DP=" + std::to_string(uniform(1, 60));
            } else if (kind < 14) {
                ref = seq(1);
                alt = ref + seq(uniform(1, 20));
                info = "DP=" + std::to_string(uniform(1, 60));
            } else if (kind < 18) {
                uint32_t len = std::min<uint32_t>(room, kind < 16 ? uniform(2, 40) : uniform(200, 3000));
                // REF needs two bases for a deletion to remove one. Even at the last position
                // allowed, length - 1, two bases end exactly at the contig's end.
                ref = seq(std::max<uint32_t>(len, 2));
                alt = ref.substr(0, 1);
                info = "DP=" + std::to_string(uniform(1, 60));
            } else {
                uint32_t len = std::min<uint32_t>(room, uniform(1000, 40000));
                ref = seq(1);
                alt = "<DEL>";
                // len is capped by room, so END does not pass the contig's length.
                info = "SVTYPE=DEL;END=" + std::to_string(p + len);
            }
            out += c.name + "\t" + std::to_string(p) + "\t.\t" + ref + "\t" + alt + "\t50\tPASS\t" + info + "\tGT\t0/1\n";
        }
    }
    return out;
}

std::vector<std::string> recordKeys(const std::string& vcfText) {
    std::vector<std::string> keys;
    std::istringstream in(vcfText);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> col;
        size_t from = 0;
        // Only the first five columns are cut out; ID is split off but left out of the key. A
        // short line is padded with empty columns, so the indexing below stays in range.
        for (int i = 0; i < 5; ++i) {
            size_t tab = line.find('\t', from);
            col.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
            if (tab == std::string::npos) break;
            from = tab + 1;
        }
        while (col.size() < 5) col.push_back("");
        keys.push_back(col[0] + ":" + col[1] + ":" + col[3] + ":" + col[4]);
    }
    return keys;
}

std::vector<std::vector<std::string>> bcftoolsRegions(const std::string& indexedVcf,
                                                      const std::vector<std::string>& regions) {
    // The marker line before each region separates the outputs. Since a failing bcftools is
    // followed by a successful echo, the script still exits with 0, and the failure shows only as
    // the #@@FAILED line.
    std::string script;
    for (const std::string& r : regions)
        script += "echo '#@@'; bcftools view -H -r " + quote(r) + " " + quote(indexedVcf) + " || echo '#@@FAILED';\n";
    CommandResult res = run(script);
    if (res.status != 0) throw std::runtime_error("bcftools failed");
    std::vector<std::vector<std::string>> lists;
    std::istringstream in(res.out);
    std::string line, chunk;
    bool started = false;
    auto flush = [&]() {
        // A region without records still adds an empty list, so list i belongs to region i. Text
        // before the first marker adds none.
        if (started) lists.push_back(recordKeys(chunk));
        chunk.clear();
    };
    while (std::getline(in, line)) {
        if (line == "#@@FAILED") throw std::runtime_error("bcftools failed on a region");
        if (line == "#@@") {
            flush();
            started = true;
            continue;
        }
        chunk += line + "\n";
    }
    flush();
    return lists;
}

void indexVcf(const std::string& path, GenomeIndex& index) {
    IOHandle* in = openIOHandle(path.c_str(), "r");
    if (!in) throw std::runtime_error("cannot open " + path);
    GenomeIndex::ContigIndex* ci = nullptr;
    int64_t lineStart = in->seek(0, SEEK_CUR);
    std::string line;
    char buf[65536];
    for (;;) {
        line.clear();
        ssize_t n;
        // A line longer than the buffer arrives in pieces; they are joined until the newline or
        // the end of the stream.
        while ((n = in->read_until(buf, sizeof buf, '\n')) > 0) {
            line.append(buf, n);
            if (line.back() == '\n') break;
        }
        if (line.empty()) break;
        int64_t after = in->seek(0, SEEK_CUR);
        if (line[0] != '#') {
            VcfLine v;
            // The parser takes a mutable pointer, so it works on a copy without the newline.
            std::string copy = line;
            if (copy.back() == '\n') copy.pop_back();
            if (parseVcfLine(v, &copy[0]) == 0) {
                // A change of name closes the contig before it, so records must be grouped by
                // contig: one that came back later would start a second index.
                if (!ci || ci->name != v.chrom()) {
                    if (ci) {
                        ci->finish();
                        index.addContigIndex(ci);
                    }
                    ci = index.newContigIndex(v.chrom());
                    ci->setStart(lineStart);
                }
                ci->add(v.start, v.end, after);
            }
        }
        // Moves on after headers and unparsed lines too, so a contig's start is the beginning of
        // its first record's line.
        lineStart = after;
        if (n <= 0) break;
    }
    // The loop closes a contig only when the next one begins, which leaves the last one to be
    // closed here.
    if (ci) {
        ci->finish();
        index.addContigIndex(ci);
    }
    delete in;
    if (!index.save(path.c_str())) throw std::runtime_error("cannot save the index of " + path);
}

}  // namespace vcftest
