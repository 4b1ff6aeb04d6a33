/*
 * Writes structural-variant calls as VCF text, parses the list of wanted types, and averages
 * depths from per-contig binary files. Output goes through SvVcfFile::print, where a failure
 * sticks, so the result of close() covers the whole run. The order is open, writeHeader, records,
 * close, because writeHeader sets hasNormalColumn, which the record writers read to add a matching
 * last column. For depths, MeanDepths pairs each prefix with its own DepthCache, and OpenDepthFile
 * keeps the handles there for later calls.
 */
#include "algo/TNsv/svvcf.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <unistd.h>

namespace sv {

// Ends without a newline because writeHeader still appends the sample names to the column line.
const char* const kSVVcfHeader =
    "##fileformat=VCFv4.1\n"
    "##INFO=<ID=CIPOS,Number=2,Type=Integer,Description=\"Confidence interval around POS for imprecise variants\">\n"
    "##INFO=<ID=CIEND,Number=2,Type=Integer,Description=\"Confidence interval around END for imprecise variants\">\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End position of the variant described in this record\">\n"
    "##INFO=<ID=IMPRECISE,Number=0,Type=Flag,Description=\"Imprecise structural variation\">\n"
    "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type of structural variant\">\n"
    "##INFO=<ID=SVLEN,Number=.,Type=Integer,Description=\"Difference in length between REF and ALT alleles\">\n"
    "##INFO=<ID=SOMATIC,Number=0,Type=Flag,Description=\"Somatic mutation in primary\">\n"
    "##INFO=<ID=VAF,Number=1,Type=Float,Description=\"Variant Allele Frequency\">\n"
    "##INFO=<ID=DPR,Number=1,Type=Float,Description=\"Avg Depth in Region (+/- 1bp)\">\n"
    "##INFO=<ID=MATEID,Number=1,Type=String,Description=\"Breakend mate\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "##ALT=<ID=INV,Description=\"Inversion\">\n"
    "##ALT=<ID=DUP,Description=\"Duplication\">\n"
    "##ALT=<ID=DEL,Description=\"Deletion\">\n"
    "##ALT=<ID=INS,Description=\"Insertion\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";

SvVcfFile::~SvVcfFile() {
    if (fp_)
        fclose(fp_);
}

bool SvVcfFile::open(const std::string& path) {
    path_ = path;
    fp_ = fopen(path.c_str(), "w");
    failed_ = fp_ == nullptr;
    return fp_ != nullptr;
}

bool SvVcfFile::print(const char* fmt, ...) {
    if (!fp_) {
        failed_ = true;
        return false;
    }
    va_list ap;
    va_start(ap, fmt);
    int n = vfprintf(fp_, fmt, ap);
    va_end(ap);
    if (n < 0 || ferror(fp_))
        failed_ = true;
    // Gives the state of the whole file, not of this write alone: after one failure, later calls
    // return false too.
    return !failed_;
}

bool SvVcfFile::writeHeader(const std::string& tumorSample, const char* normalSample) {
    hasNormalColumn = normalSample && *normalSample;
    print("%s\t%s", kSVVcfHeader, tumorSample.c_str());
    if (hasNormalColumn)
        print("\t%s", normalSample);
    return print("\n");
}

bool SvVcfFile::close() {
    if (!fp_)
        return false;
    if (fflush(fp_) != 0 || ferror(fp_))
        failed_ = true;
    if (fclose(fp_) != 0)
        failed_ = true;
    // fclose gives up the stream even when it fails, so the pointer must not be used again, here
    // or in the destructor.
    fp_ = nullptr;
    return !failed_;
}

std::string SVFilter(double score, double threshold) {
    // Both values are rounded before comparing: with threshold 30, a score of 29.6 passes and 29.4
    // gives q30.
    int q = int(score + 0.5), t = int(threshold + 0.5);
    if (q >= t)
        return "PASS";
    char buf[24];
    snprintf(buf, sizeof buf, "q%d", t);
    return buf;
}

bool WriteImpreciseSVRecord(SvVcfFile& out, const char* type, const std::string& contig, uint32_t p1, uint32_t p2,
                            unsigned& svCounter, char refBase) {
    int pos = int(std::min(p1, p2));
    // END is one past the larger position: 100 and 200 give POS 100, END 201 and SVLEN 101.
    int end = int(std::max(p1, p2)) + 1;
    bool ok = out.print("%s\t%d\t.\t%c\t<%s>\t%d\tPASS\tCIPOS=%d,%d;IMPRECISE;SVTYPE=%s;SVLEN=%d;SOMATIC;CIEND=%d,%d;"
                        "END=%d\tGT\t./.%s\n",
                        contig.c_str(), pos, refBase, type, 100, -100, 100, type, end - pos, -100, 100, end,
                        out.hasNormalColumn ? "\t./." : "");
    ++svCounter;
    return ok;
}

// Writes two lines, one per breakend, each naming the other's position in ALT, with the inserted
// bases between its own base and the bracketed mate. With both flags false, ref1 A, ins1 GG and
// mate chr2:500, the first ALT is AGG[chr2:500[.
bool WriteBNDRecord(SvVcfFile& out, bool firstIsL, bool secondIsR, const std::string& ins1, const std::string& ins2,
                    const std::string& contig1, double score, double threshold, const std::string& contig2,
                    uint32_t pos1, uint32_t pos2, char ref1, char ref2, int alt1, int depth1, int alt2, int depth2) {
    int qual = int(score + 0.5);
    std::string filter = SVFilter(score, threshold);
    const char* normal = out.hasNormalColumn ? "\t./.:.,." : "";
    char c = secondIsR ? ']' : '[';
    std::string alt;
    char buf[64];
    if (firstIsL) {
        snprintf(buf, sizeof buf, ":%d%c", int(pos2), c);
        alt = std::string(1, c) + contig2 + buf + ins1 + ref1;
    } else {
        snprintf(buf, sizeof buf, ":%d%c", int(pos2), c);
        alt = std::string(1, ref1) + ins1 + c + contig2 + buf;
    }
    bool ok = out.print("%s\t%d\t.\t%c\t%s\t%d\t%s\tSVTYPE=BND;SOMATIC\tGT:AD\t./.:%d,%d%s\n", contig1.c_str(),
                        int(pos1), ref1, alt.c_str(), qual, filter.c_str(), std::max(depth1 - alt1, 0), alt1, normal);
    // The bracket tells on which side of pos1 the joined piece lies: '[' to the right, ']' to the
    // left. It must agree with where ref1 stands in the first line.
    char c2 = firstIsL ? '[' : ']';
    snprintf(buf, sizeof buf, ":%d%c", int(pos1), c2);
    if (secondIsR)
        alt = std::string(1, ref2) + ins2 + c2 + contig1 + buf;
    else
        alt = std::string(1, c2) + contig1 + buf + ins2 + ref2;
    // The print stands left of &&, so the second line is attempted even when the first one failed.
    ok = out.print("%s\t%d\t.\t%c\t%s\t%d\t%s\tSVTYPE=BND;SOMATIC\tGT:AD\t./.:%d,%d%s\n", contig2.c_str(), int(pos2),
                   ref2, alt.c_str(), qual, filter.c_str(), std::max(depth2 - alt2, 0), alt2, normal) &&
         ok;
    return ok;
}

bool WriteINSRecord(SvVcfFile& out, char altBase, const std::string& contig, uint32_t pos, char refBase, int altL,
                    double score, double threshold, int depthL, int altR, int depthR, int& contigCounter) {
    int qual = int(score + 0.5);
    std::string filter = SVFilter(score, threshold);
    // The reference count is both depths less both alt counts, not below 0: 20 + 25 - 6 - 4 gives
    // AD 35,10. The ctg number is written before it is advanced, so the first record carries the
    // caller's starting value.
    bool ok = out.print("%s\t%d\t.\t%c\t%c<ctg%d>\t%d\t%s\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:%d,%d%s\n", contig.c_str(),
                        int(pos), refBase, altBase, contigCounter, qual, filter.c_str(),
                        std::max(depthL + depthR - altL - altR, 0), altL + altR,
                        out.hasNormalColumn ? "\t./.:.,." : "");
    ++contigCounter;
    return ok;
}

unsigned ParseSVTypeWord(const char* word, size_t length) {
    std::string w(word, length);
    for (char& ch : w)
        ch = char(toupper(static_cast<unsigned char>(ch)));
    if (w == "INV")
        return SV_INV;
    if (w == "DEL")
        return SV_DEL;
    if (w == "DUP")
        return SV_DUP;
    if (w == "FUS")
        return SV_FUS;
    if (w == "ALL")
        return SV_ALL;
    // An unknown or empty word is reported but sets no bit, so the rest of the list still takes
    // effect.
    fprintf(stderr, "Error: unrecognized SV Type: %s\n", w.c_str());
    return 0;
}

unsigned ParseSVTypeList(const std::string& text) {
    unsigned named = 0, all = SV_ALL;
    bool markedAll = false;
    size_t i = 0;
    while (true) {
        size_t comma = text.find(',', i);
        size_t end = comma == std::string::npos ? text.size() : comma;
        bool minus = end > i && text[i] == '-';
        size_t from = minus ? i + 1 : i;
        unsigned bit = ParseSVTypeWord(text.data() + from, end - from);
        if (bit == SV_ALL)
            markedAll = true;
        if (minus)
            all &= ~bit;
        else
            named |= bit;
        if (comma == std::string::npos)
            break;
        i = comma + 1;
    }
    // Words with a minus matter only when ALL is in the list: "ALL,-DEL" gives all bits except
    // SV_DEL, "DEL,INV" gives 3, and "-DEL" alone gives 0. The order of the words makes no
    // difference.
    return markedAll ? all : named;
}

void DepthCache::closeAll() {
    for (auto& [contig, f] : files)
        if (f.fp) {
            fclose(f.fp);
            // The null makes a second call, such as the destructor's, do nothing. The entry stays
            // in the map, so a later lookup gets it back closed and does not reopen the file.
            f.fp = nullptr;
        }
}

const DepthFile& OpenDepthFile(DepthCache& cache, const std::string& prefix, const std::string& contig) {
    auto it = cache.files.find(contig);
    if (it != cache.files.end())
        return it->second;
    DepthFile f;
    std::string path = prefix + "_" + contig + ".bpu";
    if (access(path.c_str(), F_OK) == 0) {
        f.fp = fopen(path.c_str(), "rb");
        if (f.fp && fseeko(f.fp, 0, SEEK_END) == 0) {
            off_t size = ftello(f.fp);
            f.size = size > 0 ? uint64_t(size) : 0;
        }
    }
    // A missing file is stored too, with a null fp, so it is looked for only once. References into
    // the map stay valid when other contigs are added.
    return cache.files.emplace(contig, f).first->second;
}

// One mean per prefix over the range from the smaller to the larger of a and b, or -1 for each
// prefix when the contigs differ; "=" counts as the same contig.
std::vector<float> MeanDepths(std::vector<DepthCache>& caches, const std::vector<std::string>& prefixes, uint32_t a,
                              uint32_t b, const std::string& contig, const std::string& otherContig) {
    std::vector<float> out;
    if (contig != otherContig && otherContig != "=") {
        out.assign(prefixes.size(), -1.0f);
        return out;
    }
    uint32_t lo = std::min(a, b), hi = std::max(a, b);
    for (size_t i = 0; i < prefixes.size() && i < caches.size(); ++i) {
        const DepthFile& f = OpenDepthFile(caches[i], prefixes[i], contig);
        uint64_t n = f.fp ? f.size / 4 : 0;
        if (!(lo < n && lo < hi)) {
            out.push_back(0.0f);
            continue;
        }
        // Positions are 1-based: position 0 holds nothing.
        uint64_t first = std::max<uint64_t>(lo, 1), last = std::min<uint64_t>(n, hi);  // [first, last)
        uint32_t sum = 0;
        if (first < last && fseeko(f.fp, off_t((first - 1) * 4), SEEK_SET) == 0) {
            unsigned char buf[4096];
            uint64_t left = last - first;
            while (left) {
                size_t want = size_t(std::min<uint64_t>(left, sizeof buf / 4));
                size_t got = fread(buf, 4, want, f.fp);
                // Puts the four bytes together as little-endian by hand, so the result does not
                // depend on the host's byte order.
                for (size_t k = 0; k < got; ++k)
                    sum += uint32_t(buf[4 * k]) | uint32_t(buf[4 * k + 1]) << 8 | uint32_t(buf[4 * k + 2]) << 16 |
                           uint32_t(buf[4 * k + 3]) << 24;
                if (got < want)
                    break;
                left -= got;
            }
        }
        // The divisor is the width asked for, not the number of entries read: 100 to 200 with n
        // 150 sums positions 100 to 149 and divides by 100.
        out.push_back(float(sum) / float(hi - lo));
    }
    return out;
}

std::vector<float> MeanDepthsAround(std::vector<DepthCache>& caches, const std::vector<std::string>& prefixes,
                                    uint32_t position, const std::string& contig) {
    // The lower end stops at 0 because the unsigned subtraction would wrap: position 30 gives the
    // range 0 to 80.
    return MeanDepths(caches, prefixes, position < 50 ? 0 : position - 50, position + 50, contig, contig);
}

double DepthRatio(const std::vector<float>& depths) {
    return depths.size() == 2 ? double(depths[1]) / depths[0] : -1.0;
}

}  // namespace sv
