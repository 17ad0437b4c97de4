// Calls that need more memory than there is. Each ends in a clean error,
// leaves nothing behind (no host matrix, no heap block), and the next call
// works.
#include "address_space_limit.h"
#include "embedded_host.h"
#include "modules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <string>
#include <vector>

#include <sys/resource.h>

using namespace embedded_host;

namespace {

// Outputs that no memory holds: the host refuses to create them, with its
// own report.
TEST(HugeRequests, OutputsBeyondAnyMemoryEndInTheHostsError) {
    const std::size_t million = 1000000;
    std::vector<double> nodes(million);
    for (std::size_t i = 0; i < million; ++i)
        nodes[i] = static_cast<double>(i + 1);
    // One neighbour per node, a million sources: E2 would need 8 TB.
    Array D2 = doubleMatrix(1, million, std::vector<double>(million, 1.0));
    Array NN = int32Matrix(1, million, std::vector<std::int32_t>(million, 1));
    Array subset = doubleMatrix(1, million, nodes);
    Array rho = doubleScalar(0.0);
    // Empty images, but 2^31 - 1 of them on each side: dist would need 2^65 bytes.
    Array noFeatures = doubleMatrix(0, 0);
    Array most = doubleScalar(2147483647.0), none = doubleScalar(0.0), one = doubleScalar(1.0);

    struct Case {
        const char* name;
        EntryPoint entry;
        int nlhs;
        std::vector<const mxArray*> inputs;
    };
    const Case cases[] = {
        {"tamsellConn", tamsellConn_mexFunction, 2, {D2.get(), NN.get(), subset.get(), rho.get()}},
        {"brevane5",
         brevane5_mexFunction,
         1,
         {noFeatures.get(), noFeatures.get(), most.get(), most.get(), none.get(), none.get(),
          one.get()}},
        {"brevane",
         brevane_mexFunction,
         1,
         {noFeatures.get(), noFeatures.get(), most.get(), most.get(), none.get(), none.get(),
          one.get()}},
    };
    const std::size_t arraysBefore = liveArrays();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CallResult refused = call(c.entry, c.nlhs, c.inputs);
        EXPECT_TRUE(refused.failed);
        EXPECT_EQ(refused.error, "Out of memory.");
        EXPECT_EQ(liveArrays(), arraysBefore);
    }
    // The next call works.
    Array smallSubset = doubleMatrix(1, 2, {1, 2});
    const CallResult next =
        call(tamsellConn_mexFunction, 2, {D2.get(), NN.get(), smallSubset.get(), rho.get()});
    ASSERT_FALSE(next.failed) << next.error;
    EXPECT_EQ(dimensions(next.outputs[0].get()), (std::vector<std::size_t>{million, 2}));
}

std::size_t heapBytesInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

std::size_t addressSpaceBytes() {
    std::size_t pages = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr || std::fscanf(statm, "%zu", &pages) != 1)
        std::abort();
    std::fclose(statm);
    return pages * 4096;
}

// Full matrix of n nodes on a ring: the edge weights need as much memory as D2.
Array ringGraph(std::size_t n) {
    std::vector<double> d2(n * n, mxGetInf());
    for (std::size_t u = 0; u < n; ++u) {
        d2[u + n * u] = 0.0;
        d2[(u + 1) % n + n * u] = 1.0;
    }
    return doubleMatrix(n, n, d2);
}

// In a child process whose address space leaves room for the inputs and
// outputs (and, with weightsFit, for the edge-weight table too) but not for
// the rest of the scratch, the call is refused with the module's own report,
// as often as it is made, and a smaller call still works. After each
// refusal the heap holds what it held before: a block obtained before the
// one that failed is released (the edge weights alone take 72 MB).
void refuseScratchThenRecover(bool weightsFit) {
    const std::size_t n = 3000; // D2, E2 and the edge weights: 72 MB each
    Array big = ringGraph(n), small = ringGraph(50);
    std::vector<double> everyNode(n);
    for (std::size_t i = 0; i < n; ++i)
        everyNode[i] = static_cast<double>(i + 1);
    Array noNN = doubleMatrix(0, 0), allNodes = doubleMatrix(1, n, everyNode);
    Array fewNodes = doubleMatrix(1, 3, {1, 2, 3}), rho = doubleScalar(0.0);
    const CallResult expected =
        call(tamsellConn_mexFunction, 2, {small.get(), noNN.get(), fewNodes.get(), rho.get()});
    if (expected.failed)
        std::exit(2);

    const std::size_t megabyte = 1024 * 1024;
    const std::size_t table = n * n * sizeof(double);
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = addressSpaceBytes() + table + (weightsFit ? table : 0) + 16 * megabyte;
    if (setrlimit(RLIMIT_AS, &limit) != 0)
        std::exit(3);

    // A refusal of another kind first, so that whatever the host keeps
    // after reporting an error is in the baseline.
    Array noNode = doubleMatrix(1, 1, {0.0});
    if (!call(tamsellConn_mexFunction, 2, {big.get(), noNN.get(), noNode.get(), rho.get()}).failed)
        std::exit(2);
    const std::size_t arraysBefore = liveArrays();
    const std::size_t heapBefore = heapBytesInUse();
    for (int attempt = 0; attempt < 8; ++attempt) {
        {
            const CallResult refused = call(tamsellConn_mexFunction, 2,
                                            {big.get(), noNN.get(), allNodes.get(), rho.get()});
            if (!refused.failed || refused.error != "Out of memory.\n" || !refused.printed.empty())
                std::exit(4);
        }
        if (liveArrays() != arraysBefore)
            std::exit(5);
        if (heapBytesInUse() > heapBefore + megabyte)
            std::exit(6);
    }
    const CallResult next =
        call(tamsellConn_mexFunction, 2, {small.get(), noNN.get(), fewNodes.get(), rho.get()});
    if (next.failed ||
        doubleValues(next.outputs[0].get()) != doubleValues(expected.outputs[0].get()))
        std::exit(7);
    std::exit(0);
}

TEST(OutOfMemory, ScratchThatCannotBeObtainedIsRefusedAndReleased) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit leaves";
#else
    if (!addressSpaceLimitHolds())
        GTEST_SKIP() << "the address-space limit is not enforced here (as under qemu-user)";
    EXPECT_EXIT(refuseScratchThenRecover(false), ::testing::ExitedWithCode(0), "")
        << "the edge weights refused";
    EXPECT_EXIT(refuseScratchThenRecover(true), ::testing::ExitedWithCode(0), "")
        << "the edge weights obtained, a later block refused";
#endif
}

} // namespace
