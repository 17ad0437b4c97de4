// An uninitialised scratch array of the cores' large blocks (the searches'
// edge weights, neighbour records, predecessors and finish order; the
// distortion lanes' packed pixels), aligned to 64 bytes for whole vectors
// and cache lines. On Linux a block of 2 MiB or more is aligned to 2 MiB and
// marked for transparent huge pages: a fresh block of 4 KiB pages costs one
// page fault per page on first touch, which for a full matrix took longer
// than a search, and huge pages also spare the scans most of their TLB
// misses. Elsewhere, and for smaller blocks, it comes from malloc.
#ifndef MEXDIST_COMMON_SCRATCH_BLOCK_H
#define MEXDIST_COMMON_SCRATCH_BLOCK_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

template <typename T> class ScratchBlock {
  public:
    // Throws std::bad_alloc when the memory cannot be obtained; for count 0
    // data() is null.
    explicit ScratchBlock(std::size_t count) : ScratchBlock(count, std::nothrow) {
        if (data_ == nullptr && count > 0)
            throw std::bad_alloc();
    }
    // data() is null when the memory cannot be obtained (or count is 0), for
    // a caller that then does without.
    ScratchBlock(std::size_t count, std::nothrow_t) {
        // Beyond any process's address space: refused without asking.
        if (count == 0 || count > kLargestBytes / sizeof(T))
            return;
        const std::size_t bytes = count * sizeof(T);
#if defined(__linux__)
        if (bytes >= kHugePage) {
            if (posix_memalign(&raw_, kHugePage, bytes) != 0) {
                raw_ = nullptr;
                return;
            }
            // Only a hint: a kernel without huge pages keeps small ones.
            madvise(raw_, bytes, MADV_HUGEPAGE);
            data_ = static_cast<T*>(raw_);
            return;
        }
#endif
        raw_ = std::malloc(bytes + kAlignment);
        if (raw_ != nullptr)
            data_ = reinterpret_cast<T*>((reinterpret_cast<std::uintptr_t>(raw_) + kAlignment - 1) &
                                         ~std::uintptr_t(kAlignment - 1));
    }
    ~ScratchBlock() {
        std::free(raw_);
    }
    ScratchBlock(const ScratchBlock&) = delete;
    ScratchBlock& operator=(const ScratchBlock&) = delete;

    T* data() const {
        return data_;
    }

  private:
    static constexpr std::size_t kAlignment = 64;
    static constexpr std::size_t kHugePage = std::size_t(1) << 21;
    static constexpr std::size_t kLargestBytes =
        sizeof(std::size_t) >= 8 ? static_cast<std::size_t>(std::uint64_t(1) << 47)
                                 : std::size_t(-1) / 2;
    void* raw_ = nullptr;
    T* data_ = nullptr;
};

#endif
