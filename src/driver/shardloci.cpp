/*
 * Turns the stretches of the genome a shard covers into text and back, and checks that several
 * files do not cover the same stretch. Spans are held with a 0-based begin and an exclusive end,
 * while the text is 1-based and inclusive; reads without coordinates are a bare name with no
 * range. orderedShardSpans brings interval lists into a sorted, merged form, and ShardSpanCheck
 * remembers the files and spans added so far to compare each new one with them.
 */
#include "driver/shardloci.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace {

bool isNoCoor(const std::string& contig) { return contig == kNoCoorName; }

std::string spanText(const ShardSpan& span) {
    if (isNoCoor(span.contig)) return span.contig;
    // Begin 0 and end 100 print as 1-100. The begin is widened first so that adding 1 cannot wrap.
    return span.contig + ":" + std::to_string(uint64_t(span.begin) + 1) + "-" + std::to_string(span.end);
}

// The whole text must be digits that fit 64 bits: signs, spaces, trailing characters and overflow
// all fail.
bool parseNumber(std::string_view text, uint64_t& value) {
    if (text.empty()) return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string shardSpansText(const std::vector<ShardSpan>& spans) {
    std::string text;
    for (const ShardSpan& span : spans) {
        if (!text.empty()) text += ',';
        text += spanText(span);
    }
    return text;
}

// Empty text is a valid empty list, but a trailing comma leaves an empty last piece, which is
// refused. On false, spans still holds the pieces read before the bad one.
bool parseShardSpans(std::string_view text, std::vector<ShardSpan>& spans) {
    spans.clear();
    for (bool more = !text.empty(); more;) {
        const size_t comma = text.find(',');
        std::string_view piece = text.substr(0, comma);
        more = comma != std::string_view::npos;
        if (more) text.remove_prefix(comma + 1);
        ShardSpan span;
        if (piece == kNoCoorName) {
            span.contig = kNoCoorName;
            spans.push_back(span);
            continue;
        }
        // Contig names may hold ':' and '-', the range never does.
        const size_t colon = piece.rfind(':');
        if (colon == std::string_view::npos || colon == 0) return false;
        const std::string_view range = piece.substr(colon + 1);
        const size_t dash = range.find('-');
        uint64_t first = 0, last = 0;
        // Requiring first to be at least 1 keeps first - 1 from wrapping. For "a:b:5-9" the contig
        // is "a:b", with begin 4 and end 9.
        if (dash == std::string_view::npos || !parseNumber(range.substr(0, dash), first) ||
            !parseNumber(range.substr(dash + 1), last) || first < 1 || last < first || last > kWholeContigEnd)
            return false;
        span.contig = std::string(piece.substr(0, colon));
        span.begin = uint32_t(first - 1);
        span.end = uint32_t(last);
        spans.push_back(span);
    }
    return true;
}

std::vector<ShardSpan> orderedShardSpans(const ContigIntervalMap& loci, const std::vector<Contig>& contigs) {
    std::vector<ShardSpan> spans;
    // The contig list sets the order of the result; loci on a contig not in it are left out.
    for (const Contig& contig : contigs) {
        auto it = loci.find(contig.name);
        if (it == loci.end() || isNoCoor(it->first)) continue;
        std::vector<Interval> pieces = it->second;
        std::sort(pieces.begin(), pieces.end(), [](const Interval& a, const Interval& b) { return a.begin < b.begin; });
        for (const Interval& piece : pieces) {
            // Cut to the contig: with length 1000, a piece 900-5000 becomes 900-1000, and one
            // starting at 1000 is empty and skipped.
            const uint32_t begin = std::min(piece.begin, contig.length), end = std::min(piece.end, contig.length);
            if (begin >= end) continue;
            // Sorting by begin means only the last span can meet this piece. Touching pieces join
            // too, so 0-100 and 100-200 become 0-200; the max keeps the longer end when one piece
            // lies inside another.
            if (!spans.empty() && spans.back().contig == it->first && begin <= spans.back().end)
                spans.back().end = std::max(spans.back().end, end);
            else
                spans.push_back({it->first, begin, end});
        }
    }
    if (loci.count(kNoCoorName)) spans.push_back({kNoCoorName, 0, 0});
    return spans;
}

void ShardSpanCheck::add(const std::string& file, const std::vector<ShardSpan>& spans) {
    Seen seen{file};
    struct stat st;
    // A file that cannot be examined is compared by name alone.
    if (stat(file.c_str(), &st) == 0) {
        seen.device = uint64_t(st.st_dev);
        seen.inode = uint64_t(st.st_ino);
        seen.identified = true;
    }
    for (const Seen& earlier : files)
        if (earlier.file == file || (seen.identified && earlier.identified && earlier.device == seen.device &&
                                     earlier.inode == seen.inode))
            throw std::invalid_argument(prefix + noun + " " + file + " is given twice" +
                                        (earlier.file == file ? std::string() : " (also as " + earlier.file + ")"));
    const size_t index = files.size();
    files.push_back(seen);
    for (const ShardSpan& span : spans) {
        // Reads without coordinates are one stretch.
        const uint32_t begin = span.begin, end = isNoCoor(span.contig) ? 1 : span.end;
        auto& spansOf = covered[span.contig];
        // Spans kept never overlap each other, so of those starting before
        // end only the last can reach into [begin, end).
        auto next = spansOf.lower_bound(end);
        if (next != spansOf.begin()) {
            auto before = std::prev(next);
            // Ends are exclusive: a kept span 0-100 does not clash with a new 100-200, but 0-101
            // does. Spans of the same file are held against each other as well.
            if (before->second.first > begin) {
                const ShardSpan other{span.contig, before->first, before->second.first};
                throw std::invalid_argument(prefix + noun + " " + file + " covers " + spanText(span) + ", which " +
                                            noun + " " + files[before->second.second].file + " covers too (" +
                                            spanText(other) + "): give each stretch once");
            }
        }
        // The start cannot be in the map already for a nonempty span, as the span kept there would
        // have clashed above.
        spansOf.emplace(begin, std::make_pair(end, index));
    }
}
