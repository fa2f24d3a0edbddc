// The array-backed binary min-heap of the flood and path-search algorithms,
// keyed on one double. Entries with equal keys leave it in the order its
// exact push and pop rules give, and breaching's back-links depend on that
// order, so the rules are part of the behaviour:
//   push: append the entry, then move it up while its parent's key is strictly
//         greater;
//   pop:  take the root; walk the hole left at the root down to the bottom,
//         always into the child with the lower key (the right child when the
//         two are equal); put the last entry into the hole and move it up
//         while its parent's key is strictly greater.
// Children of i are 2i + 1 and 2i + 2.
#pragma once

#include <cstddef>
#include <vector>

namespace velmora::core {

struct HeapEntry {
    double key;
    std::size_t cell;  // row-major index
};

class MinHeap {
public:
    bool empty() const noexcept { return entries_.empty(); }
    std::size_t size() const noexcept { return entries_.size(); }
    void clear() noexcept { entries_.clear(); }
    void reserve(std::size_t n) { entries_.reserve(n); }
    // The entry pop() would return. Not empty.
    const HeapEntry& top() const noexcept { return entries_.front(); }

    void push(double key, std::size_t cell) {
        entries_.push_back({key, cell});
        sift_up(entries_.size() - 1);
    }

    // Removes and returns the entry with the lowest key. Not empty.
    HeapEntry pop() {
        const HeapEntry top = entries_.front();
        const HeapEntry last = entries_.back();
        entries_.pop_back();
        const std::size_t n = entries_.size();
        if (n == 0) return top;
        std::size_t hole = 0;
        for (std::size_t child = 1; child < n; child = 2 * hole + 1) {
            if (child + 1 < n && entries_[child + 1].key <= entries_[child].key) ++child;
            entries_[hole] = entries_[child];
            hole = child;
        }
        entries_[hole] = last;
        sift_up(hole);
        return top;
    }

private:
    void sift_up(std::size_t i) {
        const HeapEntry moving = entries_[i];
        while (i > 0) {
            const std::size_t parent = (i - 1) / 2;
            if (!(entries_[parent].key > moving.key)) break;
            entries_[i] = entries_[parent];
            i = parent;
        }
        entries_[i] = moving;
    }

    std::vector<HeapEntry> entries_;
};

}  // namespace velmora::core
