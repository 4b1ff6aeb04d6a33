/*
 * Tests command-line option handling: OptionTable turns OptionSpec rows into getopt data, parses
 * word lists and prints help, and the number functions convert option text strictly. parseAll runs
 * a table to the end of a list and writes the options and leftover words as one string, so most
 * parsing cases compare plain text. getopt keeps optarg, optind and opterr in globals, which makes
 * them state shared by these tests: a test that silences opterr sets it back, and optind may still
 * hold the position of an earlier list.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/optiontable.h"

namespace {
// Words as a writable argv for getopt, which permutes them.
struct Words {
    explicit Words(std::vector<std::string> w) : text(std::move(w)) {
        // The pointers must be taken from the member text after the move, not from w. Short
        // strings can keep their characters inside the object, so a copied Words would have an
        // argv that still points into the source.
        for (auto& s : text) argv.push_back(s.data());
        // argv ends with a null pointer that argc() does not count.
        argv.push_back(nullptr);
    }
    int argc() const { return int(text.size()); }
    std::vector<std::string> text;
    std::vector<char*> argv;
};

// "letter=arg" or "#index=arg" for every option parsed, then "|" and the
// words left over.
std::string parseAll(OptionTable& table, Words& words) {
    std::string out;
    int c, index = -1;
    // parse returns the option letter, 0 for a row without a letter, whose position is then in
    // index, and -1 at the end of the options.
    while ((c = table.parse(words.argc(), words.argv.data(), &index)) != -1) {
        out += c == 0 ? "#" + std::to_string(index) : std::string(1, char(c));
        // optarg is null when no argument was given, so an optional one left out prints as "m" and
        // not as "m=".
        if (optarg) out += "=" + std::string(optarg);
        out += " ";
    }
    out += "|";
    // After the -1, optind is the first leftover word, because getopt has moved the other words
    // behind the options.
    for (int i = optind; i < words.argc(); ++i) out += " " + std::string(words.argv[i]);
    return out;
}

std::string helpText(const OptionTable& table, const char* heading) {
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    table.printHelp(f, heading);
    // The stream must be closed before buf and size are read, since open_memstream only sets them
    // on a flush or close. The buffer then belongs to the caller, hence the free.
    fclose(f);
    std::string s(buf, size);
    free(buf);
    return s;
}

// The second column is the argument rule: 0 none, 1 required, 2 optional. A null help text keeps a
// row out of the help but it still parses and still counts in the index, so interval_padding is
// #2. The null name ends the table.
const OptionSpec kRows[] = {
    {"reference", 1, 'r', "Reference file (FASTA)"},
    {"hidden_row", 1, 0, nullptr},
    {"interval_padding", 1, 0, "Amount to pad\nall intervals"},
    {"maybe", 2, 'm', "Optional value"},
    {"flag", 0, 0, "A flag"},
    {nullptr, 0, 0, nullptr},
};
}  // namespace

TEST(OptionTable, BuildsGetoptData) {
    OptionTable table;
    EXPECT_EQ(table.addTable(kRows), kRows);
    EXPECT_EQ(table.specs.size(), 5u);
    // The getopt arrays do not exist until the first parse, which is why a list with only the
    // program name is parsed next.
    EXPECT_EQ(table.longOptions, nullptr);
    Words w({"prog"});
    parseAll(table, w);
    // One colon marks a required argument and two an optional one. Rows without a letter do not
    // appear.
    EXPECT_EQ(table.shortString, "r:m::");
    ASSERT_NE(table.longOptions, nullptr);
    EXPECT_STREQ(table.longOptions[1].name, "hidden_row");
    EXPECT_EQ(table.longOptions[5].name, nullptr);
    // Any change drops the built data.
    table.add({"extra", 0, 'x', "x"});
    EXPECT_EQ(table.longOptions, nullptr);
    EXPECT_EQ(table.shortString, "");
    parseAll(table, w);
    EXPECT_EQ(table.shortString, "r:m::x");
    table.reset();
    EXPECT_EQ(table.longOptions, nullptr);

    // The fields are name, argument rule, flag and value. beta has value 0, so it has no letter
    // and is reported by its position as #1.
    static const struct option raw[] = {{"alpha", 1, nullptr, 'a'}, {"beta", 0, nullptr, 0}, {nullptr, 0, nullptr, 0}};
    OptionTable fromGetopt(raw);
    ASSERT_EQ(fromGetopt.specs.size(), 2u);
    EXPECT_EQ(fromGetopt.specs[0].shortOpt, 'a');
    EXPECT_EQ(fromGetopt.specs[1].help, nullptr);
    Words g({"prog", "--beta", "-a", "1", "out"});
    EXPECT_EQ(parseAll(fromGetopt, g), "#1 a=1 | out");
}

TEST(OptionTable, ParsesRowsHiddenOrNot) {
    opterr = 0;  // keep getopt's own messages out of the test log
    struct Case { std::vector<std::string> words; const char* result; };
    const std::vector<Case> cases = {
        {{"p", "-r", "ref.fa", "--hidden_row", "7", "out"}, "r=ref.fa #1=7 | out"},
        {{"p", "--reference=x", "--flag", "a", "b"}, "r=x #4 | a b"},
        {{"p", "--interval", "5"}, "#2=5 |"},                 // unique prefix
        {{"p", "-mvalue", "-m", "next"}, "m=value m | next"},   // optional: attached only
        {{"p", "--maybe=3"}, "m=3 |"},
        {{"p", "--unknown"}, "? |"},
        {{"p", "-r"}, "? |"},                                  // missing argument
        {{"p", "--h", "1"}, "#1=1 |"},
        {{"p", "out", "-r", "x"}, "r=x | out"},                // words move behind options
    };
    for (const Case& c : cases) {
        OptionTable table;
        table.addTable(kRows);
        // Each case gets fresh words because parsing reorders argv. optind is not reset here, so
        // parse itself has to start a new list at its first word.
        Words w(c.words);
        EXPECT_EQ(parseAll(table, w), c.result) << c.words[1];
    }
    // A table without short letters: everything is long-only.
    OptionTable longOnly;
    longOnly.add({"alpha", 1, 0, "A"});
    longOnly.add({"alps", 0, 0, "B"});
    Words w({"p", "--alps", "--alpha", "v", "--al"});
    EXPECT_EQ(parseAll(longOnly, w), "#1 #0=v ? |");  // "--al" is ambiguous
    EXPECT_EQ(longOnly.shortString, "");
    opterr = 1;
}

// The driver parses its words, then every algo its own with another table.
TEST(OptionTable, SecondWordListStartsAfresh) {
    opterr = 0;
    const OptionSpec driverRows[] = {{"thread_count", 1, 't', "Threads"}, {"zeta", 0, 'z', "Z"},
                                     {nullptr, 0, 0, nullptr}};
    const OptionSpec algoRows[] = {{"quality", 1, 'q', "Q"}, {"all", 0, 'a', "A"}, {nullptr, 0, 0, nullptr}};
    OptionTable driver, algo;
    driver.addTable(driverRows);
    algo.addTable(algoRows);

    Words d({"driver", "-t", "4", "stray", "--zeta"});
    EXPECT_EQ(parseAll(driver, d), "t=4 z | stray");
    // "-aq" is a cluster: a takes no argument, so q follows in the same word and takes "20" from
    // the next one.
    Words a({"Algo", "-aq", "20", "out.vcf"});
    optind = 1;
    EXPECT_EQ(parseAll(algo, a), "a q=20 | out.vcf");

    // A list abandoned inside a cluster ("-yz": y is unknown) must not leak
    // its remaining letters into the next list; a list started without
    // resetting optind starts at its beginning too.
    Words bad({"driver", "-yz"});
    optind = 1;
    EXPECT_EQ(driver.parse(bad.argc(), bad.argv.data(), nullptr), '?');
    Words next({"Algo", "-q", "5", "o"});
    optind = 1;
    EXPECT_EQ(parseAll(algo, next), "q=5 | o");
    // The same table over a second list.
    Words again({"Algo", "--all", "x"});
    EXPECT_EQ(parseAll(algo, again), "a | x");
    opterr = 1;
}

TEST(OptionTable, HelpColumns) {
    OptionTable table;
    table.addTable(kRows);
    // Help text starts after 24 characters. "--interval_padding" behind its six leading spaces
    // already fills 24, so its text moves to the next line, and a line break inside the text is
    // indented to the same column.
    EXPECT_EQ(helpText(table, nullptr),
              "  -r, --reference       Reference file (FASTA)\n"
              "      --interval_padding\n"
              "                        Amount to pad\n"
              "                        all intervals\n"
              "  -m, --maybe           Optional value\n"
              "      --flag            A flag\n");
    OptionTable one;
    one.add({"abcdefghijklmno", 0, 0, "fits"});  // 23 characters: still on the line
    EXPECT_EQ(helpText(one, "\nOptions:"), "\nOptions:\n      --abcdefghijklmno fits\n");
}

TEST(OptionTable, AlgoHelp) {
    OptionTable table;
    table.addTable(kRows);
    testing::internal::CaptureStderr();
    printAlgoHelp("Usage for %s:\n  driver --algo %s out\n\n", "Probe", &table);
    printAlgoHelp("Usage for %s:\n", "Bare", nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    // The algo name fills both %s of the usage text. Cutting at the first row leaves just the
    // usage and the heading to compare.
    EXPECT_EQ(err.substr(0, err.find("  -r")),
              "Usage for Probe:\n  driver --algo Probe out\n\nOptions for Probe:\n");
    EXPECT_EQ(err.find("hidden_row"), std::string::npos);
    // The last 16 characters are the whole "Bare" usage, so a null table adds no options heading
    // after it.
    EXPECT_EQ(err.substr(err.size() - 16), "Usage for Bare:\n");
}

// One rule for every number in an option value: the whole text, within
// the type; nan and inf only where asked for.
TEST(OptionNumbers, WholeTextWithinTheType) {
    // The limits are tried one step apart: 2147483647 fits an int and 2147483648 does not, while
    // 4294967296 is one past a 32-bit unsigned. Twenty nines exceed int64_t but still make a
    // double, whereas 1e999 is refused because it overflows even that.
    struct Case {
        const char* text;
        bool asInt, asUnsigned, asInt64, asDouble;
    } cases[] = {
        {"0", true, true, true, true},
        {"42", true, true, true, true},
        {"+7", true, true, true, true},
        {"-3", true, false, true, true},
        {"2147483647", true, true, true, true},
        {"2147483648", false, true, true, true},
        {"-2147483648", true, false, true, true},
        {"4294967296", false, false, true, true},
        {"99999999999999999999", false, false, false, true},
        {"2x", false, false, false, false},
        {"abc", false, false, false, false},
        {"", false, false, false, false},
        {" 5", false, false, false, false},
        {"5 ", false, false, false, false},
        {"0x10", false, false, false, false},
        {"1.5", false, false, false, true},
        {"1e3", false, false, false, true},
        {"-.5", false, false, false, true},
        {"1e999", false, false, false, false},
        {"nan", false, false, false, false},
        {"inf", false, false, false, false},
    };
    for (const Case& c : cases) {
        int i = 0;
        unsigned u = 0;
        int64_t l = 0;
        double d = 0;
        EXPECT_EQ(parseNumber(c.text, i), c.asInt) << c.text;
        EXPECT_EQ(parseNumber(c.text, u), c.asUnsigned) << c.text;
        EXPECT_EQ(parseNumber(c.text, l), c.asInt64) << c.text;
        EXPECT_EQ(parseNumber(c.text, d), c.asDouble) << c.text;
    }
    double d = 0;
    EXPECT_TRUE(parseNumber("nan", d, true));
    EXPECT_TRUE(parseNumber("-inf", d, true));
    EXPECT_EQ(d, -HUGE_VAL);
    int8_t small = 0;
    EXPECT_FALSE(parseNumber("128", small));
    float f = 0;
    // 1e39 would fit a double but lies above the largest float, about 3.4e38, so the limit is that
    // of the target type.
    EXPECT_FALSE(parseNumber("1e39", f));
    EXPECT_EQ(parseOptionNumber<int>("-12", "x"), -12);
    EXPECT_EQ(parseOptionNumber<double>("0.25", "x"), 0.25);
}

TEST(OptionNumbers, RefusalsNameTheOptionAndTheValue) {
    // Returns an empty string when nothing is thrown, so a value wrongly accepted fails the
    // comparison with the expected message.
    auto message = [](auto parse) -> std::string {
        try {
            parse();
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return "";
    };
    EXPECT_EQ(message([] { parseOptionNumber<int>("2x", "thread_count"); }), "Invalid thread_count 2x");
    EXPECT_EQ(message([] { parseOptionNumber<uint32_t>("-1", "min_map_qual", "Genotyper"); }),
              "Genotyper: Invalid min_map_qual -1");
    // Through the table, for the row just parsed, long or short.
    OptionTable table;
    table.addTable(kRows);
    Words words({"algo", "--interval_padding", "12", "-r", "x7"});
    int index = -1;
    ASSERT_EQ(table.parse(words.argc(), words.argv.data(), &index), 0);
    // number works on the option from the latest parse call, so it has to be read before parsing
    // goes on. The message uses the long name even when the option was given as -r.
    EXPECT_EQ(table.number<int>("Algo"), 12);
    ASSERT_EQ(table.parse(words.argc(), words.argv.data(), &index), 'r');
    EXPECT_EQ(message([&] { table.number<int>("Algo"); }), "Algo: Invalid reference x7");
}

// Fractions lie in [0, 1], counts are not negative; both ends are taken and
// a value outside gets the message of a value that is not a number.
TEST(OptionNumbers, FractionsAndCountsWithinTheirMeaning) {
    // The limits have no slack: -1e-9 and 1.0001 are refused as fractions. "-0" equals zero and
    // passes both rules.
    struct Case {
        const char* text;
        bool fraction, count;
    } cases[] = {
        {"0", true, true},       {"1", true, true},       {"-0", true, true},     {"0.5", true, false},
        {"1e-9", true, false},   {"2", false, true},      {"1.0001", false, false}, {"-1", false, false},
        {"-1e-9", false, false}, {"nan", false, false},   {"inf", false, false},  {"x", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.fraction) EXPECT_EQ(parseOptionFraction<double>(c.text, "f", "A"), atof(c.text));
        else EXPECT_THROW(parseOptionFraction<double>(c.text, "f", "A"), std::invalid_argument);
        if (c.count) EXPECT_EQ(parseOptionCount<int>(c.text, "n", "A"), atoi(c.text));
        else EXPECT_THROW(parseOptionCount<int>(c.text, "n", "A"), std::invalid_argument);
    }
    try {
        parseOptionCount<long>("-3", "MinSVSize", "TNscope");
        ADD_FAILURE() << "taken";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "TNscope: Invalid MinSVSize -3");
    }
    OptionTable table;
    table.addTable(kRows);
    Words words({"algo", "--interval_padding", "-2"});
    int index = -1;
    ASSERT_EQ(table.parse(words.argc(), words.argv.data(), &index), 0);
    EXPECT_THROW(table.count<int>("Algo"), std::invalid_argument);
    // The same text is still accepted by number, so the sign rule belongs to count alone, and a
    // refusal leaves the parsed value readable.
    EXPECT_EQ(table.number<int>("Algo"), -2);
}
