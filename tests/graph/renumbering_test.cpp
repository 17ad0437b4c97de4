// The breadth-first numbering against a plain queue, and the way back
// from it along the walk of its cycles: in place, on one thread or many, it
// gives what the copy gives, bit for bit, and an order that is no
// permutation (tables from elsewhere) ends without looping or leaving the
// column.
#include "renumbering.h"
#include "same_bits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

namespace {

std::vector<std::int32_t> walkOf(const std::vector<std::int32_t>& newNumber) {
    const std::int32_t n = static_cast<std::int32_t>(newNumber.size());
    std::vector<std::int32_t> walk(newNumber.size());
    std::vector<std::uint64_t> marks((newNumber.size() + 63) / 64);
    restoreWalkOf(newNumber.data(), n, walk.data(), marks.data());
    return walk;
}

// Runs the parts on threads of its own at once, or one after another in
// reverse order: the walk's workers may come in any order.
class TestParts : public SharedPathSearch::PartRunner {
  public:
    TestParts(int threads, bool reversed) : threads_(threads), reversed_(reversed) {}
    void run(std::int64_t parts, const std::function<void(std::int64_t)>& body) const override {
        if (reversed_) {
            for (std::int64_t part = parts - 1; part >= 0; --part)
                body(part);
            return;
        }
        std::vector<std::thread> team;
        for (std::int64_t part = 0; part < parts; ++part)
            team.emplace_back(body, part);
        for (std::thread& thread : team)
            thread.join();
    }
    int threads() const override { return threads_; }

  private:
    int threads_;
    bool reversed_;
};

// Node v's new number: where a plain FIFO search, restarted at the first
// node not reached, puts it.
std::vector<std::int32_t> plainOrder(std::int32_t n, std::int32_t k,
                                     const std::vector<std::int32_t>& NN) {
    std::vector<std::int32_t> number(static_cast<std::size_t>(n), -1);
    std::int32_t placed = 0;
    for (std::int32_t root = 0; root < n; ++root) {
        if (number[root] >= 0)
            continue;
        std::deque<std::int32_t> queue{root};
        number[root] = placed++;
        for (; !queue.empty(); queue.pop_front())
            for (std::int32_t j = 0; j < k; ++j) {
                const std::int32_t v = NN[std::size_t(k) * queue.front() + j] - 1;
                if (number[v] < 0) {
                    number[v] = placed++;
                    queue.push_back(v);
                }
            }
    }
    return number;
}

} // namespace

TEST(Renumbering, BreadthFirstOrderIsThePlainQueues) {
    // Lists of random nodes with repeats and self-loops, and lists that
    // reach few nodes, so that many searches start afresh.
    std::mt19937 rng(3);
    for (std::int32_t spread : {1, 5, 1000}) {
        const std::int32_t n = 3000, k = 4;
        std::vector<std::int32_t> NN(std::size_t(n) * k);
        for (std::int32_t u = 0; u < n; ++u)
            for (std::int32_t j = 0; j < k; ++j) {
                std::uniform_int_distribution<std::int32_t> near(std::max(0, u - spread),
                                                                 std::min(n - 1, u + spread));
                NN[std::size_t(k) * u + j] = near(rng) + 1;
            }
        std::vector<double> D2(NN.size(), 1.0);
        std::vector<std::int32_t> number(static_cast<std::size_t>(n)), queue(number.size());
        breadthFirstOrder(PathGraph{n, k, D2.data(), NN.data()}, number.data(), queue.data());
        EXPECT_EQ(number, plainOrder(n, k, NN)) << "spread " << spread;
        for (std::int32_t v = 0; v < n; ++v)
            ASSERT_EQ(queue[number[v]], v);
    }
}

TEST(Renumbering, ScatterOnThreadsIsTheSerialSum) {
    std::mt19937 rng(5);
    const std::int32_t n = 200000, k = 3;
    std::vector<std::int32_t> NN(std::size_t(n) * k), order(static_cast<std::size_t>(n));
    std::uniform_int_distribution<std::int32_t> node(1, n);
    for (std::int32_t& v : NN)
        v = node(rng);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<double> D2(NN.size(), 1.0);
    const PathGraph graph{n, k, D2.data(), NN.data()};
    for (int threads : {2, 3, 8})
        for (const std::int32_t* given : {static_cast<const std::int32_t*>(order.data()),
                                          static_cast<const std::int32_t*>(nullptr)})
            EXPECT_EQ(scatterOf(graph, given, TestParts(threads, threads == 3)),
                      scatterOf(graph, given))
                << threads << " threads";
}

TEST(Renumbering, WalkOnThreadsRestoresTheCopysOrder) {
    std::mt19937 rng(11);
    const std::int32_t n = 50000;
    std::vector<std::int32_t> identity(static_cast<std::size_t>(n));
    std::iota(identity.begin(), identity.end(), 0);
    // One cycle through every node; a random order (a few long cycles);
    // fixed points with short cycles among them.
    std::vector<std::int32_t> ring(identity.size()), shuffled = identity, pairs = identity;
    for (std::int32_t v = 0; v < n; ++v)
        ring[v] = (v + 1) % n;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    for (std::int32_t v = 0; v + 1 < n; v += 7)
        std::swap(pairs[v], pairs[v + 1]);
    std::vector<double> column(identity.size());
    std::uniform_real_distribution<double> value(0, 1);
    for (double& x : column)
        x = value(rng);
    for (const std::vector<std::int32_t>* newNumber : {&ring, &shuffled, &pairs, &identity})
        for (int threads : {2, 4, 16})
            for (bool reversed : {false, true}) {
                std::vector<std::int32_t> walk(identity.size());
                restoreWalkOf(newNumber->data(), n, walk.data(), TestParts(threads, reversed));
                std::vector<double> copied = column, scratch(column.size()), along = column;
                restoreNodeOrder(copied.data(), n, newNumber->data(), scratch.data());
                restoreNodeOrderAlong(along.data(), n, walk.data());
                EXPECT_EQ(bitsDifference(along, copied), "")
                    << threads << " threads, reversed " << reversed;
            }
}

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
