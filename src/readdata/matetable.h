// The reads met so far, by name, waiting for their mates: one remembered
// entry per key, and beside it the entries of reads that are strangers to it
// (sameNameStrangers: the same segment in another read group of the sample),
// each waiting for a mate of its own.
#pragma once
#include <functional>
#include <unordered_map>

template <class Key, class Value, class Hash = std::hash<Key>>
class MateTable {
public:
    MateTable() = default;
    explicit MateTable(size_t buckets) : seen_(buckets) {}

    void clear() {
        seen_.clear();
        others_.clear();
    }

    // The remembered entry of `key` that is no stranger to the read met
    // (`stranger(entry)` false): the one in `seen` first, else the first in
    // `others`. Null when there is none; `value` is then remembered (beside
    // the entry of its key when there is one). The entry found stays until
    // `forget` or `replace`.
    template <class Stranger>
    Value* meet(const Key& key, const Value& value, Stranger&& stranger) {
        auto [slot, inserted] = seen_.try_emplace(key, value);
        slot_ = slot;
        other_ = others_.end();
        if (inserted && others_.empty()) return nullptr;
        Value* mate = nullptr;
        if (!inserted && !stranger(slot->second)) {
            mate = &slot->second;
        } else {
            auto [b, e] = others_.equal_range(key);
            for (; b != e && !mate; ++b)
                if (!stranger(b->second)) {
                    other_ = b;
                    mate = &b->second;
                }
        }
        if (!mate) {
            if (!inserted) others_.emplace(key, value);
            return nullptr;
        }
        if (inserted) seen_.erase(key);
        return mate;
    }

    // Drops the entry the last `meet` found.
    void forget() {
        if (other_ != others_.end())
            others_.erase(other_);
        else
            seen_.erase(slot_);
    }

    // Puts `value` in the place of the entry the last `meet` found, under
    // `key` (the key of that entry may view data of the entry's read).
    void replace(const Key& key, const Value& value) {
        if (other_ != others_.end()) {
            others_.erase(other_);
            others_.emplace(key, value);
        } else {
            seen_.erase(slot_);
            seen_.emplace(key, value);
        }
    }

private:
    typedef std::unordered_map<Key, Value, Hash> Seen;
    typedef std::unordered_multimap<Key, Value, Hash> Others;
    Seen seen_;
    Others others_;
    typename Seen::iterator slot_;
    typename Others::iterator other_;
};
