/*
 * Merges the headers of several alignment inputs into one set of contigs, read groups and samples,
 * and turns such a set back into header text. The merge runs in passes that depend on each other:
 * contigs first, then the per-input number tables, then the text lines, and last the C-string
 * pointers into the finished containers. A run may then renumber the contigs to a reference, which
 * rebuilds the number tables, before records are matched to their read groups. Problems in the
 * inputs are printed where they are found and turned into a single failure at the end, so one run
 * shows them together.
 */
#include "readdata/bamheader.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "readdata/bamhandle.h"

namespace {
typedef std::map<std::string, std::string> TagMap;

// One header line cut into its type and tags. A tag without ':' is a key
// with an empty value; a later tag of the same key replaces an earlier one.
struct HeaderLine {
    // Both views point into the input's header text and last no longer than it does, while the
    // tags are copies. Whoever keeps a line longer must copy it, as merge does.
    std::string_view raw;
    std::string_view type;
    TagMap tags;
};

// Returns false, with out untouched, for a line that does not start with '@' or has no tab. For a
// line of type RG with the fields ID:a and SM:x, type becomes "RG" and tags maps ID to a and SM to
// x.
bool parseHeaderLine(std::string_view line, HeaderLine& out) {
    if (line.empty() || line[0] != '@') return false;
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return false;
    out.raw = line;
    out.type = line.substr(1, tab - 1);
    out.tags.clear();
    size_t at = tab + 1;
    while (true) {
        size_t next = line.find('\t', at);
        // Without a further tab, npos as the length takes the rest of the line. After a trailing
        // tab, at equals the line's size, which substr accepts, and the result is one empty key.
        std::string_view tag = line.substr(at, next == std::string_view::npos ? next : next - at);
        // The first colon alone splits the tag, so a value may hold colons itself: DS:a:b gives
        // the key DS and the value a:b.
        size_t colon = tag.find(':');
        if (colon == std::string_view::npos)
            out.tags[std::string(tag)] = "";
        else
            out.tags[std::string(tag.substr(0, colon))] = std::string(tag.substr(colon + 1));
        if (next == std::string_view::npos) break;
        at = next + 1;
    }
    return true;
}

// Null means the tag is absent; a tag without a value gives an empty string. The pointer belongs
// to the map, so one taken from a HeaderLine is gone once the next line is parsed into it.
const char* tagValue(const TagMap& tags, const char* key) {
    auto it = tags.find(key);
    return it == tags.end() ? nullptr : it->second.c_str();
}

// Everything the inputs said about one read-group ID.
struct ReadGroupDeclaration {
    TagMap tags;  // of the first input that declared it
    std::vector<std::string> paths;
    bool conflicting = false;
};
}  // namespace

// The handles are borrowed and must outlive this object, since readGroupOf and orderContigs take
// paths from them for their messages.
void MergedBamHeader::merge(const std::vector<BAMHandle*>& inputs) {
    bool failed = false;
    handles = inputs;
    size_t n = inputs.size();

    // Contig dictionary, in order of first appearance over the inputs.
    std::vector<const BamHeader*> headers(n, nullptr);
    // An input whose header cannot be had keeps a null entry here. The later passes skip it but
    // leave its slot in place, so that the tables stay indexed by input number.
    for (size_t i = 0; i < n; ++i) {
        BAMHandle* h = inputs[i];
        // A header the handle already holds is used as it is. Success is judged by the pointer
        // afterwards, not by what readHeader returns.
        if (!h->header) {
            try {
                h->readHeader();
            } catch (const std::exception&) {
                // Reported below like any header that cannot be had.
            }
        }
        if (!h->header) {
            fprintf(stderr, "Cannot read header from BAM file %s\n", h->path.c_str());
            failed = true;
            continue;
        }
        const BamHeader* bh = headers[i] = h->header;
        // A name listed twice would map both reference ids to one contig,
        // and the reads of one of them would never be fetched.
        std::unordered_set<std::string_view> named;
        for (int32_t t = 0; t < bh->n_targets; ++t) {
            const char* name = bh->target_name[t];
            if (!named.insert(name).second) {
                fprintf(stderr, "Contig %s occurred more than once in BAM file %s\n", name, h->path.c_str());
                failed = true;
                continue;
            }
            // The proposed number is the size of contigs before the push below, so that index and
            // position agree. Inputs listing chr1, chr2 and then chr2, chr3 give chr1=0, chr2=1,
            // chr3=2: the second chr2 finds its entry and adds nothing.
            auto [it, inserted] = contigIndex.try_emplace(name, int32_t(contigs.size()));
            if (inserted) {
                // The name points at the map's key. Nodes of a std::map do not move, so the
                // pointer survives later insertions, which a pointer into a growing vector of
                // strings would not.
                contigs.push_back(Contig{it->first.c_str(), 0, bh->target_len[t]});
            } else if (contigs[it->second].length != bh->target_len[t]) {
                fprintf(stderr, "Incompatible contig length (%s) among input BAM files\n", name);
                failed = true;
            }
        }
    }

    // Per-input contig tables.
    inputContigNames.assign(n, {});
    for (size_t i = 0; i < n; ++i) {
        const BamHeader* bh = headers[i];
        if (!bh) continue;
        inputContigNames[i].resize(bh->n_targets);
        // The lookup cannot miss, because the first pass entered each name of this header. Storing
        // the map's key rather than the input's own string makes the table independent of the
        // input's header.
        for (int32_t t = 0; t < bh->n_targets; ++t)
            inputContigNames[i][t] = contigIndex.find(bh->target_name[t])->first.c_str();
    }
    // Needs both contigIndex and inputContigNames complete.
    rebuildInputTables();

    // Header text, input by input.
    readGroupIndex.assign(n, {});
    std::map<std::string, ReadGroupDeclaration> declarations;
    HeaderLine line;
    for (size_t i = 0; i < n; ++i) {
        const BamHeader* bh = headers[i];
        if (!bh) continue;
        const char* path = inputs[i]->path.c_str();
        bool noHD = true, noRG = true;
        std::string_view text;
        // The text may be padded with NUL bytes up to l_text, and strnlen stops at the first. A
        // null text leaves the view empty, which ends in the reports of a missing @HD and @RG
        // below.
        if (bh->text) text = std::string_view(bh->text, strnlen(bh->text, bh->l_text));
        size_t at = 0;
        // The last line sets at to size + 1, which ends the loop. Text that ends in a newline
        // yields one more, empty line, which parseHeaderLine rejects.
        while (at <= text.size()) {
            size_t nl = text.find('\n', at);
            std::string_view raw = text.substr(at, nl == std::string_view::npos ? nl : nl - at);
            at = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
            if (!parseHeaderLine(raw, line)) continue;
            const TagMap& tags = line.tags;
            // Comment and program lines are copied verbatim in input order, and repeats between
            // inputs are kept.
            if (line.type == "CO") {
                commentLines.emplace_back(line.raw);
            } else if (line.type == "PG") {
                programLines.emplace_back(line.raw);
            } else if (line.type == "HD") {
                noHD = false;
                // A missing SO fails just like another sort order.
                const char* so = tagValue(tags, "SO");
                if (!so || strcmp(so, "coordinate") != 0) {
                    fprintf(stderr, "BAM file %s is not sorted by coordinate\n", path);
                    failed = true;
                }
            } else if (line.type == "SQ") {
                // Contig names and lengths were already taken from the target arrays, so these
                // lines serve for the checksum alone, and one without M5 is skipped before its SN
                // is looked at.
                const char* m5 = tagValue(tags, "M5");
                if (!m5) continue;
                const char* sn = tagValue(tags, "SN");
                if (!sn) {
                    fprintf(stderr, "BAM file %s does not have SN at one @SQ line\n", path);
                    failed = true;
                    continue;
                }
                // The first checksum seen for a contig stays, and later inputs are compared with
                // it. An input that gives none is no conflict.
                auto [it, inserted] = contigM5.try_emplace(sn, m5);
                if (!inserted && it->second != m5) {
                    fprintf(stderr,
                            "BAM file %s @SQ SN:%s M5:%s does not match M5:%s from previous "
                            "input files\n",
                            path, sn, m5, it->second.c_str());
                    failed = true;
                }
            } else if (line.type == "RG") {
                // Cleared before the ID is checked, so that a line without ID is not also reported
                // as a missing read group.
                noRG = false;
                const char* id = tagValue(tags, "ID");
                if (!id) {
                    fprintf(stderr, "Readgroup from %s does not have ID", path);
                    failed = true;
                    continue;
                }
                // The ID is mapped to the position the emplace_back below will fill. The map is
                // per input: a repeat within one file is refused, while the same ID in a second
                // file gets a ReadGroup of its own.
                auto [slot, inserted] =
                    readGroupIndex[i].try_emplace(id, int32_t(readGroups.size()));
                if (!inserted) {
                    fprintf(stderr, "Readgroup %s occurred more than once in BAM file %s\n", id,
                            path);
                    failed = true;
                    continue;
                }
                readGroups.emplace_back();
                // This reference holds until the next emplace_back, which may move the whole
                // vector. That is why id, sample and the other texts are set in a later pass.
                ReadGroup& rg = readGroups.back();
                rg.fields = tags;
                rg.index = slot->second;
                if (const char* sm = tagValue(tags, "SM")) {
                    // Samples are shared by name across read groups and inputs: SM values a, b, a
                    // give the sample indexes 0, 1, 0.
                    auto [s, added] = sampleIndex.try_emplace(sm, int32_t(samples.size()));
                    if (added) samples.push_back(s->first.c_str());
                    rg.sampleIndex = s->second;
                } else {
                    fprintf(stderr, "Readgroup %s from BAM file %s has no SM tag\n", id, path);
                    failed = true;
                }
                // Tracks an ID across inputs. The first declaration supplies the line for the
                // merged header, and an identical one from another file adds no second line. Tag
                // maps are compared, not raw text, so a different order of the tags is no
                // conflict.
                auto [d, first] = declarations.try_emplace(id);
                d->second.paths.push_back(path);
                if (first) {
                    d->second.tags = tags;
                    readGroupLines.emplace_back(line.raw);
                } else if (d->second.tags != tags) {
                    d->second.conflicting = true;
                    failed = true;
                }
            }
        }
        if (noHD) {
            fprintf(stderr, "The header line (@HD) is missing in BAM file %s\n", path);
            failed = true;
        }
        if (noRG) {
            fprintf(stderr, "There is no readgroup (@RG) in BAM file %s\n", path);
            failed = true;
        }
    }
    // Printed after the last input has been read, so that the message can name each file that
    // declared the ID.
    for (auto& [id, d] : declarations) {
        if (!d.conflicting) continue;
        std::string paths;
        for (size_t k = 0; k < d.paths.size(); ++k) paths += (k ? ", " : "") + d.paths[k];
        fprintf(stderr,
                "Readgroup %s with different attributes is present in multiple bam files:  %s.\n",
                id.c_str(), paths.c_str());
    }

    // Texts the records point to; set once the containers stop growing.
    inputReadGroups.assign(n, {});
    for (size_t i = 0; i < n; ++i) {
        // A position belongs to exactly one input's map, so each read group gets its id once, and
        // inputReadGroups lists an input's groups in ID order.
        for (auto& [id, pos] : readGroupIndex[i]) {
            readGroups[pos].id = id.c_str();
            inputReadGroups[i].push_back(&readGroups[pos]);
        }
    }
    for (ReadGroup& rg : readGroups) {
        if (rg.sampleIndex >= 0) rg.sample = samples[rg.sampleIndex];
        // These point into the group's own fields and stay null when the tag is absent.
        rg.platform = tagValue(rg.fields, "PL");
        rg.center = tagValue(rg.fields, "CN");
        rg.library = tagValue(rg.fields, "LB");
    }
    if (failed) throw std::runtime_error("Invalid input BAM files");
}

// Builds two opposite tables from the names. With chr1, chr2, chr3 merged and an input holding
// chr2 and chr3, inputTids is {-1, 0, 1} and mergedTids is {1, 2}; -1 marks a contig the input
// lacks. Since it starts from names, it can run again whenever contigIndex is renumbered.
void MergedBamHeader::rebuildInputTables() {
    size_t n = inputContigNames.size();
    inputTids.assign(n, std::vector<int32_t>(contigs.size(), -1));
    mergedTids.assign(n, {});
    for (size_t i = 0; i < n; ++i) {
        mergedTids[i].resize(inputContigNames[i].size());
        for (size_t t = 0; t < inputContigNames[i].size(); ++t) {
            int32_t m = contigIndex.find(inputContigNames[i][t])->second;
            inputTids[i][m] = int32_t(t);
            mergedTids[i][t] = m;
        }
    }
}

const ReadGroup* MergedBamHeader::readGroupOf(const BamRecord* record, int input) const {
    return readGroupOf(record, input, bam_aux_find(record, "RG"));
}

// A null type means the record has no RG field and throws. A field for which bam_aux_string gives
// null is matched as an empty name instead. The result points into readGroups and belongs to this
// header.
const ReadGroup* MergedBamHeader::readGroupOf(const BamRecord* record, int input, const uint8_t* type) const {
    // The read name lies at the start of the record's data; it is used for the messages alone.
    const char* name = reinterpret_cast<const char*>(record->data);
    const char* value = type ? bam_aux_string(type) : nullptr;
    if (!type) {
        throw std::runtime_error(std::string("Read (") + name + " from " + handles[input]->path +
                                 ") has no readgroup");
    }
    if (!value) value = "";
    const ReadGroup* group = nullptr;
    const std::vector<const ReadGroup*>& declared = inputReadGroups[input];
    if (declared.size() <= 8) {
        // A few names compare faster than a map look-up, on every read.
        for (const ReadGroup* g : declared) {
            if (strcmp(g->id, value) == 0) {
                group = g;
                break;
            }
        }
    } else {
        // The map's transparent comparison (std::less<>) takes a string_view, so no std::string is
        // built for each read.
        auto it = readGroupIndex[input].find(std::string_view(value));
        if (it != readGroupIndex[input].end()) group = &readGroups[it->second];
    }
    if (!group) {
        throw std::runtime_error(std::string("Read (") + name + " from " + handles[input]->path +
                                 ") has a readgroup (" + value + ") not present in the BAM header");
    }
    return group;
}

int MergedBamHeader::checkContigs(std::vector<Contig>& contigs,
                                  const std::vector<Contig>& reference) {
    std::unordered_map<std::string_view, size_t> position;
    position.reserve(reference.size());
    // Should the reference repeat a name, emplace keeps its first position.
    for (size_t k = 0; k < reference.size(); ++k) position.emplace(reference[k].name, k);
    bool failed = false;
    // Each contig's place in the reference, looked up once: drafts have
    // hundreds of thousands of contigs, and a sort asks many times.
    std::vector<std::pair<size_t, Contig>> placed;
    placed.reserve(contigs.size());
    for (const Contig& c : contigs) {
        auto it = position.find(c.name);
        if (it == position.end()) {
            fprintf(stderr, "Contig %s from the bam files is not present in the reference\n",
                    c.name);
            failed = true;
        } else if (reference[it->second].length != c.length) {
            fprintf(stderr, "Contig %s has different size in the bam files than in the reference\n",
                    c.name);
            failed = true;
        }
        if (it != position.end()) placed.emplace_back(it->second, c);
    }
    // Past this point each contig was found, so placed is as long as contigs and the copy back
    // overwrites them all. With the reference a, b, c, the contigs b, a have places 1 and 0 and
    // come out as a, b.
    if (failed) return -1;
    std::stable_sort(placed.begin(), placed.end(),
                     [](const std::pair<size_t, Contig>& a, const std::pair<size_t, Contig>& b) {
                         return a.first < b.first;
                     });
    for (size_t k = 0; k < placed.size(); ++k) contigs[k] = placed[k].second;
    return 0;
}

int MergedBamHeader::orderContigs(const std::vector<Contig>& reference) {
    // On failure contigs is unchanged, so the existing numbers and tables still agree with it.
    if (checkContigs(contigs, reference) < 0) return -1;
    // The map must get its new numbers before the tables are rebuilt, because the rebuild reads
    // them from it.
    for (size_t m = 0; m < contigs.size(); ++m) contigIndex.find(contigs[m].name)->second = int32_t(m);
    rebuildInputTables();
    int result = 0;
    for (size_t i = 0; i < inputContigNames.size(); ++i) {
        int32_t previous = -1;
        for (int32_t m : mergedTids[i]) {
            // Records are sorted by the input's own target order, so merged numbers along it must
            // not fall. {0, 2, 5} passes, gaps being fine; {0, 2, 1} fails at the last step. The
            // loop goes on, so that other inputs are reported too.
            if (m < previous) {
                fprintf(stderr,
                        "Contigs in bam file %s are not in the same order as the reference "
                        "contigs. The input bam file need be sorted in the reference order.\n",
                        handles[i]->path.c_str());
                result = -1;
            }
            previous = m;
        }
    }
    return result;
}

// The arrays, names and text come from calloc, strdup and malloc, so they must be released with
// free, not delete.
BamHeader* MergedBamHeader::toText(const char* hdLine, const std::vector<Contig>& contigs,
                                   const std::map<std::string, std::string>& m5,
                                   const std::vector<std::string>& rgLines,
                                   const std::vector<std::string>& pgLines,
                                   const std::vector<std::string>& coLines) {
    BamHeader* h = bam_header_alloc();
    if (!h) throw std::bad_alloc();
    h->n_targets = int32_t(contigs.size());
    if (!contigs.empty()) {
        h->target_name = static_cast<char**>(calloc(contigs.size(), sizeof(char*)));
        h->target_len = static_cast<uint32_t*>(calloc(contigs.size(), sizeof(uint32_t)));
        for (size_t i = 0; i < contigs.size(); ++i) {
            h->target_name[i] = strdup(contigs[i].name);
            h->target_len[i] = contigs[i].length;
        }
    }
    std::string text = hdLine ? hdLine : "@HD\tVN:1.5\tSO:coordinate";
    text += '\n';
    for (const Contig& c : contigs) {
        text += "@SQ\tSN:";
        text += c.name;
        text += "\tLN:" + std::to_string(c.length);
        // A contig without a known checksum gets no M5 field. One named chr1 of length 1000 gives
        // SN:chr1 and LN:1000.
        auto it = m5.find(c.name);
        if (it != m5.end()) text += "\tM5:" + it->second;
        text += '\n';
    }
    // The lines must come without a newline, as merge stores them, since one is added here.
    for (const auto* lines : {&rgLines, &pgLines, &coLines})
        for (const std::string& l : *lines) text += l + '\n';
    // l_text leaves out the terminating NUL, which is still copied so that the text can be read as
    // a C string.
    h->l_text = uint32_t(text.size());
    h->text = static_cast<char*>(malloc(text.size() + 1));
    memcpy(h->text, text.c_str(), text.size() + 1);
    return h;
}

// Tags keep the order given, repeats included. An empty list gives a line without a tab, which
// parseHeaderLine would not accept.
std::string formatHeaderLine(const char* type,
                             const std::vector<std::pair<std::string, std::string>>& tags) {
    std::string line = std::string("@") + type;
    for (const auto& [key, value] : tags) line += "\t" + key + ":" + value;
    return line;
}
