// The header of a VCF or gVCF file: free meta lines, structured definition
// lines (INFO, FORMAT, FILTER, ALT, contig, ...) and the sample names.
#pragma once
#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "driver/types.h"

class IOHandle;
class FastaReader;

class VcfHeader {
public:
    struct Definition {
        std::string id;
        // Every other field as its key=value text; values keep their quotes.
        std::vector<std::string> fields;
    };
    // Contigs by assembly name; the names point at the definitions' ids.
    typedef std::map<std::string, std::vector<Contig>> ContigGroups;

    void addMeta(const char* key, const char* value);
    void addSample(const char* name);
    // Pairs of key, value after id, ended by a null key.
    void addDefinition(const char* type, const char* id, ...);
    // The "BrevantoCommandLine.<algo>" definition of an algo's output: its
    // version, the date, and the run's command line followed by " --algo" and
    // the algo group's words, quoted so that outside text (a path) cannot end
    // the line (a quote or backslash escaped, a line break written as \n).
    void addCommandLine(const std::string& algo, const std::string& runCommandLine, int argc, char** argv);
    void addInfo(const char* id, const char* number, const char* type, const char* description);
    void addFormat(const char* id, const char* number, const char* type, const char* description);
    void addStandardFormat(const char* id);
    void addStandardInfo(const char* id);

    void removeMeta(const char* key);
    void removeDefinition(const char* type, const char* id);
    void removeInfo(const char* id) { removeDefinition("INFO", id); }
    void removeFormat(const char* id) { removeDefinition("FORMAT", id); }

    // pos is a cursor: start at 0 and pass it again for the next match.
    const char* findMeta(const char* key, size_t& pos) const;
    const Definition* findDefinition(const char* type, const char* id, size_t& pos) const;
    bool getInfoDefinition(const char* id, const char*& number, const char*& type, const char*& description) const;
    bool getFormatDefinition(const char* id, const char*& number, const char*& type,
                             const char*& description) const;
    ContigGroups getContigs() const;

    // Adds the header lines read from the stream's position; the first line
    // that does not begin with '#' is consumed too.
    void parse(IOHandle* in);
    // Adds one header line (without its newline).
    void parseLine(std::string line);
    // Writes the whole header (sorting INFO and FORMAT definitions by id);
    // returns the result of the stream's write.
    ssize_t write(IOHandle* out);
    std::string toText();
    bool merge(const VcfHeader& other, std::vector<int>& sampleIndex, bool uniquify);

    std::vector<std::string> meta;
    std::vector<std::string> samples;
    std::map<std::string, std::vector<Definition>> definitions;

private:
    // Where each id of a definition list first occurs, so that adding the
    // definitions of a reference of many contigs stays linear. An index
    // follows the list it was built from (its storage and length); any
    // other change of the list makes the next lookup rebuild it.
    struct IdIndex {
        const Definition* data = nullptr;
        size_t size = 0;
        std::unordered_map<std::string, size_t> first;
    };
    // The position of the first definition of list (the list of type) with
    // this id, or list.size() when there is none.
    size_t findId(const std::string& type, std::vector<Definition>& list, const std::string& id);
    // Records the definition just appended to list.
    void noteAppended(const std::string& type, std::vector<Definition>& list);
    std::map<std::string, IdIndex> idIndex_;
};

bool isVcfFile(const char* path);
// False for a FILTER name or INFO key that no header line can define (one
// holding ',', '<' or '>'): readers refuse a record that uses it.
bool isDefinableVcfName(std::string_view name);
// True for a FORMAT key readers take: a letter or '_', then letters, digits,
// '_' and '.'.
bool isVcfFormatKey(std::string_view key);
// 1 when the variant file names the reference's contigs with their lengths
// (or reference is null), else 0.
int checkVcfContigs(FastaReader* reference, const char* path, bool strict);
