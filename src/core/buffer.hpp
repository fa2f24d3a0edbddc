// Cell storage of rasters. Large grids are the common case here (a 4096 x 4096
// float64 grid is 128 MiB), so the allocator is tuned for them: cells are left
// uninitialised until a kernel writes them, and big blocks ask the kernel for
// transparent huge pages, which cuts the page faults of a fresh buffer by a
// factor of 512.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace velmora::core {

template <class T>
struct UninitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <class U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}

    static constexpr std::size_t kHugePage = std::size_t{2} << 20;

    T* allocate(std::size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kHugePage) return std::allocator<T>::allocate(n);
        const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
        void* p = std::aligned_alloc(kHugePage, rounded);
        if (!p) throw std::bad_alloc();
        madvise(p, rounded, MADV_HUGEPAGE);  // a hint: failure only costs speed
        return static_cast<T*>(p);
    }

    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) < kHugePage)
            std::allocator<T>::deallocate(p, n);
        else
            std::free(p);
    }

    // Value-less construction leaves the cell uninitialised: output buffers
    // are written completely by (parallel) kernels, so zero-filling them first
    // would only add a serial pass over memory.
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

template <class T, class U>
bool operator==(const UninitAllocator<T>&, const UninitAllocator<U>&) noexcept {
    return true;
}

// The owned cell storage of a raster. `Buffer<T>(n)` is uninitialised;
// `Buffer<T>(n, v)` is filled with v.
template <class T>
using Buffer = std::vector<T, UninitAllocator<T>>;

}  // namespace velmora::core
