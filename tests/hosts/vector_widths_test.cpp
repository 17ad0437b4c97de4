// Which vector widths this processor runs, for the kernel tests built beside
// it: each compares every vector path of a width the processor has with the
// plain path and passes over the others, which this test names as skipped.
#include "distortion_kernel.h"
#include "path_search.h"

#include <gtest/gtest.h>

#include <cstdio>

TEST(VectorWidths, NamesTheWidthsThatRunHere) {
    struct Width {
        const char* name;
        bool present;
    };
#if defined(__aarch64__)
    // Every arm64 processor has NEON, and the kernels take it without asking.
    const Width widths[] = {
        {"NEON", laneKernelAvailable(LaneWidth::Neon) && columnScanAvailable(ColumnScan::Neon)}};
#else
    const Width widths[] = {{"SSE2", __builtin_cpu_supports("sse2") != 0},
                            {"AVX", __builtin_cpu_supports("avx") != 0},
                            {"AVX2", __builtin_cpu_supports("avx2") != 0},
                            {"AVX-512F", __builtin_cpu_supports("avx512f") != 0}};
#endif
    for (const Width& width : widths)
        std::printf("%s: %s\n", width.name,
                    width.present ? "the processor has it; paths of this width run"
                                  : "the processor lacks it; paths of this width are skipped");
    EXPECT_TRUE(widths[0].present); // every processor of the architecture
}
