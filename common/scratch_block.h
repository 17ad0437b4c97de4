// An uninitialised scratch array of the cores' large blocks, aligned to 64
// bytes for whole vectors and cache lines, in two forms:
// - the searches' blocks (edge weights, neighbour records, predecessors,
//   finish order) throw std::bad_alloc where the memory cannot be had. On
//   Linux such a block of 2 MiB or more is aligned to 2 MiB and marked for
//   transparent huge pages: a fresh block of 4 KiB pages costs one page
//   fault per page on first touch, which for a full matrix took longer than
//   a search, and huge pages also spare the scans most of their TLB misses;
// - the distortion lanes' packed pixels, written once per band and then
//   read from the first-level cache, give null where the memory cannot be
//   had, for the lanes to do without, and always come from malloc.
#ifndef MEXDIST_COMMON_SCRATCH_BLOCK_H
#define MEXDIST_COMMON_SCRATCH_BLOCK_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

// Marks the whole huge pages inside memory obtained elsewhere (a host
// matrix the searches will read at random) for transparent huge pages, as
// the searches' own blocks are; a hint only, to be given before the memory
// is first written.
inline void adviseHugePages(void* start, std::size_t bytes) {
#if defined(__linux__)
    constexpr std::uintptr_t kHuge = std::uintptr_t(1) << 21;
    const std::uintptr_t from =
        (reinterpret_cast<std::uintptr_t>(start) + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(start) + bytes) & ~(kHuge - 1);
    if (to > from)
        madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
    (void)start;
    (void)bytes;
#endif
}

template <typename T> class ScratchBlock {
  public:
    // Throws std::bad_alloc when the memory cannot be obtained; for count 0
    // data() is null.
    explicit ScratchBlock(std::size_t count) {
        obtain(count, true);
        if (data_ == nullptr && count > 0)
            throw std::bad_alloc();
    }
    // data() is null when the memory cannot be obtained (or count is 0).
    ScratchBlock(std::size_t count, std::nothrow_t) { obtain(count, false); }
    ~ScratchBlock() { std::free(raw_); }
    ScratchBlock(const ScratchBlock&) = delete;
    ScratchBlock& operator=(const ScratchBlock&) = delete;

    T* data() const { return data_; }

  private:
    static constexpr std::size_t kAlignment = 64;
    static constexpr std::size_t kHugePage = std::size_t(1) << 21;
    static constexpr std::size_t kLargestBytes =
        sizeof(std::size_t) >= 8 ? static_cast<std::size_t>(std::uint64_t(1) << 47)
                                 : std::size_t(-1) / 2;

    void obtain(std::size_t count, bool hugePages) {
        // Beyond any process's address space: refused without asking.
        if (count == 0 || count > kLargestBytes / sizeof(T))
            return;
        const std::size_t bytes = count * sizeof(T);
#if defined(__linux__)
        if (hugePages && bytes >= kHugePage) {
            if (posix_memalign(&raw_, kHugePage, bytes) != 0) {
                raw_ = nullptr;
                return;
            }
            // Only a hint: a kernel without huge pages keeps small ones.
            madvise(raw_, bytes, MADV_HUGEPAGE);
            data_ = static_cast<T*>(raw_);
            return;
        }
#else
        (void)hugePages;
#endif
        raw_ = std::malloc(bytes + kAlignment);
        if (raw_ != nullptr)
            data_ = reinterpret_cast<T*>((reinterpret_cast<std::uintptr_t>(raw_) + kAlignment - 1) &
                                         ~std::uintptr_t(kAlignment - 1));
    }

    void* raw_ = nullptr;
    T* data_ = nullptr;
};

#endif
