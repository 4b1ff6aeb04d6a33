// Records an algo passes over, counted over all its engines, with the one
// first in genome order kept for the closing message: engines run their
// shards in any order, so the first is chosen by the shard's place in the
// run and the position inside it.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <tuple>

#include "driver/types.h"

class RecordTally {
public:
    // Counts one record at pos of shard; describe() gives its text, asked
    // for only when the record comes before the first one so far.
    template <class Describe>
    void add(const Shard& shard, uint32_t pos, Describe describe) {
        const Key key{shard.region, shard.index, pos};
        std::lock_guard<std::mutex> lock(mutex_);
        if (count_++ == 0 || key < firstKey_) {
            firstKey_ = key;
            first_ = describe();
        }
    }
    int64_t count() const { return count_; }
    const std::string& first() const { return first_; }

private:
    using Key = std::tuple<int32_t, int32_t, uint32_t>;
    std::mutex mutex_;
    int64_t count_ = 0;
    Key firstKey_{};
    std::string first_;
};
