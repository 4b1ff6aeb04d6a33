/*
 * Parses a tab-separated transcript table line by line into transcripts, genes and per-chromosome
 * lists, then answers interval queries by scanning one chromosome's list. The load checks the
 * shape of each data line before deciding whether to keep its transcript, so a malformed line
 * fails the load even if it is non-coding. One vector owns the kept transcripts; genes and
 * chromosome lists hold plain pointers to them, which stay valid because the containers' growth
 * never moves the objects themselves. The gene query builds on the transcript query, and the index
 * by id is filled only after the whole file has been read.
 */
#include "algo/metrics/refseqtable.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/sysutil.h"

namespace {

// The position of a keyword here is the stored status code, so kIncomplete and kComplete must keep
// pointing at "incmpl" and "cmpl".
const char* const kCdsStatNames[] = {"none", "unk", "incmpl", "cmpl"};
constexpr int kIncomplete = 2, kComplete = 3;
constexpr int kColumns = 16;

// A base-10 integer as strtol reads it (leading blanks, sign, digits up to
// the first other character; no digits reads 0), held to the int32 range so
// that a huge value cannot wrap into a small one.
int32_t readInt(const char* text) {
    // Parsing in 64 bits first lets the clamp see the real size: "5000000000" becomes 2147483647,
    // where a plain cast would give 705032704.
    long long v = strtoll(text, nullptr, 10);
    return int32_t(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

int cdsStatIndex(const char* text) {
    for (int i = 0; i < 4; i++)
        if (strcmp(text, kCdsStatNames[i]) == 0) return i;
    return -1;
}

// Keeps the first n entries of a longer list; a negative n keeps all (the
// count check then refuses the line).
void cutTo(std::vector<int32_t>& list, int32_t n) {
    // A list with a trailing comma such as "10,20," parses to 10, 20, 0; a count of 2 cuts the
    // extra 0 off. A list that is too short is left so, for the count check to refuse.
    if (n >= 0 && list.size() > size_t(n)) list.resize(size_t(n));
}

bool isCoding(int stat) { return stat == kIncomplete || stat == kComplete; }

}  // namespace

int parseIntList(char* text, std::vector<int32_t>& list) {
    list.clear();
    char* piece = text;
    while (char* comma = strchr(piece, ',')) {
        *comma = '\0';
        list.push_back(readInt(piece));
        piece = comma + 1;
    }
    // The text after the last comma counts even when empty, so the result has at least one entry.
    list.push_back(readInt(piece));
    return int(list.size());
}

bool RefSeqTranscript::overlaps(int32_t begin, int32_t end) const {
    // Both tests treat ends as exclusive: [100, 200) and [200, 300) do not overlap. The transcript
    // span rejects most distant intervals before the exons are walked.
    if (!(txStart < end && begin < txEnd) || exonCount <= 0) return false;
    for (int32_t i = 0; i < exonCount; i++)
        if (exonStarts[i] < end && begin < exonEnds[i]) return true;
    return false;
}

bool RefSeqTable::load(const std::string& path) {
    FILE* in = fopen(path.c_str(), "r");
    if (!in) {
        fprintf(stderr, "Failed to open RefSeq file %s, %s\n", path.c_str(), strerror(errno));
        return false;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> closer(in, fclose);
    WholeLine buf;
    std::string line;
    std::vector<char> work;
    std::vector<char*> fields;
    while (buf.read(in)) {
        if (buf.length > 0 && buf.data[0] == '#') continue;
        // The fields are cut by writing NULs into work, so line keeps the whole text for the error
        // messages.
        line.assign(buf.data, size_t(buf.length));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        work.assign(line.begin(), line.end());
        work.push_back('\0');
        // Every tab cuts, empty fields included.
        fields.clear();
        fields.push_back(work.data());
        for (char* p = work.data(); *p; p++)
            if (*p == '\t') {
                *p = '\0';
                // For a tab at the very end this points at the terminator, giving an empty last
                // field. work must not grow from here on, as fields points into it.
                fields.push_back(p + 1);
            }
        if (fields.size() < size_t(kColumns)) {
            fprintf(stderr, "Failed to parse transcripts in RefSeq file %s, expecting at least 16 columns\n",
                    path.c_str());
            return false;
        }
        auto t = std::make_unique<RefSeqTranscript>();
        t->bin = readInt(fields[0]);
        t->name = fields[1];
        const char* chrom = fields[2];
        t->txStart = readInt(fields[4]);
        t->txEnd = readInt(fields[5]);
        t->cdsStart = readInt(fields[6]);
        t->cdsEnd = readInt(fields[7]);
        t->exonCount = readInt(fields[8]);
        parseIntList(fields[9], t->exonStarts);
        cutTo(t->exonStarts, t->exonCount);
        parseIntList(fields[10], t->exonEnds);
        cutTo(t->exonEnds, t->exonCount);
        t->score = readInt(fields[11]);
        const char* name2 = fields[12];
        t->cdsStartStat = cdsStatIndex(fields[13]);
        // An unknown start status forces the end status to -1 too, so the one test below covers
        // both columns.
        t->cdsEndStat = t->cdsStartStat < 0 ? -1 : cdsStatIndex(fields[14]);
        if (t->cdsEndStat < 0) {
            fprintf(stderr, "Unknown cds stat descr at line \"%s\" in RefSeq file %s\n", line.c_str(), path.c_str());
            return false;
        }
        parseIntList(fields[15], t->exonFrames);
        cutTo(t->exonFrames, t->exonCount);
        const size_t n = size_t(t->exonCount);
        if (t->exonCount < 0 || t->exonStarts.size() != n || t->exonEnds.size() != n || t->exonFrames.size() != n) {
            fprintf(stderr, "Exon starts or ends or frames count does not match exonCount at line \"%s\" in RefSeq file %s\n",
                    line.c_str(), path.c_str());
            return false;
        }
        if (!isCoding(t->cdsStartStat) || !isCoding(t->cdsEndStat) || t->cdsStart == t->cdsEnd) continue;

        RefSeqGene& gene = genesByName[name2];
        gene.name = name2;
        // The new entry is already counted in the map's size, so the first gene gets id 0, the
        // next 1, without gaps.
        if (gene.id < 0) gene.id = int32_t(genesByName.size()) - 1;
        t->gene = &gene;
        gene.transcripts.push_back(t.get());
        auto chromEntry = transcriptsByChrom.try_emplace(chrom).first;
        t->chrom = chromEntry->first.c_str();
        chromEntry->second.push_back(t.get());
        // Only the ownership moves; the raw pointers stored above still point at the same
        // transcript.
        owned.push_back(std::move(t));
    }
    if (ferror(in)) {
        // A read error (a directory, a failing disk) must not pass for the
        // end of the table.
        fprintf(stderr, "Failed to open RefSeq file %s, %s\n", path.c_str(), strerror(errno ? errno : EIO));
        return false;
    }
    genesById.assign(genesByName.size(), nullptr);
    for (auto& [geneName, gene] : genesByName) genesById[size_t(gene.id)] = &gene;
    return true;
}

bool RefSeqTable::getOverlapTranscripts(const char* chrom, int32_t begin, int32_t end,
                                        std::vector<const RefSeqTranscript*>& out) const {
    out.clear();
    auto it = transcriptsByChrom.find(chrom);
    if (it == transcriptsByChrom.end()) return false;
    for (const RefSeqTranscript* t : it->second)
        if (t->overlaps(begin, end)) out.push_back(t);
    return !out.empty();
}

bool RefSeqTable::getOverlapGenes(const char* chrom, int32_t begin, int32_t end,
                                  std::vector<const RefSeqGene*>& out) const {
    out.clear();
    std::vector<const RefSeqTranscript*> transcripts;
    if (!getOverlapTranscripts(chrom, begin, end, transcripts)) return false;
    // Several transcripts of one gene collapse into its first appearance.
    for (const RefSeqTranscript* t : transcripts)
        if (std::find(out.begin(), out.end(), t->gene) == out.end()) out.push_back(t->gene);
    return !out.empty();
}
