// An uninitialised scratch array for the searches' large blocks (edge
// weights, neighbour records, predecessors, finish order). On Linux a block
// of 2 MiB or more is aligned to 2 MiB and marked for transparent huge pages:
// a fresh block of 4 KiB pages costs one page fault per page on first touch,
// which for a full matrix took longer than a search, and huge pages also
// spare the column scans most of their TLB misses. Elsewhere, and for smaller
// blocks, it comes from malloc.
#ifndef MEXDIST_GRAPH_SCRATCH_BLOCK_H
#define MEXDIST_GRAPH_SCRATCH_BLOCK_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

template <typename T> class ScratchBlock {
  public:
    // Throws std::bad_alloc when the memory cannot be obtained.
    explicit ScratchBlock(std::size_t count) {
        // Beyond any process's address space: refused without asking.
        if (count > kLargestBytes / sizeof(T))
            throw std::bad_alloc();
        const std::size_t bytes = count * sizeof(T);
#if defined(__linux__)
        if (bytes >= kHugePage) {
            void* block = nullptr;
            if (posix_memalign(&block, kHugePage, bytes) != 0)
                throw std::bad_alloc();
            // Only a hint: a kernel without huge pages keeps small ones.
            madvise(block, bytes, MADV_HUGEPAGE);
            data_ = static_cast<T*>(block);
            return;
        }
#endif
        data_ = static_cast<T*>(std::malloc(bytes > 0 ? bytes : 1));
        if (data_ == nullptr)
            throw std::bad_alloc();
    }
    ~ScratchBlock() {
        std::free(data_);
    }
    ScratchBlock(const ScratchBlock&) = delete;
    ScratchBlock& operator=(const ScratchBlock&) = delete;

    T* data() const {
        return data_;
    }

  private:
    static constexpr std::size_t kHugePage = std::size_t(1) << 21;
    static constexpr std::size_t kLargestBytes =
        sizeof(std::size_t) >= 8 ? static_cast<std::size_t>(std::uint64_t(1) << 47)
                                 : std::size_t(-1) / 2;
    T* data_ = nullptr;
};

#endif
