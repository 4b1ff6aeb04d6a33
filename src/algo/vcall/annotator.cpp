/*
 * Keeps the registry from annotation ID to annotator and the shared means of switching fields on
 * and writing them. Constructing an annotator registers its IDs; enabling an ID declares its
 * header line and puts it into the algo's own set. At each site the addInfoIfEnabled forms consult
 * that set, so a field that was not enabled is left out.
 */
#include "algo/vcall/annotator.h"

#include <cstdarg>
#include <map>

#include "readdata/variant.h"
#include "readdata/vcfheader.h"

namespace {
// Built on first use, so that annotators of any source file may register
// from their static initialisers.
std::map<std::string, const Annotator*, std::less<>>& registry() {
    // The map is never deleted, so it stays usable while static objects are destroyed at exit.
    static auto* map = new std::map<std::string, const Annotator*, std::less<>>;
    return *map;
}
}  // namespace

Annotator::Annotator(const AnnotationDescriptor* table, AnnotatorRank r) : descriptors(table), rank(r) {
    // Only pointers are stored: the table, ended by a null id, and the annotator must outlive
    // their use.
    for (const AnnotationDescriptor* d = table; d->id; d++) registry()[d->id] = this;
}

const Annotator* findAnnotator(const std::string& id) {
    auto it = registry().find(id);
    return it == registry().end() ? nullptr : it->second;
}

void Annotator::enableField(const std::string& id, VcfHeader& header, AnnotationFields& enabled) const {
    // Goes on after a match, since one ID may have both an INFO and a FORMAT descriptor.
    for (const AnnotationDescriptor* d = descriptors; d->id; d++) {
        if (id != d->id) continue;
        enabled.insert(id);
        if (d->kind == 1)
            header.addInfo(d->id, d->number, d->type, d->description);
        else
            header.addFormat(d->id, d->number, d->type, d->description);
    }
}

void Annotator::enable(const char* id, VcfHeader& header, AnnotationFields& enabled) const {
    // Removes the inherited INFO line first, so that this annotator's own declaration takes its
    // place.
    header.removeInfo(id);
    enableField(id, header, enabled);
}

bool Annotator::isEnabled(const AnnotationContext& site, const char* id) {
    // A context without a set has nothing enabled.
    return site.enabled && site.enabled->find(std::string_view(id)) != site.enabled->end();
}

void Annotator::addInfoIfEnabled(VariantContext& record, const AnnotationContext& site, const char* id, int value) {
    if (isEnabled(site, id)) record.addInfo(id, value);
}

void Annotator::addInfoIfEnabled(VariantContext& record, const AnnotationContext& site, const char* id,
                                 double value) {
    if (isEnabled(site, id)) record.addInfo(id, value);
}

void Annotator::addInfoIfEnabled(VariantContext& record, const AnnotationContext& site, const char* id,
                                 const char* format, ...) {
    // Returning before va_start leaves no argument list to close.
    if (!isEnabled(site, id)) return;
    va_list args;
    va_start(args, format);
    record.vaddInfo(id, format, args);
    va_end(args);
}
