// Cell storage of rasters. Large grids are the common case here (a 4096 x 4096
// float64 grid is 128 MiB), so the allocator is tuned for them: cells are left
// uninitialised until a kernel writes them, and big blocks come from a small
// cache of recently freed ones (see buffer.cpp).
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <new>
#include <utility>
#include <vector>

namespace velmora::core {

// Blocks of at least kBigBlock bytes: taken from the cache of recently freed
// blocks when one fits, else freshly mapped with transparent huge pages.
inline constexpr std::size_t kBigBlock = std::size_t{2} << 20;
void* allocate_big(std::size_t bytes);
void free_big(void* p, std::size_t bytes) noexcept;

// With VELMORA_POISON=1 in the environment (read once), every block of cells
// is filled with a NaN of a payload of its own when handed out, fresh or
// reused, so that a result that carries a cell no kernel wrote shows it: the
// tests compare every function's results with and without.
bool poisoning() noexcept;
void poison(void* p, std::size_t bytes) noexcept;

template <class T>
struct UninitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <class U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
        if (n * sizeof(T) >= kBigBlock) return static_cast<T*>(allocate_big(n * sizeof(T)));
        T* p = std::allocator<T>::allocate(n);
        if (poisoning()) poison(p, n * sizeof(T));
        return p;
    }

    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) < kBigBlock)
            std::allocator<T>::deallocate(p, n);
        else
            free_big(p, n * sizeof(T));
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

// Uninitialised scratch storage of the calling thread for row kernels, one
// store per Tag type: it grows to the largest size asked for and is kept for
// the thread's life. Allocating and freeing a row's scratch row after row
// makes the C library hand memory back to the system and fault it in again
// for every row. The span is valid until the same thread asks for the same
// Tag again.
template <class Tag, class T>
std::span<T> thread_scratch(std::size_t n) {
    thread_local Buffer<T> store;
    if (store.size() < n) store.resize(n);
    return {store.data(), n};
}

}  // namespace velmora::core
