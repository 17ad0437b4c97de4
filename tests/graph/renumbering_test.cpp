// The way back from the breadth-first numbering: in place, cycle by cycle,
// it gives what the copy gives, bit for bit, and an order that is no
// permutation (tables from elsewhere) ends without looping.
#include "renumbering.h"
#include "same_bits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

TEST(Renumbering, InPlaceRestoreIsTheCopysOrder) {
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
        std::vector<std::uint64_t> marks((static_cast<std::size_t>(n) + 63) / 64, 0);
        restoreNodeOrderInPlace(column.data(), n, newNumber.data(), marks.data());
        EXPECT_EQ(bitsDifference(column, copied), "") << "n " << n;
        EXPECT_TRUE(
            std::all_of(marks.begin(), marks.end(), [](std::uint64_t w) { return w == 0; }));
    }
}

TEST(Renumbering, InPlaceRestoreEndsOnAnOrderThatIsNoPermutation) {
    // 0 -> 1 -> 2 -> 2: the walk from 0 never comes back to it.
    const std::vector<std::int32_t> newNumber{1, 2, 2, 3};
    std::vector<double> column{10, 11, 12, 13};
    std::vector<std::uint64_t> marks(1, 0);
    restoreNodeOrderInPlace(column.data(), 4, newNumber.data(), marks.data());
    EXPECT_EQ(column[3], 13);
    EXPECT_EQ(marks[0], 0u);
}
