/*
 * Maps algo names to their builders and supplies the behaviour that algos and engines inherit.
 * Builders enter the map through registerAlgo, and findAlgo and listAlgos read it back. An Algo
 * takes its name from argv[0], checks its mode mask in init, and gathers the paths it reads and
 * writes in lists. Its engines take their range, part names and read-start bound from the shard in
 * their context.
 */
#include "driver/algo.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>

#include "driver/runfiles.h"

namespace {
// Function-local so it exists before the first registration, whatever the
// order in which source files are initialised.
std::map<std::string, AlgoBuilder*>& registry() {
    // Never deleted, so the map stays usable while other static objects are destroyed at exit.
    static std::map<std::string, AlgoBuilder*>* map = new std::map<std::string, AlgoBuilder*>;
    return *map;
}

const char* modeName(int mode) {
    switch (mode) {
    case kModeTraversal: return "traversal";
    case kModeShardedTraversal: return "sharded traversal";
    case kModeNonTraversal: return "non-traversal";
    }
    return nullptr;
}
}  // namespace

// Stores the pointer only, so the builder must outlive its lookups; a repeated name replaces the
// earlier entry.
void registerAlgo(const char* name, AlgoBuilder* builder) { registry()[name] = builder; }

bool isUnlistedName(const char* name) { return std::string(name) == "TNsv"; }

AlgoBuilder* findAlgo(const std::string& name) {
    auto it = registry().find(name);
    return it == registry().end() ? nullptr : it->second;
}

std::vector<std::string> listAlgos() {
    std::vector<std::string> names;
    for (auto& [name, builder] : registry())
        if (builder->listed()) names.push_back(name);
    return names;
}

Algo::Algo(DriverContext* ctx, int argc, char** argv)
    : context(ctx), name(argc > 0 && argv[0] ? argv[0] : "") {
    if (helpMode()) modes |= 1u << 31;
}

void Algo::init() {
    int m = context ? context->mode : 0;
    // The modulo keeps the shift defined for any mode: -1 becomes 4294967295, and modulo 32 that
    // tests bit 31.
    if (modes & (1u << (unsigned(m) % 32))) return;
    char buf[256];
    if (const char* mn = modeName(m))
        snprintf(buf, sizeof buf, "Algo %s does not support %s mode", name.c_str(), mn);
    else
        snprintf(buf, sizeof buf, "Algo %s unknown mode %d", name.c_str(), m);
    throw std::runtime_error(buf);
}

void Algo::Engine::beginShard() {
    begin = context->shard.begin;
    end = context->shard.end;
}

std::string Algo::Engine::shardName(const std::string& base) const {
    std::string part = base + "_" + std::to_string(context->shard.index);
    registerNewTempFile(part);
    return part;
}

uint32_t Algo::Engine::firstNewStart(uint32_t windowBegin) const {
    const Shard& shard = context->shard;
    // With intervals [100, 200) and [300, 400) on one contig, the window at 300 yields 200, so a
    // read starting at 250 is taken there; a window at 350 yields 350.
    if (!shard.source || windowBegin != shard.source->begin) return windowBegin;
    // Intervals are the run's region list in order: the one before lies on
    // the same contig unless this is the contig's first.
    if (shard.region > 0) {
        const Interval* previous = shard.source - 1;
        if (previous->contig && shard.contig &&
            (previous->contig == shard.contig || strcmp(previous->contig, shard.contig) == 0))
            return previous->end;
    }
    return 0;
}

void Algo::recordOutput(const std::string& path, const std::string& use) {
    if (!path.empty()) outputFiles.push_back({path, use});
}

void Algo::recordInput(const std::string& path, const std::string& use) {
    if (!path.empty()) inputFiles.push_back({path, use});
}

void Algo::recordPartBase(const std::string& path, const std::string& use) {
    if (!path.empty()) partBases.push_back({path, use});
}

void Algo::recordVcfOutput(const std::string& path, const std::string& use) {
    // Without this check an empty path would still record ".tbi" and ".idx" as outputs.
    if (path.empty()) return;
    recordOutput(path, use);
    recordOutput(path + ".tbi", use + " index");
    recordOutput(path + ".idx", use + " index");
}
