// A first-in first-out queue over one growing array, for the floods' queues
// of raised cells. Entries taken from the front are reclaimed once they make
// up half the array, so a queue that never runs empty (a flood crossing a
// large filled lake) holds about what waits in it, not everything that ever
// passed through it.
#pragma once

#include <cstddef>
#include <vector>

namespace velmora::core {

template <class T>
class Fifo {
public:
    bool empty() const noexcept { return front_ == items_.size(); }
    // The entry pop() would return. Not empty.
    const T& front() const noexcept { return items_[front_]; }

    void push(const T& item) {
        // Moving the waiting entries costs no more than the pops that freed
        // the room: amortised constant time per entry.
        if (front_ >= kReclaimAfter && 2 * front_ >= items_.size()) {
            items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(front_));
            front_ = 0;
        }
        items_.push_back(item);
    }

    // Removes and returns the oldest entry. Not empty.
    T pop() noexcept {
        const T item = items_[front_++];
        if (front_ == items_.size()) items_.clear(), front_ = 0;
        return item;
    }

private:
    static constexpr std::size_t kReclaimAfter = 4096;
    std::vector<T> items_;
    std::size_t front_ = 0;
};

}  // namespace velmora::core
