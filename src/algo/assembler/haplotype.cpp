/*
 * Manages haplotype bases that are either owned or borrowed, turns a CIGAR into events against a
 * reference haplotype, and gathers one region's assembly results. Adding a haplotype stores a
 * private copy whose pointer is shared by the ordered set, which finds duplicates by bases, and
 * the list, which keeps the order of arrival. The list is what frees the copies; the set and the
 * reference pointer only refer to them. Events point back at their haplotype, so it must outlive
 * them.
 */
#include "algo/assembler/haplotype.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "driver/logger.h"

namespace {
Logger haplotypeLogger("HCAssembler");
}

std::string GenomeLoc::toString() const {
    if (!contig || !*contig) return "unmapped";
    return std::string(contig) + ":" + std::to_string(begin) + "-" + std::to_string(end);
}

char* copyBases(const char* bases, uint64_t length) {
    char* out = new char[length ? length + 1 : 2];
    if (length) memcpy(out, bases, length);
    out[length] = 0;
    return out;
}

// A borrowed pointer is shared with the copy, so the caller's buffer must outlive both.
Haplotype::Haplotype(const Haplotype& o)
    : bases(o.ownsBases ? copyBases(o.bases, o.length) : o.bases),
      length(o.length),
      location(o.location),
      isRef(o.isRef),
      score(o.score),
      cigar(o.cigar),
      ownsBases(o.ownsBases) {}

Haplotype& Haplotype::operator=(const Haplotype& o) {
    if (this == &o) return *this;
    // Allocated before the old bases are freed: if this throws, the object still holds what it
    // had.
    const char* b = o.ownsBases ? copyBases(o.bases, o.length) : o.bases;
    if (ownsBases) delete[] bases;
    bases = b;
    length = o.length;
    location = o.location;
    isRef = o.isRef;
    score = o.score;
    cigar = o.cigar;
    ownsBases = o.ownsBases;
    return *this;
}

Haplotype::~Haplotype() {
    if (ownsBases) delete[] bases;
}

std::string Haplotype::toString() const {
    return "bases=" + std::string(bases, length) + ",len=" + std::to_string(length) +
           ",GenomeLoc=" + location.toString() + ",isRef=" + (isRef ? "t" : "f") +
           ",score=" + std::to_string(std::llround(score * 1000)) + "*.001,cigar=" + CigarUtils::cigarString(cigar);
}

void Haplotype::computeEvents(const Haplotype& ref, EventMap& out) const {
    // r and h are offsets into the reference and haplotype bases; a haplotype at 110 against a
    // reference at 100 starts with r = 10.
    int r = location.begin - ref.location.begin, h = 0;
    const int base = ref.location.begin;
    auto event = [&](int type, int begin, int end, int offset, int len) {
        out.push_back(HaplotypeEvent{type, GenomeLoc{ref.location.contigIndex, begin, end, ref.location.contig}, this,
                                     offset, len});
    };
    for (size_t i = 0; i < cigar.size(); ++i) {
        const CigarItem& e = cigar[i];
        const int n = e.length;
        if (e.op->isMatch()) {
            for (int j = 0; j < n; ++j)
                if (bases[h + j] != ref.bases[r + j]) event(HaplotypeEvent::SNP, base + r + j, base + r + j + 1, h + j, 1);
            r += n;
            h += n;
        } else if (e.op == CigarOperator::I) {
            // An insertion at either end of the CIGAR has no flanking base on one side and gives
            // no event. With base 100, r = h = 5 and n = 2, the event is 104-105 with 3 bases from
            // offset 4.
            if (r > 0 && i != 0 && i + 1 != cigar.size())
                event(HaplotypeEvent::INSERTION, base + r - 1, base + r, h - 1, n + 1);
            h += n;
        } else if (e.op == CigarOperator::S) {
            h += n;
        } else if (e.op == CigarOperator::D) {
            // With base 100, r = h = 5 and n = 3, the event spans 104-108 and its allele is the
            // single base at offset 4.
            if (r > 0) event(HaplotypeEvent::DELETION, base + r - 1, base + r + n, h - 1, 1);
            r += n;
        } else {
            if (e.op->consumesReference) r += n;
            if (e.op->consumesQuery) h += n;
        }
    }
}

void printHaplotypeEvents(FILE* f, const Haplotype& hap, const Haplotype& ref) {
    EventMap events;
    hap.computeEvents(ref, events);
    std::string text = hap.toString() + ",events=EventMap{";
    for (const HaplotypeEvent& e : events) text += e.location.toString() + "/" + e.allele() + ",";
    text += "}";
    fputs(text.c_str(), f);
}

// Differs from the set's order: "ACG" sorts before "T" here, but after it there, where length
// comes first.
bool haplotypeBasesLess(const Haplotype& a, const Haplotype& b) {
    int c = memcmp(a.bases, b.bases, std::min(a.length, b.length));
    return c ? c < 0 : a.length < b.length;
}

AssemblyResult::AssemblyResult(int s, std::unique_ptr<SeqGraph> g) : status(s), graph(std::move(g)) {
    if (status != 0 && !graph) throw std::runtime_error("graph is NULL, status is " + std::to_string(status));
}

// With lengths compared first, memcmp only sees equal lengths and cannot read past either array.
bool AssemblyResultSet::Less::operator()(const Haplotype* a, const Haplotype* b) const {
    if (a == b) return false;
    if (a->length != b->length) return a->length < b->length;
    return memcmp(a->bases, b->bases, a->length) < 0;
}

bool AssemblyResultSet::contains(const char* bases, uint64_t length) const {
    // The probe borrows the bases, so its destructor frees nothing; the set's order ignores its
    // empty location.
    Haplotype probe(bases, length, GenomeLoc(), false);
    return set_.count(&probe) != 0;
}

bool AssemblyResultSet::add(const Haplotype* hap) {
    if (!hap) throw std::runtime_error("input haplotype == NULL");
    if (set_.count(hap)) return false;
    Haplotype* copy = new Haplotype(*hap);
    // The copy constructor shared a borrowed pointer; the set's order reads these bases later, so
    // the copy needs its own.
    if (!hap->ownsBases) {
        copy->bases = copyBases(hap->bases, hap->length);
        copy->ownsBases = true;
    }
    set_.insert(copy);
    haplotypes.push_back(copy);
    // A reference whose bases are already present was turned away above, so it must be added
    // before any equal haplotype.
    if (copy->isRef && !refHaplotype) refHaplotype = copy;
    return true;
}

bool AssemblyResultSet::add(AssemblyResult* result) {
    if (!result) throw std::runtime_error("NULL AssemblyResult");
    // A result without a graph has key -1, so two different ones collide and the second throws.
    // Ownership passes only when the result is stored.
    auto it = results.find(result->kmerSize());
    if (it != results.end()) {
        if (it->second == result) return false;
        throw std::runtime_error("a different assembly result with the same kmerSize was already added");
    }
    results[result->kmerSize()] = result;
    return true;
}

bool AssemblyResultSet::add(const Haplotype* hap, AssemblyResult* result) {
    if (!hap) throw std::runtime_error("input haplotype == NULL");
    if (!result) throw std::runtime_error("input assembly result == NULL");
    // The result is stored even if the haplotype is a duplicate; the return value then tells
    // whether the result was new.
    bool added = add(result);
    if (!set_.count(hap)) return add(hap);
    // Standard output may carry an output named "-": the report goes to the log.
    haplotypeLogger.log(kLogWarn, "SW Error: this haplo has already been added");
    return added;
}

void AssemblyResultSet::clear() {
    for (auto& [k, r] : results) delete r;
    results.clear();
    for (Haplotype* h : haplotypes) delete h;
    haplotypes.clear();
    // Its pointers dangle by now, but clearing does not call the comparison, so no freed bases are
    // read.
    set_.clear();
    refHaplotype = nullptr;
}
