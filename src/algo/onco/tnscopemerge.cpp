// The end of a TNscope run: the small-variant VCF and the SV VCF joined into
// the output in contig-dictionary order, with small calls near an SV dropped.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "algo/onco/tnscope.h"
#include "readdata/iohandle.h"
#include "readdata/vcfcache.h"
#include "readdata/vcfwriter.h"

namespace {

// Reads one line through its newline (kept) into line, whatever its length;
// false at the end of the input.
bool readLine(IOHandle* in, const std::string& path, const std::string& name, std::string& line) {
    line.clear();
    char piece[65536];
    for (;;) {
        const ssize_t n = in->read_until_across(piece, sizeof piece, '\n');
        if (n < 0) throw std::runtime_error(name + ": failed to read from file " + path + ", " + in->error_text());
        if (n == 0) return !line.empty();
        line.append(piece, size_t(n));
        if (line.back() == '\n') return true;
    }
}

// Reads up to the first record line (into line); false when there is none.
bool skipHeader(IOHandle* in, const std::string& path, const std::string& name, std::string& line) {
    if (in->seek(0, SEEK_SET) != 0)
        throw std::runtime_error(name + ": failed to read from file " + path + ", " + in->error_text());
    while (readLine(in, path, name, line))
        if (line[0] != '#') return true;
    return false;
}

class RecordParser {
public:
    RecordParser(const std::string& name, const std::map<std::string, int>& contigs) : name(name), contigs(contigs) {}

    // Fills rec's contig and span from rec.line; the parsed columns stay in
    // `parsed` until the next call.
    void parse(scope::MergeRecord& rec, const std::string& path) {
        scratch.assign(rec.line.begin(), rec.line.end());
        while (!scratch.empty() && (scratch.back() == '\n' || scratch.back() == '\r')) scratch.pop_back();
        scratch.push_back(0);
        const int rc = parseVcfLine(parsed, scratch.data());
        if (rc != 0) {
            std::string shown = rec.line.substr(0, std::min<size_t>(rec.line.find('\n'), 80));
            throw std::runtime_error(name + ": malformed record in " + path + ": " + shown);
        }
        auto it = contigs.find(parsed.chrom());
        if (it == contigs.end())
            throw std::runtime_error(name + ": contig " + parsed.chrom() + " of " + path + " is not in the reference");
        rec.contig = it->second;
        rec.start = parsed.start;
        rec.end = parsed.end;
    }

    VcfLine parsed;

private:
    const std::string& name;
    const std::map<std::string, int>& contigs;
    std::vector<char> scratch;
};

// The SV intervals of one contig as disjoint ranges, for the overlap test
// of the small records.
class MaskedRanges {
public:
    void add(int contig, int64_t begin, int64_t end) {
        if (begin < end) ranges[contig].push_back({begin, end});
    }
    void seal() {
        for (auto& [contig, list] : ranges) {
            std::sort(list.begin(), list.end());
            std::vector<std::pair<int64_t, int64_t>> joined;
            for (const auto& r : list) {
                if (!joined.empty() && r.first <= joined.back().second)
                    joined.back().second = std::max(joined.back().second, r.second);
                else
                    joined.push_back(r);
            }
            list.swap(joined);
        }
    }
    // Whether [begin, end) overlaps any range of the contig.
    bool overlaps(int contig, int64_t begin, int64_t end) const {
        auto it = ranges.find(contig);
        if (it == ranges.end()) return false;
        const auto& list = it->second;
        // The last range starting before end is the only candidate.
        auto after = std::lower_bound(list.begin(), list.end(), std::make_pair(end, int64_t(INT64_MIN)));
        if (after == list.begin()) return false;
        return std::prev(after)->second > begin;
    }

private:
    std::map<int, std::vector<std::pair<int64_t, int64_t>>> ranges;
};

class MergeOutput {
public:
    MergeOutput(VCFWriter& writer, const std::vector<Contig>& contigs, const std::string& name)
        : writer(writer), contigs(contigs), name(name) {}

    void write(const scope::MergeRecord& rec) {
        if (rec.contig != current) {
            endContig();
            writer.beginContig(contigs[size_t(rec.contig)].name);
            current = rec.contig;
        }
        VCFWriter::IndexEntry entry(&writer, rec.start, rec.end);
        IOHandle* out = writer.output();
        bool failed = out->write(rec.line.data(), rec.line.size()) < 0;
        // A last line without its newline must not run into the next record.
        if (!failed && rec.line.back() != '\n') failed = out->write("\n", 1) < 0;
        if (failed)
            throw std::runtime_error(name + ": failed to write to file " + writer.outputPath() + ", " +
                                     out->error_text());
        entry.commit();
    }

    void endContig() {
        if (current < 0) return;
        VCFWriter::Result ended;
        writer.endContig(&ended);
        if (ended.ci) {
            writer.genomeIndex()->addContigIndex(ended.ci);
            ended.ci = nullptr;
        }
        current = -1;
    }

private:
    VCFWriter& writer;
    const std::vector<Contig>& contigs;
    const std::string& name;
    int current = -1;
};

// Adds contig lines for the dictionary when the merged header has none.
void addContigLines(VcfHeader& header, const std::vector<Contig>& contigs) {
    if (header.definitions.count("contig") && !header.definitions["contig"].empty()) return;
    for (const Contig& c : contigs) {
        const std::string length = std::to_string(c.length);
        header.addDefinition("contig", c.name, "length", length.c_str(), (const char*)nullptr);
    }
}

}  // namespace

void scope::svIntervalFromInfo(const VcfLine& line, int mask, int64_t& maskStart, int64_t& maskEnd) {
    maskStart = line.start;
    maskEnd = line.end;
    const char* info = line.info();
    for (const char* e = strstr(info, "END="); e; e = strstr(e + 1, "END=")) {
        if (e == info || e[-1] == ';') {
            maskEnd = strtol(e + 4, nullptr, 10);
            break;
        }
    }
    if (strstr(info, "IMPRECISE")) {
        if (const char* cipos = strstr(info, "CIPOS=")) {
            maskStart += strtol(cipos + 6, nullptr, 10);
            if (maskStart < 0) maskStart = 0;
        }
        if (const char* ciend = strstr(info, "CIEND=")) {
            if (const char* comma = strchr(ciend, ',')) {
                maskEnd += strtol(comma + 1, nullptr, 10);
                if (maskEnd < 0) maskEnd = 0;
            }
        }
    }
    maskStart = maskStart > mask ? maskStart - mask : 0;
    maskEnd += mask;
}

void scope::mergeCallSets(const std::string& name, IOHandle* hap, const std::string& hapPath, IOHandle* sv,
                          const std::string& svPath, VcfHeader& own, int mask, const std::vector<Contig>& contigs,
                          VCFWriter& writer) {
    // Headers: the small-variant file's first, then the algo's own lines and
    // the SV file's where it lacks them.
    VcfHeader merged, svHeader;
    std::vector<int> sampleIndex;
    if (hap) merged.parse(hap);
    sv->seek(0, SEEK_SET);
    svHeader.parse(sv);
    // Lines are copied as they are: the SV records' sample columns must be
    // the output's first ones, in that order.
    const std::vector<std::string>& first = merged.samples;
    const bool prefix = svHeader.samples.size() <= first.size() &&
                        std::equal(svHeader.samples.begin(), svHeader.samples.end(), first.begin());
    if (!first.empty() && !prefix)
        throw std::runtime_error(name + ": the samples of " + svPath + " are not the first ones of " + hapPath);
    merged.merge(own, sampleIndex, false);
    merged.merge(svHeader, sampleIndex, false);
    addContigLines(merged, contigs);
    writer.writeHeader(merged);

    std::map<std::string, int> contigIndex;
    for (size_t i = 0; i < contigs.size(); i++) contigIndex.emplace(contigs[i].name, int(i));
    RecordParser parser(name, contigIndex);

    // Every SV record, held and sorted; their intervals.
    std::vector<MergeRecord> svRecords;
    MaskedRanges masked;
    MergeRecord rec;
    for (bool more = skipHeader(sv, svPath, name, rec.line); more; more = readLine(sv, svPath, name, rec.line)) {
        if (rec.line == "\n") continue;
        parser.parse(rec, svPath);
        svIntervalFromInfo(parser.parsed, mask, rec.maskStart, rec.maskEnd);
        masked.add(rec.contig, rec.maskStart, rec.maskEnd);
        svRecords.push_back(std::move(rec));
        rec = MergeRecord();
    }
    std::stable_sort(svRecords.begin(), svRecords.end(), [](const MergeRecord& a, const MergeRecord& b) {
        return a.contig != b.contig ? a.contig < b.contig : a.start < b.start;
    });
    masked.seal();

    // The small records streamed between them; an SV record goes first on
    // the same start.
    MergeOutput out(writer, contigs, name);
    size_t next = 0;
    int lastContig = -1;
    uint32_t lastStart = 0;
    MergeRecord small;
    for (bool more = hap && skipHeader(hap, hapPath, name, small.line); more;
         more = readLine(hap, hapPath, name, small.line)) {
        if (small.line == "\n") continue;
        parser.parse(small, hapPath);
        // Records out of order would make an index that loses some of them.
        if (small.contig < lastContig || (small.contig == lastContig && small.start < lastStart))
            throw std::runtime_error(name + ": records of " + hapPath + " are not sorted at " +
                                     contigs[size_t(small.contig)].name + ":" + std::to_string(small.start + 1));
        lastContig = small.contig;
        lastStart = small.start;
        for (; next < svRecords.size(); next++) {
            const MergeRecord& s = svRecords[next];
            if (s.contig > small.contig || (s.contig == small.contig && s.start > small.start)) break;
            out.write(s);
        }
        if (mask == 0 || !masked.overlaps(small.contig, small.start, small.end)) out.write(small);
    }
    for (; next < svRecords.size(); next++) out.write(svRecords[next]);
    out.endContig();
    writer.close();
}
