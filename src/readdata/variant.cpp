#include "readdata/variant.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "driver/sysutil.h"
#include "readdata/iohandle.h"

namespace {

// Symbolic alleles point at their code in this area.
const char kSymbolicCodes[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 0,  0,  0,  0,  0,  0};

const char* symbolicText(int code) {
    switch (code) {
    case 4: return "<*:DEL>";
    case 14: return "<NON_REF>";
    default: return nullptr;
    }
}

// Written for a symbolic allele whose code has no text of its own: a valid
// symbolic ALT rather than a control byte.
const char kUnknownSymbolic[] = "<UNKNOWN>";

const char kStar[] = "*";

}  // namespace

const Allele nonRefAllele = {kSymbolicCodes + 14, 1, 0};
const Allele starAllele = {kStar, 1, 0};
const std::vector<std::string> emptyValues;

bool Allele::operator==(const Allele& o) const {
    return length == o.length && trailingRef == o.trailingRef && (length == 0 || memcmp(bases, o.bases, length) == 0);
}

const char* lookupSymbolicAllele(const char* text, int length) {
    for (int code = 0; code < 32; ++code) {
        const char* t = symbolicText(code);
        if (t && (int)strlen(t) == length && memcmp(t, text, length) == 0) return kSymbolicCodes + code;
    }
    return kSymbolicCodes;
}

const char* symbolicAlleleText(int code) { return code >= 0 && code < 32 ? symbolicText(code) : nullptr; }

bool FormatKeyLess::operator()(const std::string& a, const std::string& b) const {
    const char* x = a == "GT" ? "" : a.c_str();
    const char* y = b == "GT" ? "" : b.c_str();
    // std::string compares bytes as unsigned char, as strcmp does.
    return strcmp(x, y) < 0;
}

void VariantContext::vaddInfo(const char* key, const char* fmt, va_list args) {
    info[key].push_back(vformatString(fmt, args));
}

void VariantContext::addInfo(const char* key, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vaddInfo(key, fmt, args);
    va_end(args);
}

void VariantContext::addInfo(const char* key, int value) { info[key].push_back(std::to_string(value)); }

void VariantContext::addInfo(const char* key, double value) {
    char buf[64];
    int n = snprintf(buf, sizeof buf, "%.2f", value);
    info[key].push_back(n < (int)sizeof buf ? std::string(buf, n) : std::to_string(value));
}

void VariantContext::setInfoFlag(const char* key, bool on) {
    if (on) info[key].clear();
    else info.erase(key);
}

void VariantContext::vaddFormat(const char* sample, const char* key, const char* fmt, va_list args) {
    format[sample][key].push_back(vformatString(fmt, args));
}

void VariantContext::addFormat(const char* sample, const char* key, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vaddFormat(sample, key, fmt, args);
    va_end(args);
}

void VariantContext::addFormat(const char* sample, const char* key, int value) {
    format[sample][key].push_back(std::to_string(value));
}

void VariantContext::addFilter(const char* text) {
    if (filter.empty() || filter == ".") {
        filter = text;
    } else {
        filter += ';';
        filter += text;
    }
}

const VariantContext::Values& VariantContext::getInfo(const char* key) const {
    auto it = info.find(key);
    return it == info.end() ? emptyValues : it->second;
}

const VariantContext::Values& VariantContext::getFormat(const char* sample, const char* key) const {
    auto s = format.find(sample);
    if (s == format.end()) return emptyValues;
    auto k = s->second.find(key);
    return k == s->second.end() ? emptyValues : k->second;
}

void VariantContext::eraseInfo(const char* key) { info.erase(key); }

void VariantContext::eraseFormat(const char* sample, const char* key) {
    auto s = format.find(sample);
    if (s != format.end()) s->second.erase(key);
}

void VariantContext::clear() {
    alts.clear();
    chrom.clear();
    id.clear();
    filter.clear();
    info.clear();
    format.clear();
    pos = 0;
    end = 0;
    qual = NAN;
}

namespace {

void appendValues(std::string& out, const VariantContext::Values& values) {
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        out += values[i];
    }
}

}  // namespace

void VariantContext::toText(std::string& out, const std::vector<std::string>& samples) const {
    out += chrom.empty() ? "." : chrom;
    out += '\t';
    out += std::to_string(pos + 1);
    out += '\t';
    out += id.empty() ? "." : id;
    out += '\t';

    for (int i = 0; i < ref.length; ++i) {
        char c = (char)toupper((unsigned char)ref.bases[i]);
        out += (c == 'A' || c == 'C' || c == 'G' || c == 'T') ? c : 'N';
    }
    out += '\t';

    if (alts.empty()) out += '.';
    for (size_t i = 0; i < alts.size(); ++i) {
        const Allele& a = alts[i];
        if (i) out += ',';
        if (a.isSymbolic()) {
            const char* t = symbolicText((unsigned char)a.bases[0]);
            out += t ? t : kUnknownSymbolic;
        } else {
            out.append(a.bases, a.length);
        }
        if (a.trailingRef > 0 && a.trailingRef < ref.length)
            out.append(ref.bases + ref.length - a.trailingRef, a.trailingRef);
    }
    out += '\t';

    if (std::isnan(qual)) {
        out += '.';
    } else {
        char buf[64];
        int n = snprintf(buf, sizeof buf, "%4.2f", qual);
        out.append(buf, n < (int)sizeof buf ? n : (int)sizeof buf - 1);
    }
    out += '\t';
    out += filter.empty() ? "." : filter;
    out += '\t';

    if (info.empty()) out += '.';
    bool firstKey = true;
    for (const auto& kv : info) {
        if (!firstKey) out += ';';
        firstKey = false;
        out += kv.first;
        if (!kv.second.empty()) {
            out += '=';
            appendValues(out, kv.second);
        }
    }

    if (!samples.empty()) {
        // The FORMAT keys: those of every sample present, GT first. The
        // pointers stay valid while the record is unchanged.
        thread_local std::vector<const std::string*> keys;
        keys.clear();
        for (const auto& smp : format)
            for (const auto& k : smp.second) keys.push_back(&k.first);
        if (format.size() > 1) {
            FormatKeyLess less;
            std::sort(keys.begin(), keys.end(), [&](const std::string* a, const std::string* b) { return less(*a, *b); });
            keys.erase(std::unique(keys.begin(), keys.end(),
                                   [&](const std::string* a, const std::string* b) { return !less(*a, *b) && !less(*b, *a); }),
                       keys.end());
        }
        static const std::string gtKey("GT");
        if (keys.empty()) keys.push_back(&gtKey);
        out += '\t';
        for (size_t i = 0; i < keys.size(); ++i) {
            if (i) out += ':';
            out += *keys[i];
        }
        for (const std::string& name : samples) {
            out += '\t';
            auto s = format.find(name);
            if (s == format.end() || s->second.empty()) {
                out += "./.";
                continue;
            }
            for (size_t i = 0; i < keys.size(); ++i) {
                if (i) out += ':';
                auto k = s->second.find(*keys[i]);
                if (k == s->second.end() || k->second.empty()) out += i == 0 ? "./." : ".";
                else appendValues(out, k->second);
            }
        }
    }
    out += '\n';
}

void VariantContext::write(IOHandle* out, const std::vector<std::string>& samples) const {
    thread_local std::string line;
    line.clear();
    toText(line, samples);
    out->write(line.data(), line.size());
}
