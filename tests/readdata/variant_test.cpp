// VCF data lines written from VariantContext: column rules, value
// formatting, FORMAT key order and the symbolic alleles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "readdata/iohandle.h"
#include "readdata/variant.h"
#include "readdata/vcfheader.h"
#include "vcftestutil.h"

namespace {

// Appends one record to an empty string and returns it. With the default empty sample list the
// result stops after INFO, which is what the tests of the fixed columns rely on.
std::string line(const VariantContext& vc, std::vector<std::string> samples = {}) {
    std::string s;
    vc.toText(s, samples);
    return s;
}

// Wraps a C string as an allele without trailing reference bases (the third field is 0). The
// allele keeps the pointer it is given, so the text has to outlive it; the callers here pass
// string literals.
Allele view(const char* s) { return Allele{s, (int32_t)strlen(s), 0}; }

}  // namespace

// Covers the conversions in one record: the zero-based pos 999 is written as 1000, REF is
// upper-cased, QUAL is rounded to two decimals, and two AD calls join into "10,20". DB comes
// before DP although it was added later, and S2 has no data, so it gets "./.".
TEST(VariantContextTest, WritesTheDocumentedExampleLine) {
    VariantContext vc;
    vc.chrom = "chr1";
    vc.pos = 999;
    vc.ref = view("a");
    vc.alts.push_back(view("G"));
    vc.qual = 45.678;
    vc.filter = "PASS";
    vc.addInfo("DP", 30);
    vc.setInfoFlag("DB", true);
    vc.addFormat("S1", "GT", "%s", "0/1");
    vc.addFormat("S1", "AD", 10);
    vc.addFormat("S1", "AD", 20);
    EXPECT_EQ(line(vc, {"S1", "S2"}), "chr1\t1000\t.\tA\tG\t45.68\tPASS\tDB;DP=30\tGT:AD\t0/1:10,20\t./.\n");
}

TEST(VariantContextTest, MissingColumnsAndRefAltRules) {
    struct Case {
        const char* ref;
        std::vector<Allele> alts;
        std::string expectRefAlt;
    };
    static const char* act = "ACT";
    // In REF, letters other than A, C, G, T and N become N after upper-casing, while ALT keeps its
    // case. The third allele field asks for that many of REF's last bases after the allele's own:
    // with ACT, G and 2 give GCT, and T and 1 give TT. A count equal to REF's length or above it
    // (3 and 5 here) adds nothing.
    Case cases[] = {
        {"acgtn", {}, "ACGTN\t."},
        {"R*a", {view("g"), view("TTa")}, "NNA\tg,TTa"},
        {act, {Allele{"G", 1, 2}}, "ACT\tGCT"},
        {act, {Allele{"G", 1, 3}}, "ACT\tG"},
        {act, {Allele{"G", 1, 5}, Allele{"T", 1, 1}}, "ACT\tG,TT"},
        {"A", {nonRefAllele}, "A\t<NON_REF>"},
        {"A", {Allele{lookupSymbolicAllele("<*:DEL>", 7), 1, 0}, starAllele}, "A\t<*:DEL>,*"},
    };
    for (const Case& c : cases) {
        VariantContext vc;
        vc.ref = view(c.ref);
        vc.alts = c.alts;
        // The untouched fields show the defaults: an empty chrom is ".", pos 0 is written as 1,
        // and ID, QUAL, FILTER and INFO are all ".".
        EXPECT_EQ(line(vc), ".\t1\t.\t" + c.expectRefAlt + "\t.\t.\t.\n") << c.ref;
    }
}

TEST(VariantContextTest, SymbolicAllelesAreCodesBelow32) {
    const char* nonRef = lookupSymbolicAllele("<NON_REF>", 9);
    // This compares pointers, not text: looking up a known name gives the very address that
    // nonRefAllele holds.
    EXPECT_EQ(nonRef, nonRefAllele.bases);
    EXPECT_EQ(*nonRef, 14);
    EXPECT_EQ(*lookupSymbolicAllele("<*:DEL>", 7), 4);
    // Unknown texts, and prefixes of known ones, share code 0.
    const char* dup = lookupSymbolicAllele("<DUP>", 5);
    EXPECT_EQ(*dup, 0);
    EXPECT_EQ(lookupSymbolicAllele("<NON_RE", 7), dup);
    EXPECT_TRUE(nonRefAllele.isSymbolic());
    EXPECT_FALSE(starAllele.isSymbolic());
    // Two symbolic alleles with the same code compare equal even when they came from different
    // texts. DUP and INV both map to code 0, so the distinction between them is gone after the
    // lookup.
    EXPECT_TRUE((Allele{dup, 1, 0} == Allele{lookupSymbolicAllele("<INV>", 5), 1, 0}));

    // A code without text is still written as a symbolic ALT, never as a
    // control byte.
    VariantContext vc;
    vc.ref = view("A");
    vc.alts.push_back(Allele{dup, 1, 0});
    std::string text = line(vc);
    for (char ch : text) EXPECT_TRUE(ch == '\t' || ch == '\n' || ch >= 32);
    EXPECT_NE(text.find("\t<"), std::string::npos);
}

TEST(VariantContextTest, InfoOrderFlagsAndValueFormatting) {
    VariantContext vc;
    vc.ref = view("A");
    vc.addInfo("DP", 7);
    vc.addInfo("END", 12);
    vc.addInfo("AC", 3.14159);
    vc.setInfoFlag("X", true);
    // DP stays in the record as a key without values, so the line below has "DP" and not "DP=7".
    vc.setInfoFlag("DP", true);  // a flag drops the values
    EXPECT_EQ(vc.getInfo("AC"), (std::vector<std::string>{"3.14"}));
    // A value of 200 characters has to come back uncut, however the formatted text is buffered on
    // the way.
    std::string big(200, 'x');
    vc.addInfo("LONG", "%s", big.c_str());
    EXPECT_EQ(vc.getInfo("LONG").front(), big);
    vc.eraseInfo("LONG");
    EXPECT_EQ(line(vc), ".\t1\t.\tA\t.\t.\t.\tAC=3.14;DP;END=12;X\n");
    vc.setInfoFlag("X", false);
    // The addresses are compared: an absent key yields the shared emptyValues object, so the
    // returned reference does not point at a temporary.
    EXPECT_EQ(&vc.getInfo("X"), &emptyValues);
    vc.qual = 3;
    EXPECT_NE(line(vc).find("\t3.00\t"), std::string::npos);
}

TEST(VariantContextTest, FormatColumnIsTheUnionOfKeysGtFirst) {
    VariantContext vc;
    vc.ref = view("A");
    vc.addFormat("S1", "PL", 0);
    vc.addFormat("S1", "GT", "%s", "0/0");
    vc.addFormat("S1", "AD", 5);
    vc.addFormat("S2", "DP", 30);
    vc.addFormat("S3", "AD", 1);  // not among the samples written, still sets a key
    // S2 lacks GT, AD and PL, so its first field is "./." and the others are ".". S4 has no data
    // at all and is written as a lone "./." with the remaining fields left off.
    EXPECT_EQ(line(vc, {"S1", "S2", "S4"}),
              ".\t1\t.\tA\t.\t.\t.\t.\tGT:AD:DP:PL\t0/0:5:.:0\t./.:.:30:.\t./.\n");
    // No FORMAT data: GT and missing genotypes.
    VariantContext bare;
    bare.ref = view("C");
    EXPECT_EQ(line(bare, {"A", "B"}), ".\t1\t.\tC\t.\t.\t.\t.\tGT\t./.\t./.\n");
    // Without samples the line ends after INFO even with FORMAT data.
    EXPECT_EQ(line(vc), ".\t1\t.\tA\t.\t.\t.\t.\n");
    // An emptied sample writes ./.
    vc.eraseFormat("S2", "DP");
    // S2 was the one sample with DP, so erasing it there also takes DP out of the FORMAT column.
    // GT, AD and PL remain because S1 still has them, though S1 is not written.
    EXPECT_EQ(line(vc, {"S2"}), ".\t1\t.\tA\t.\t.\t.\t.\tGT:AD:PL\t./.\n");
}

TEST(VariantContextTest, RefilledRecordWritesWhatANewOneDoes) {
    // Fills with other keys, other orders, other samples and more values
    // than before: a cleared record reuses its map nodes, which must carry
    // nothing over.
    using Fill = void (*)(VariantContext&);
    // The lambdas capture nothing and so convert to plain function pointers. Each fill can then be
    // run on the reused record and on a new one with identical calls.
    const Fill fills[] = {
        [](VariantContext& vc) {
            vc.addInfo("DP", 9);
            vc.addFormat("S1", "GT", "%s", "0/1");
            vc.addFormat("S1", "PL", 0);
            vc.addFormat("S1", "PL", 20);
        },
        [](VariantContext& vc) {
            vc.addFormat("S2", "AD", 1);
            vc.addInfo("AC", "%d", -4);
            vc.addFormat("S1", "PL", 7);
            vc.addInfo("AF", 0.125);
            vc.setInfoFlag("DB", true);
        },
        [](VariantContext&) {},
        [](VariantContext& vc) {
            vc.addFormat("S1", "DP", 3);
            vc.addFormat("S2", "GT", "%s|%s", "0", "1");
            vc.addFormat("S2", "GT", "%s", "2");
            // A hundred extra keys leave far more entries behind than the next fill needs, so
            // leftovers would show up in its line.
            for (int i = 0; i < 100; i++) vc.addInfo(("K" + std::to_string(i)).c_str(), i);
        },
        [](VariantContext& vc) {
            vc.addInfo("DP", "%.3f", 1.0 / 3);
            vc.addFormat("S1", "GT", "%s", "1/1");
        },
    };
    const std::vector<std::string> samples = {"S1", "S2"};
    VariantContext reused;
    // The second round puts the first fill after the last one, a transition that a single pass
    // would miss.
    for (int round = 0; round < 2; round++) {
        for (Fill fill : fills) {
            reused.clear();
            reused.ref = view("A");
            fill(reused);
            VariantContext fresh;
            fresh.ref = view("A");
            fill(fresh);
            EXPECT_EQ(line(fresh, samples), line(reused, samples));
            // A copy taken from a refilled record must carry its present content and nothing of
            // what the storage held earlier.
            VariantContext copy = reused;
            EXPECT_EQ(line(fresh, samples), line(copy, samples));
        }
    }
    reused.clear();
    reused.ref = view("A");
    fills[3](reused);
    // Each addFormat call adds one element, whatever its format string contains: "%s|%s" gives the
    // single value "0|1", and the next call adds "2".
    EXPECT_EQ(reused.getFormat("S2", "GT"), (std::vector<std::string>{"0|1", "2"}));
    EXPECT_EQ(reused.getInfo("K99"), (std::vector<std::string>{"99"}));
}

TEST(VariantContextTest, QualColumnAsPrintf) {
    // printf rounds the exact binary value, with ties going to the even digit: 0.125 becomes 0.12,
    // 0.375 becomes 0.38, and 2.675, stored slightly below that, becomes 2.67. Scaling by 100 and
    // adding a half would give 0.13 for the first.
    const double quals[] = {0, 0.125, 0.375, 2.675, 45.678, 1e6 + 0.005, -3.14159, 123456789012.5};
    for (double q : quals) {
        VariantContext vc;
        vc.ref = view("A");
        vc.qual = q;
        char expect[64];
        // The tabs on both sides make the search match a whole column, so extra digits before or
        // after the number would fail.
        snprintf(expect, sizeof expect, "\t%4.2f\t", q);
        EXPECT_NE(line(vc).find(expect), std::string::npos) << line(vc);
    }
    // Beyond any real quality, still the whole of printf's text.
    VariantContext huge;
    huge.ref = view("A");
    huge.qual = 1e100;
    huge.addInfo("X", 1e100);
    std::string text = line(huge);
    // 1e100 prints as 101 digits plus ".00", 104 characters in all. Even the largest double needs
    // only 312, so 400 is enough for the text and its terminator.
    char expect[400];
    snprintf(expect, sizeof expect, "%4.2f", 1e100);
    EXPECT_NE(text.find(std::string("\t") + expect + "\t.\tX=" + expect + "\n"), std::string::npos) << text;
}

TEST(VariantContextTest, FiltersAccumulateAndClearResets) {
    VariantContext vc;
    vc.ref = view("A");
    // The placeholder "." is replaced by the first real filter; later ones are joined with a
    // semicolon.
    vc.filter = ".";
    vc.addFilter("LowQual");
    EXPECT_EQ(vc.filter, "LowQual");
    vc.addFilter("X");
    EXPECT_EQ(vc.filter, "LowQual;X");
    vc.chrom = "c";
    vc.pos = 5;
    vc.end = 6;
    vc.qual = 1;
    vc.addInfo("DP", 1);
    vc.clear();
    // clear() puts chrom, pos, qual, filter, INFO and end back to their defaults but leaves ref
    // alone, hence the A that is still written here.
    EXPECT_EQ(line(vc), ".\t1\t.\tA\t.\t.\t.\t.\n");
    EXPECT_EQ(vc.end, 0);
    EXPECT_EQ(vc.ref.length, 1);
}

TEST(VariantContextTest, FormatKeyOrderPutsGtFirst) {
    FormatKeyLess less;
    // Byte order would put AD before GT; the comparison makes GT the exception, and the other keys
    // follow byte order.
    EXPECT_TRUE(less("GT", "AD"));
    EXPECT_FALSE(less("AD", "GT"));
    EXPECT_TRUE(less("AD", "DP"));
    EXPECT_FALSE(less("GT", ""));
    EXPECT_FALSE(less("", "GT"));
}

TEST(VariantContextTest, WrittenRecordsReadBackByBcftools) {
    vcftest::TempDir dir;
    std::string path = dir.file("w.vcf.gz");
    IOHandle* out = openIOHandle(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    VcfHeader h;
    h.addDefinition("contig", "chr1", "length", "100000", (const char*)nullptr);
    h.addInfo("DP", "1", "Integer", "\"depth\"");
    h.addStandardFormat("GT");
    h.addStandardFormat("AD");
    h.addSample("S1");
    h.addSample("S2");
    // The header goes out before any record, and it declares the contig and the tags that the
    // query below asks bcftools for.
    h.write(out);
    VariantContext vc;
    vc.chrom = "chr1";
    static const char ref[] = "acgt";  // REF is upper-cased; borrowed trailing bases are written as stored
    for (int i = 0; i < 3; ++i) {
        vc.clear();
        vc.chrom = "chr1";
        vc.pos = 100 * (i + 1);
        // Only the first i + 1 bases of the shared text belong to this REF, so the length counts
        // and not the terminator. For i = 2, REF is ACG and the ALT is T plus REF's last two bases
        // as stored, Tcg.
        vc.ref = Allele{ref, i + 1, 0};
        vc.alts.push_back(Allele{"T", 1, i});
        if (i == 2) vc.alts.push_back(nonRefAllele);
        // The first record has quality 0, which must reach the file as a number and not as the
        // missing value.
        vc.qual = 10.5 * i;
        vc.addInfo("DP", 7 + i);
        vc.addFormat("S1", "GT", "%s", "0/1");
        vc.addFormat("S1", "AD", 3);
        vc.addFormat("S1", "AD", 4);
        vc.write(out, h.samples);
    }
    // The file has to be closed before bcftools opens it, since buffered output may still be
    // unwritten. The result is checked because a late write error would show up here.
    ASSERT_EQ(out->close(), 0);
    delete out;
    vcftest::CommandResult r = vcftest::run("bcftools query -f '%CHROM\\t%POS\\t%REF\\t%ALT\\t%QUAL\\t%DP[\\t%GT:%AD]\\n' " +
                                            vcftest::quote(path));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "chr1\t101\tA\tT\t0\t7\t0/1:3,4\t./.:.\n"
              "chr1\t201\tAC\tTc\t10.5\t8\t0/1:3,4\t./.:.\n"
              "chr1\t301\tACG\tTcg,<NON_REF>\t21\t9\t0/1:3,4\t./.:.\n");
}

namespace {

// A plain model of a record's INFO and FORMAT data: ordered maps, the
// columns joined by hand.
struct PlainRecord {
    // A key with an empty vector is a flag and is written without "="; a key that is not in the
    // map is absent.
    std::map<std::string, std::vector<std::string>> info;
    std::map<std::string, std::map<std::string, std::vector<std::string>>> format;

    static std::string joined(const std::vector<std::string>& v) {
        std::string s;
        for (size_t i = 0; i < v.size(); i++) s += (i ? "," : "") + v[i];
        return s;
    }
    // GT first, then byte order.
    static bool formatBefore(const std::string& a, const std::string& b) {
        // The equality test has to come first: without it GT would sort before itself, which
        // breaks the strict ordering that std::sort requires.
        if (a == b) return false;
        if (a == "GT") return true;
        if (b == "GT") return false;
        return a < b;
    }
    std::string line(const std::vector<std::string>& samples) const {
        std::string s = ".\t1\t.\tA\t.\t.\t.\t";
        if (info.empty()) s += ".";
        bool first = true;
        for (const auto& [k, v] : info) {
            s += (first ? "" : ";") + k + (v.empty() ? "" : "=" + joined(v));
            first = false;
        }
        // Keys are collected from all samples in the model, not just from those being written,
        // because an unlisted sample still widens the FORMAT column.
        std::vector<std::string> keys;
        for (const auto& [name, fields] : format)
            for (const auto& [k, v] : fields)
                if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
        std::sort(keys.begin(), keys.end(), formatBefore);
        if (keys.empty()) keys.push_back("GT");
        s += "\t";
        for (size_t i = 0; i < keys.size(); i++) s += (i ? ":" : "") + keys[i];
        for (const std::string& name : samples) {
            auto it = format.find(name);
            // Erasing a sample's last key leaves an empty inner map in the model, which has to be
            // written like a sample that was never added.
            if (it == format.end() || it->second.empty()) {
                s += "\t./.";
                continue;
            }
            for (size_t i = 0; i < keys.size(); i++) {
                auto f = it->second.find(keys[i]);
                std::string v = f == it->second.end() || f->second.empty() ? (i == 0 ? "./." : ".") : joined(f->second);
                s += (i ? ":" : "\t") + v;
            }
        }
        return s + "\n";
    }
};

}  // namespace

TEST(VariantContextTest, RandomEditsMatchAPlainMapModel) {
    // Keys and samples from small pools, so that edits meet present and
    // absent keys alike; clears in between reuse the record's storage, and
    // copies must write the same line.
    const char* keys[] = {"GT", "AD", "DP", "PL", "A", "AB", "Z", "MLEAC", "X1"};
    const char* samples[] = {"S1", "S2", "S10", "T"};
    // U gets no data from the edits, so each line also covers an unknown sample.
    const std::vector<std::string> written = {"S1", "S2", "S10", "T", "U"};
    uint64_t seed = 12345;
    auto next = [&](uint64_t n) {
        // A fixed-seed generator makes a failing step repeat exactly. The low bits of such a
        // generator have short cycles, so the result is taken from the high ones.
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return (seed >> 33) % n;
    };
    VariantContext vc;
    vc.ref = view("A");
    PlainRecord model;
    for (int step = 0; step < 20000; step++) {
        const char* key = keys[next(9)];
        const char* sample = samples[next(4)];
        const int value = int(next(1000)) - 500;
        switch (next(12)) {
        case 0: case 1: case 2:
            vc.addInfo(key, value);
            model.info[key].push_back(std::to_string(value));
            break;
        case 3: {
            // Turning a flag on drops present values but keeps or creates the key; turning it off
            // removes the key altogether.
            const bool on = next(2) == 0;
            vc.setInfoFlag(key, on);
            if (on) model.info[key].clear();
            else model.info.erase(key);
            break;
        }
        case 4:
            vc.eraseInfo(key);
            model.info.erase(key);
            break;
        case 5: case 6: case 7: {
            vc.addFormat(sample, key, value);
            model.format[sample][key].push_back(std::to_string(value));
            break;
        }
        case 8: {
            const int list[3] = {value, value + 1, value + 2};
            // n may be 0. The model then adds no key, so an empty list must not widen the FORMAT
            // column.
            const size_t n = next(4);
            vc.addFormat(sample, key, list, n);
            for (size_t i = 0; i < n; i++) model.format[sample][key].push_back(std::to_string(list[i]));
            break;
        }
        case 9:
            vc.eraseFormat(sample, key);
            if (model.format.count(sample)) model.format[sample].erase(key);
            break;
        case 10:
            // About one step in 96 clears the record, some 200 times in the run, so it can fill up
            // in between and then be refilled.
            if (next(8) == 0) {
                vc.clear();
                vc.ref = view("A");
                model = PlainRecord();
            }
            break;
        default: {
            VariantContext copy = vc;
            ASSERT_EQ(line(copy, written), model.line(written)) << "step " << step;
            break;
        }
        }
        ASSERT_EQ(line(vc, written), model.line(written)) << "step " << step;
        auto it = model.info.find(key);
        EXPECT_EQ(vc.getInfo(key), it == model.info.end() ? emptyValues : it->second);
        // A flag and an absent key both return empty values; this check tells them apart.
        EXPECT_EQ(vc.hasInfo(key), it != model.info.end());
        const std::vector<std::string>* f = nullptr;
        // The counts are tested first because operator[] would insert empty entries into the
        // model.
        if (model.format.count(sample) && model.format[sample].count(key)) f = &model.format[sample][key];
        EXPECT_EQ(vc.getFormat(sample, key), f ? *f : emptyValues);
        EXPECT_EQ(vc.getInfo(""), emptyValues);
    }
}

// References from getInfo and getFormat must survive insertions and removals of other keys and
// samples, so callers may hold on to them meanwhile.
TEST(VariantContextTest, ValuesStayInPlaceWhileOtherKeysComeAndGo) {
    VariantContext vc;
    vc.addInfo("M", 1);
    vc.addFormat("S", "M", 2);
    const VariantContext::Values& info = vc.getInfo("M");
    const VariantContext::Values& fmt = vc.getFormat("S", "M");
    for (int i = 0; i < 200; i++) {
        // 7919 shares no factor with 200, so the loop visits K0 to K199 once each in scattered
        // order (0, 119, 38, 157 and so on). Insertions therefore land before and after M's
        // neighbours instead of only at one end.
        const std::string k = "K" + std::to_string(i * 7919 % 200);
        vc.addInfo(k.c_str(), i);
        vc.addFormat("S", k.c_str(), i);
        vc.addFormat(("S" + std::to_string(i)).c_str(), "M", i);
        if (i % 3 == 0) {
            vc.eraseInfo(k.c_str());
            vc.eraseFormat("S", k.c_str());
        }
    }
    // The addresses are checked first, then the values, so moved storage and overwritten content
    // fail separately.
    EXPECT_EQ(&info, &vc.getInfo("M"));
    EXPECT_EQ(&fmt, &vc.getFormat("S", "M"));
    EXPECT_EQ(info, (VariantContext::Values{"1"}));
    EXPECT_EQ(fmt, (VariantContext::Values{"2"}));
}
