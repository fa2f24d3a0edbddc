// The queue of shortest-distance searches whose keys never fall below the
// last key taken (Dijkstra's order over steps that cost nothing or more).
//
// A non-negative double orders like its bit pattern read as an unsigned
// integer, so the entries are kept in buckets by the highest bit in which
// their key's pattern differs from the last key taken: bucket 0 holds the
// keys equal to it, bucket b those that first differ in bit b - 1. Every
// key in a lower bucket is smaller than every key in a higher one. A pop
// takes from bucket 0; when it is empty, the lowest non-empty bucket's least
// key becomes the last key and that bucket's entries move down into lower
// buckets. An entry only ever moves down, at most 64 times, and a bucket is
// scanned only when it is emptied: far fewer memory accesses than a binary
// heap's walk from root to leaf on every pop, and each of them in order
// along a bucket.
//
// Entries of equal keys leave in no particular order: only searches whose
// result does not depend on that order (shortest distances) use it.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/min_heap.hpp"

namespace velmora::core {

class RadixHeap {
public:
    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }

    // key: not NaN, at least 0 and at least the key of the last pop.
    void push(double key, std::size_t cell) {
        key += 0.0;  // -0 to +0: its pattern has the sign bit set
        buckets_[bucket_of(bits(key))].push_back({key, cell});
        ++size_;
    }

    // Removes and returns an entry with the lowest key. Not empty.
    HeapEntry pop() {
        if (buckets_[0].empty()) refill_lowest();
        const HeapEntry top = buckets_[0].back();
        buckets_[0].pop_back();
        --size_;
        return top;
    }

    // Drops every entry for which keep(entry) is false (entries gone stale).
    template <class Keep>
    void retain(Keep keep) {
        size_ = 0;
        for (std::vector<HeapEntry>& bucket : buckets_) {
            std::size_t kept = 0;
            for (const HeapEntry& e : bucket)
                if (keep(e)) bucket[kept++] = e;
            bucket.resize(kept);
            size_ += kept;
        }
    }

private:
    static std::uint64_t bits(double key) noexcept { return std::bit_cast<std::uint64_t>(key); }
    std::size_t bucket_of(std::uint64_t key) const noexcept {
        return key == last_ ? 0 : 64 - static_cast<std::size_t>(std::countl_zero(key ^ last_));
    }

    // Makes the least key of the lowest non-empty bucket the last key and
    // spreads that bucket over the buckets below it (its least key's entries
    // into bucket 0).
    void refill_lowest() {
        std::size_t b = 1;
        while (buckets_[b].empty()) ++b;
        std::vector<HeapEntry>& from = buckets_[b];
        std::uint64_t least = bits(from.front().key);
        for (const HeapEntry& e : from) least = std::min(least, bits(e.key));
        last_ = least;
        for (const HeapEntry& e : from) buckets_[bucket_of(bits(e.key))].push_back(e);
        from.clear();
        // A large bucket's storage goes too: its entries now sit in the
        // buckets below, and buckets that kept the room of every entry that
        // ever passed through them would hold the queue several times over.
        if (from.capacity() > kKeptRoom) std::vector<HeapEntry>().swap(from);
    }

    static constexpr std::size_t kKeptRoom = std::size_t{1} << 16;  // entries

    std::array<std::vector<HeapEntry>, 65> buckets_;
    std::uint64_t last_ = 0;
    std::size_t size_ = 0;
};

}  // namespace velmora::core
