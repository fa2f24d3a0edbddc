#include "core/buffer.hpp"

#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace velmora::core {

namespace {

// A fresh block costs the kernel a zero-fill of every page on first touch:
// for a 4096 x 4096 grid that is as much time as a simple kernel's whole
// pass. Calls on big grids come in streams (the same shape again and again),
// so the last few freed blocks are kept and handed out again.
//
// Cached blocks are marked MADV_FREE: the kernel may take their pages back
// whenever memory runs short (a later touch then maps zeroed pages), so the
// cache never holds memory the system needs.
constexpr std::size_t kCachedBlocks = 8;
constexpr std::size_t kCacheBytes = std::size_t{1} << 30;

std::size_t rounded_size(std::size_t bytes) { return (bytes + kBigBlock - 1) / kBigBlock * kBigBlock; }

class BlockCache {
public:
    // A cached block of at least `size` bytes and at most 1/16 more (a
    // grid's framed working copy serves the plain grids of the next step of
    // a chain), the smallest such; or null. A block handed out for fewer
    // bytes than it has is cached later under the smaller size, which only
    // ever understates it.
    void* take(std::size_t size) {
        std::lock_guard lock(mutex_);
        Block* best = nullptr;
        for (Block& block : blocks_)
            if (block.p && block.size >= size && block.size - size <= size / 16 && (!best || block.size < best->size))
                best = &block;
        if (!best) return nullptr;
        total_ -= best->size;
        return std::exchange(best->p, nullptr);
    }

    // Keeps the block if there is room; false when the caller must free it.
    bool keep(void* p, std::size_t size) {
        std::lock_guard lock(mutex_);
        if (total_ + size > kCacheBytes) return false;
        for (Block& block : blocks_) {
            if (!block.p) {
                madvise(p, size, MADV_FREE);
                block = {p, size};
                total_ += size;
                return true;
            }
        }
        return false;
    }

private:
    struct Block {
        void* p = nullptr;
        std::size_t size = 0;
    };
    std::mutex mutex_;
    std::array<Block, kCachedBlocks> blocks_{};
    std::size_t total_ = 0;
};

BlockCache& cache() {
    static BlockCache instance;
    return instance;
}

}  // namespace

bool poisoning() noexcept {
    static const bool on = [] {
        const char* value = std::getenv("VELMORA_POISON");
        return value && value[0] == '1';
    }();
    return on;
}

void poison(void* p, std::size_t bytes) noexcept {
    // A quiet NaN whose payload no arithmetic produces.
    constexpr std::uint64_t kPattern = 0x7ff8dead5eedbeefull;
    auto* words = static_cast<unsigned char*>(p);
    for (std::size_t i = 0; i + 8 <= bytes; i += 8) std::memcpy(words + i, &kPattern, 8);
}

void* allocate_big(std::size_t bytes) {
    const std::size_t size = rounded_size(bytes);
    void* p = cache().take(size);
    if (!p) {
        p = std::aligned_alloc(kBigBlock, size);
        if (!p) throw std::bad_alloc();
        madvise(p, size, MADV_HUGEPAGE);  // a hint: refusal only costs speed
    }
    if (poisoning()) poison(p, size);
    return p;
}

void free_big(void* p, std::size_t bytes) noexcept {
    const std::size_t size = rounded_size(bytes);
    if (!cache().keep(p, size)) std::free(p);
}

}  // namespace velmora::core
