/*
 * Holds a VCF header in memory and converts it from and to text. parse reads lines from a stream
 * and hands them to parseLine, which sorts them into definitions by type, plain meta lines and
 * sample names; the add, remove and merge methods edit these, and toText writes them back out.
 * Definition ids are looked up through idIndex_, a map per type from id to position that is
 * rebuilt when it no longer matches its list. Code that moves or erases definitions without
 * changing the list's address and size has to drop that index itself.
 */
#include "readdata/vcfheader.h"

#include <algorithm>
#include <cstdarg>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "readdata/iohandle.h"

namespace {

struct StandardDefinition {
    const char* id;
    const char* number;
    const char* type;
    const char* description;
};

// The descriptions carry their own double quotes because addDefinition copies values as they are
// and toText adds none.
const StandardDefinition kStandardFormat[] = {
    {"AD", ".", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {"DP", "1", "Integer", "\"Read depth\""},
    {"GQ", "1", "Integer", "\"Genotype quality\""},
    {"GT", "1", "String", "\"Genotype\""},
    {"PL", "G", "Integer", "\"The phred-scaled genotype likelihoods rounded to the closest integer\""},
};

// The '=' must follow the key directly, so "DP" matches "DP=3" but not "DPX=3". The size test
// comes first and keeps line[n] inside the string.
bool startsWithKey(const std::string& line, const char* key) {
    size_t n = strlen(key);
    return line.size() > n && line.compare(0, n, key) == 0 && line[n] == '=';
}

const char kColumnLine[] = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";

}  // namespace

void VcfHeader::addMeta(const char* key, const char* value) {
    std::string line(key);
    line += '=';
    line += value;
    meta.push_back(std::move(line));
}

void VcfHeader::addSample(const char* name) { samples.emplace_back(name); }

// The type name includes the algo, so adding the same algo again replaces the fields of its
// earlier entry, while another algo gets a line of its own.
void VcfHeader::addCommandLine(const std::string& algo, const std::string& runCommandLine, int argc,
                               char** argv) {
    std::string text = runCommandLine + " --algo";
    for (int i = 0; i < argc; i++) {
        text += ' ';
        text += argv[i];
    }
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        // A raw line break would split the header line in two, so it becomes a backslash and a
        // letter; quotes and backslashes get a backslash in front to keep the value one quoted
        // string.
        if (c == '\n' || c == '\r') {
            quoted += c == '\n' ? "\\n" : "\\r";
            continue;
        }
        quoted += c;
    }
    quoted += '"';
    char date[64] = "";
    time_t now = time(nullptr);
    struct tm utc;
    // The quotes are part of the format. If the time can't be converted, date stays empty and the
    // field is written as "Date=".
    if (gmtime_r(&now, &utc)) strftime(date, sizeof date, "\"%FT%TZ\"", &utc);
    addDefinition(("BrevantoCommandLine." + algo).c_str(), algo.c_str(), "Version", "\"brevanto-genomics-201611\"",
                  "Date", date, "CommandLine", quoted.c_str(), (const char*)nullptr);
}

// Returns the position of the first definition with this id, or list.size() when there is none.
// emplace keeps the entry already present, so of duplicate ids the earliest wins.
size_t VcfHeader::findId(const std::string& type, std::vector<Definition>& list, const std::string& id) {
    IdIndex& index = idIndex_[type];
    // A changed address or size shows that the list was edited elsewhere, as parseLine does when
    // it appends without noteAppended.
    if (index.data != list.data() || index.size != list.size()) {
        index.first.clear();
        for (size_t i = 0; i < list.size(); i++) index.first.emplace(list[i].id, i);
        index.data = list.data();
        index.size = list.size();
    }
    auto it = index.first.find(id);
    return it == index.first.end() ? list.size() : it->second;
}

// Call this right after appending one definition. It extends the index in place, which saves
// findId a full rebuild for each addition.
void VcfHeader::noteAppended(const std::string& type, std::vector<Definition>& list) {
    IdIndex& index = idIndex_[type];
    // Only an index that followed the list up to this definition is kept.
    if (index.size + 1 != list.size()) {
        // A list that holds a definition has a non-null address, so the next findId sees a
        // mismatch and rebuilds.
        index.data = nullptr;
        return;
    }
    index.first.emplace(list.back().id, list.size() - 1);
    index.data = list.data();
    index.size = list.size();
}

// The arguments after id are key and value pairs of C strings, ended by a null key. That end must
// be passed as (const char*)nullptr, since variadic arguments are not converted to the type va_arg
// reads. An id already present keeps its place in the list and gets new fields.
void VcfHeader::addDefinition(const char* type, const char* id, ...) {
    std::vector<Definition>& list = definitions[type];
    Definition* d = nullptr;
    const size_t at = findId(type, list, id);
    if (at < list.size()) {
        d = &list[at];
        d->fields.clear();
    } else {
        list.emplace_back();
        list.back().id = id;
        noteAppended(type, list);
        d = &list.back();
    }
    d->id = id;
    va_list args;
    va_start(args, id);
    for (;;) {
        const char* key = va_arg(args, const char*);
        if (!key) break;
        const char* value = va_arg(args, const char*);
        d->fields.push_back(std::string(key) + "=" + (value ? value : ""));
    }
    va_end(args);
}

void VcfHeader::addInfo(const char* id, const char* number, const char* type, const char* description) {
    addDefinition("INFO", id, "Number", number, "Type", type, "Description", description, (const char*)nullptr);
}

void VcfHeader::addFormat(const char* id, const char* number, const char* type, const char* description) {
    addDefinition("FORMAT", id, "Number", number, "Type", type, "Description", description, (const char*)nullptr);
}

void VcfHeader::addStandardFormat(const char* id) {
    for (const StandardDefinition& s : kStandardFormat) {
        if (strcmp(s.id, id) == 0) {
            addFormat(s.id, s.number, s.type, s.description);
            return;
        }
    }
}

void VcfHeader::addStandardInfo(const char*) {}

void VcfHeader::removeMeta(const char* key) {
    meta.erase(std::remove_if(meta.begin(), meta.end(), [&](const std::string& m) { return startsWithKey(m, key); }),
               meta.end());
}

void VcfHeader::removeDefinition(const char* type, const char* id) {
    auto it = definitions.find(type);
    if (it == definitions.end()) return;
    // Erasing and then appending could bring the list back to the same address and size, which
    // findId would take for an unchanged list.
    idIndex_.erase(it->first);
    if (id) {
        auto& list = it->second;
        list.erase(std::remove_if(list.begin(), list.end(), [&](const Definition& d) { return d.id == id; }),
                   list.end());
    } else {
        it->second.clear();
    }
    if (it->second.empty()) definitions.erase(it);
}

// pos is the caller's cursor: start at 0 and pass it back to get the next match. With a key the
// result is the text after '='; with a null key it is the whole entry. The pointer refers to the
// stored string, so it lasts only until meta changes.
const char* VcfHeader::findMeta(const char* key, size_t& pos) const {
    if (!key) return pos < meta.size() ? meta[pos++].c_str() : nullptr;
    while (pos < meta.size()) {
        const std::string& m = meta[pos++];
        if (startsWithKey(m, key)) return m.c_str() + strlen(key) + 1;
    }
    return nullptr;
}

const VcfHeader::Definition* VcfHeader::findDefinition(const char* type, const char* id, size_t& pos) const {
    auto it = definitions.find(type);
    if (it == definitions.end()) return nullptr;
    const auto& list = it->second;
    if (!id) return pos < list.size() ? &list[pos++] : nullptr;
    while (pos < list.size()) {
        const Definition& d = list[pos++];
        if (d.id == id) return &d;
    }
    return nullptr;
}

// The results point into the definition's fields and last as long as those do. An attribute the
// definition lacks stays null although the return is true, and a description keeps its quotes.
static bool getDefinition(const VcfHeader& h, const char* type, const char* id, const char*& number,
                          const char*& vtype, const char*& description) {
    number = vtype = description = nullptr;
    size_t pos = 0;
    const VcfHeader::Definition* d = h.findDefinition(type, id, pos);
    if (!d) return false;
    for (const std::string& f : d->fields) {
        if (!number && startsWithKey(f, "Number")) number = f.c_str() + 7;
        else if (!vtype && startsWithKey(f, "Type")) vtype = f.c_str() + 5;
        else if (!description && startsWithKey(f, "Description")) description = f.c_str() + 12;
    }
    return true;
}

bool VcfHeader::getInfoDefinition(const char* id, const char*& number, const char*& type,
                                  const char*& description) const {
    return getDefinition(*this, "INFO", id, number, type, description);
}

bool VcfHeader::getFormatDefinition(const char* id, const char*& number, const char*& type,
                                    const char*& description) const {
    return getDefinition(*this, "FORMAT", id, number, type, description);
}

VcfHeader::ContigGroups VcfHeader::getContigs() const {
    ContigGroups groups;
    auto it = definitions.find("contig");
    if (it == definitions.end()) return groups;
    // Declared outside the loop, so a contig without an assembly field joins the group of the
    // contig before it.
    std::string assembly;
    for (const Definition& d : it->second) {
        Contig c;
        c.name = d.id.c_str();
        // The largest 32-bit value stands for a contig whose definition gives no length.
        c.length = 0xffffffffu;
        for (const std::string& f : d.fields) {
            if (startsWithKey(f, "length")) c.length = (uint32_t)strtol(f.c_str() + 7, nullptr, 10);
            else if (startsWithKey(f, "assembly")) assembly = f.substr(9);
        }
        groups[assembly].push_back(c);
    }
    return groups;
}

void VcfHeader::parseLine(std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\t' || line.back() == '\n')) line.pop_back();
    if (line.compare(0, 2, "##") == 0) {
        size_t eq = line.find('=');
        if (eq != std::string::npos && eq + 1 < line.size() && line[eq + 1] == '<' && line.back() == '>') {
            // The type is the text between "##" and '=', so "##INFO=<...>" goes to the list
            // "INFO".
            std::vector<Definition>& list = definitions[line.substr(2, eq - 2)];
            list.emplace_back();
            Definition& d = list.back();
            size_t from = eq + 2, stop = line.size() - 1;
            // A piece that starts inside a quoted value (a Description that
            // holds ",ID=...") is text of that value, not the line's id.
            bool quoted = false;
            // Splits at every comma, even inside quotes; toText joins the pieces with commas
            // again, so the value comes back whole. For <ID=DP,Description="a,ID=b"> the pieces
            // are ID=DP, Description="a and ID=b"; the last one starts inside quotes and stays a
            // field, so the id remains DP.
            while (from < stop) {
                size_t comma = line.find(',', from);
                if (comma == std::string::npos || comma > stop) comma = stop;
                if (!quoted && line.compare(from, 3, "ID=") == 0 && comma - from >= 3)
                    d.id = line.substr(from + 3, comma - from - 3);
                else
                    d.fields.push_back(line.substr(from, comma - from));
                for (size_t i = from; i < comma; i++) {
                    // Skips the character after a backslash, so an escaped quote doesn't end the
                    // value.
                    if (line[i] == '\\' && quoted) i++;
                    else if (line[i] == '"') quoted = !quoted;
                }
                from = comma + 1;
            }
        } else if (eq != std::string::npos && line.compare(2, eq - 2, "fileformat") == 0 && eq == 12) {
            // The writer writes its own.
        } else {
            meta.push_back(line.substr(2));
        }
        return;
    }
    const size_t fixed = sizeof kColumnLine - 1;
    // The first compare proves the line is at least fixed long, without which the second could
    // throw. Names start after the tab that follows FORMAT; a column line without samples adds
    // nothing.
    if (line.compare(0, fixed, kColumnLine) == 0 && line.compare(fixed, 8, "\tFORMAT\t") == 0) {
        size_t from = fixed + 8;
        while (from <= line.size()) {
            size_t tab = line.find('\t', from);
            if (tab == std::string::npos) tab = line.size();
            samples.push_back(line.substr(from, tab - from));
            from = tab + 1;
        }
    }
}

void VcfHeader::parse(IOHandle* in) {
    // Lines of any length: wide multi-sample column lines run to megabytes.
    char piece[4096];
    std::string line;
    for (;;) {
        ssize_t n = in->read_until_across(piece, sizeof piece - 1, '\n');
        if (n <= 0) break;
        // The first line without '#' ends the header, but its first piece has already been taken
        // from the stream, so a caller that wants the records must reposition.
        if (piece[0] != '#') break;
        // Uses the byte count, not the terminator, so that a NUL inside the line is kept and found
        // below.
        line.assign(piece, n);
        while (line.back() != '\n') {
            n = in->read_until_across(piece, sizeof piece - 1, '\n');
            if (n <= 0) break;
            line.append(piece, n);
        }
        // No VCF reader takes a header with a NUL byte; copied through, it
        // would make an output nothing reads either.
        if (line.find('\0') != std::string::npos)
            throw std::runtime_error("Invalid VCF header: a header line holds a NUL byte");
        parseLine(std::move(line));
        line.clear();
        if (n <= 0) break;
    }
}

// Not const, because it sorts INFO and FORMAT by id in the stored lists. Other types, contigs
// among them, keep their order.
std::string VcfHeader::toText() {
    std::string out = "##fileformat=VCFv4.2\n";
    for (auto& type : definitions) {
        if (type.first == "INFO" || type.first == "FORMAT") {
            idIndex_.erase(type.first);  // the sort moves definitions in place
            std::stable_sort(type.second.begin(), type.second.end(),
                             [](const Definition& a, const Definition& b) { return a.id < b.id; });
        }
        for (const Definition& d : type.second) {
            out += "##";
            out += type.first;
            out += "=<ID=";
            out += d.id;
            for (const std::string& f : d.fields) {
                out += ',';
                out += f;
            }
            out += ">\n";
        }
    }
    for (const std::string& m : meta) {
        out += "##";
        out += m;
        out += '\n';
    }
    out += kColumnLine;
    if (!samples.empty()) {
        out += "\tFORMAT";
        for (const std::string& s : samples) {
            out += '\t';
            out += s;
        }
    }
    out += '\n';
    return out;
}

ssize_t VcfHeader::write(IOHandle* out) {
    std::string text = toText();
    return out->write(text.data(), text.size());
}

// sampleIndex[i] becomes the position here of the other header's sample i, or -1 if the name was
// taken and uniquify is off. With A here and A, B there, uniquify gives A, A:1, B and indexes 1,
// 2; without it the result is A, B and -1, 1.
bool VcfHeader::merge(const VcfHeader& other, std::vector<int>& sampleIndex, bool uniquify) {
    sampleIndex.assign(other.samples.size(), -1);
    for (size_t i = 0; i < other.samples.size(); ++i) {
        const std::string& name = other.samples[i];
        if (std::find(samples.begin(), samples.end(), name) == samples.end()) {
            samples.push_back(name);
            sampleIndex[i] = (int)samples.size() - 1;
        } else if (uniquify) {
            for (int n = 1;; ++n) {
                std::string alt = name + ":" + std::to_string(n);
                if (std::find(samples.begin(), samples.end(), alt) == samples.end()) {
                    samples.push_back(alt);
                    sampleIndex[i] = (int)samples.size() - 1;
                    break;
                }
            }
        }
    }
    for (const std::string& m : other.meta) {
        if (std::find(meta.begin(), meta.end(), m) == meta.end()) meta.push_back(m);
    }
    for (const auto& type : other.definitions) {
        for (const Definition& d : type.second) {
            auto mine = definitions.find(type.first);
            // A definition already here wins by id alone; differing fields are not compared.
            if (mine != definitions.end() && findId(type.first, mine->second, d.id) < mine->second.size()) continue;
            // A contig this header lacks makes the headers incompatible. Samples and meta lines
            // have been merged by then, so a false return leaves this header changed.
            if (type.first == "contig") return false;
            std::vector<Definition>& list = definitions[type.first];
            list.push_back(d);
            noteAppended(type.first, list);
        }
    }
    return true;
}

// These characters delimit a definition line: parseLine splits at commas and looks for the angle
// brackets around the list.
bool isDefinableVcfName(std::string_view name) { return name.find_first_of(",<>") == std::string_view::npos; }

bool isVcfFormatKey(std::string_view key) {
    // The cast matters because isalpha is undefined for negative char values.
    bool valid = !key.empty() && (std::isalpha(uint8_t(key[0])) || key[0] == '_');
    for (char c : key) valid = valid && (std::isalnum(uint8_t(c)) || c == '_' || c == '.');
    return valid;
}

bool isVcfFile(const char* path) {
    IOHandle* h = openIOHandle(path, "r");
    if (!h) return false;
    char buf[12];
    ssize_t n = h->read_across(buf, sizeof buf);
    delete h;
    // A file shorter than 12 bytes fails on the count before its buffer is compared.
    return n == 12 && memcmp(buf, "##fileformat", 12) == 0;
}
