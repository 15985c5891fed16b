#include "voxtrail/system/allocations_testsupport.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace voxtrail::testsupport {
namespace {

std::atomic<bool> counting{false};
std::atomic<int64_t> live{0};
std::atomic<int64_t> peak{0};

// In front of every block: its size, and whether it was counted, so that
// only blocks allocated while counting are taken off when they are freed.
struct alignas(std::max_align_t) Header {
    size_t size;
    bool counted;
};

void* allocate(size_t size) noexcept {
    auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + (size == 0 ? 1 : size)));
    if (header == nullptr) return nullptr;
    header->size = size;
    header->counted = counting.load(std::memory_order_relaxed);
    if (header->counted) {
        const int64_t now =
            live.fetch_add(int64_t(size), std::memory_order_relaxed) + int64_t(size);
        int64_t seen = peak.load(std::memory_order_relaxed);
        while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
        }
    }
    return header + 1;
}

void release(void* block) noexcept {
    if (block == nullptr) return;
    Header* header = static_cast<Header*>(block) - 1;
    if (header->counted) live.fetch_sub(int64_t(header->size), std::memory_order_relaxed);
    std::free(header);
}

void* allocateOrThrow(size_t size) {
    void* block = allocate(size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

}  // namespace

int64_t peakAllocatedBytes(const std::function<void()>& action) {
    live = 0;
    peak = 0;
    counting = true;
    action();
    counting = false;
    return peak.load();
}

}  // namespace voxtrail::testsupport

// Every form that pairs with another of these, so that no block crosses to an
// allocator of the library's or a sanitizer's own; the aligned forms are
// left to them, as they pair only among themselves.
void* operator new(size_t size) { return voxtrail::testsupport::allocateOrThrow(size); }
void* operator new[](size_t size) { return voxtrail::testsupport::allocateOrThrow(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return voxtrail::testsupport::allocate(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return voxtrail::testsupport::allocate(size);
}
void operator delete(void* block) noexcept { voxtrail::testsupport::release(block); }
void operator delete[](void* block) noexcept { voxtrail::testsupport::release(block); }
void operator delete(void* block, size_t) noexcept { voxtrail::testsupport::release(block); }
void operator delete[](void* block, size_t) noexcept { voxtrail::testsupport::release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept {
    voxtrail::testsupport::release(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    voxtrail::testsupport::release(block);
}
