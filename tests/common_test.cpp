// What the cores share: their scratch blocks and the cap on their vector
// paths.
#include "scratch_block.h"
#include "vector_width.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>

namespace {

bool alignedTo64(const void* p) {
    return reinterpret_cast<std::uintptr_t>(p) % 64 == 0;
}

// Small blocks from malloc and huge-page blocks alike hold whole vectors;
// what cannot be had throws, or gives null in the nothrow form.
TEST(ScratchBlock, AlignsBlocksAndReportsWhatCannotBeHad) {
    for (std::size_t count : {1, 3, 1000, 1 << 19}) {
        ScratchBlock<double> block(count);
        EXPECT_TRUE(alignedTo64(block.data())) << count;
        ScratchBlock<float> orNull(count, std::nothrow);
        EXPECT_TRUE(alignedTo64(orNull.data())) << count;
    }
    EXPECT_EQ(ScratchBlock<double>(0, std::nothrow).data(), nullptr);
    const std::size_t beyond = std::size_t(1) << 60;
    EXPECT_EQ(ScratchBlock<double>(beyond, std::nothrow).data(), nullptr);
    EXPECT_THROW(ScratchBlock<double>{beyond}, std::bad_alloc);
}

TEST(VectorWidth, ReadsTheCapFromTheEnvironmentAtEachCall) {
    const struct {
        const char* value; // null: unset
        std::optional<VectorWidth> allowed;
    } cases[] = {{nullptr, VectorWidth::Avx512}, {"", VectorWidth::Avx512},
                 {"plain", VectorWidth::Plain},  {"sse2", VectorWidth::Sse2},
                 {"avx", VectorWidth::Avx},      {"avx512", VectorWidth::Avx512},
                 {"AVX", std::nullopt},          {"avx2", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "unset");
        if (c.value != nullptr)
            setenv("MEXDIST_VECTOR_WIDTH", c.value, 1);
        else
            unsetenv("MEXDIST_VECTOR_WIDTH");
        EXPECT_EQ(allowedVectorWidth(), c.allowed);
    }
    unsetenv("MEXDIST_VECTOR_WIDTH");
}

} // namespace
