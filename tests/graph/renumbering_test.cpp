// The way back from the breadth-first numbering along the walk of its
// cycles: in place, it gives what the copy gives, bit for bit, and an order
// that is no permutation (tables from elsewhere) ends without looping or
// leaving the column.
#include "renumbering.h"
#include "same_bits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

namespace {

std::vector<std::int32_t> walkOf(const std::vector<std::int32_t>& newNumber) {
    const std::int32_t n = static_cast<std::int32_t>(newNumber.size());
    std::vector<std::int32_t> walk(newNumber.size());
    std::vector<std::uint64_t> marks((newNumber.size() + 63) / 64);
    restoreWalkOf(newNumber.data(), n, walk.data(), marks.data());
    return walk;
}

} // namespace

TEST(Renumbering, RestoreAlongTheWalkIsTheCopysOrder) {
    std::mt19937 rng(7);
    // One node, a cycle of two, a word's edge and more, fixed points among them.
    for (std::int32_t n : {1, 2, 63, 64, 65, 1000}) {
        std::vector<std::int32_t> newNumber(static_cast<std::size_t>(n));
        std::iota(newNumber.begin(), newNumber.end(), 0);
        std::shuffle(newNumber.begin() + n / 4, newNumber.end(), rng);
        std::vector<double> column(static_cast<std::size_t>(n));
        std::uniform_real_distribution<double> value(0, 1);
        for (double& x : column)
            x = value(rng);
        std::vector<double> copied = column, scratch(column.size());
        restoreNodeOrder(copied.data(), n, newNumber.data(), scratch.data());
        restoreNodeOrderAlong(column.data(), n, walkOf(newNumber).data());
        EXPECT_EQ(bitsDifference(column, copied), "") << "n " << n;
    }
}

TEST(Renumbering, AnOrderThatIsNoPermutationEndsInTheColumn) {
    // 0 -> 1 -> 2 -> 2: the walk from 0 never comes back to it.
    const std::vector<std::int32_t> newNumber{1, 2, 2, 3};
    const std::vector<std::int32_t> walk = walkOf(newNumber);
    for (std::int32_t step : walk)
        EXPECT_LT(step < 0 ? ~step : step, 4);
    std::vector<double> column{10, 11, 12, 13};
    restoreNodeOrderAlong(column.data(), 4, walk.data());
    EXPECT_EQ(column[3], 13);
    // Any walk of entries in range, a cycle's start unmarked included.
    std::vector<double> other{1, 2, 3};
    const std::vector<std::int32_t> arbitrary{2, ~1, 0};
    restoreNodeOrderAlong(other.data(), 3, arbitrary.data());
}
