// The scatter of an order and the walk back shared out among the threads
// of a PartRunner, each giving what it gives on one thread.
#include "renumbering.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <vector>

std::int64_t scatterOf(const PathGraph& graph, const std::int32_t* order,
                       const SharedPathSearch::PartRunner& parts) {
    const std::int64_t samples = scatterSamples(graph);
    const std::int64_t count = std::min<std::int64_t>(4 * parts.threads(), samples);
    if (count <= 1)
        return scatterOf(graph, order);
    std::vector<std::int64_t> bits(static_cast<std::size_t>(count));
    parts.run(count, [&](std::int64_t part) {
        bits[static_cast<std::size_t>(part)] =
            scatterOfSamples(graph, order, samples * part / count, samples * (part + 1) / count);
    });
    std::int64_t total = 0;
    for (std::int64_t b : bits)
        total += b;
    return total;
}

namespace {

// A piece of a cycle as one worker walked it: from its start, the nodes
// that followed until the next was marked, which is another piece's start
// (its own where the piece is the whole cycle).
struct CyclePiece {
    std::int32_t start, next;
    std::size_t offset, length; // in its part's nodes
};

struct WalkPart {
    std::vector<std::int32_t> nodes;
    std::vector<CyclePiece> pieces;
};

} // namespace

void restoreWalkOf(const std::int32_t* newNumber, std::int32_t n, std::int32_t* walk,
                   const SharedPathSearch::PartRunner& parts) {
    const std::int64_t count = std::min<std::int64_t>(4 * parts.threads(), (n + 4095) / 4096);
    if (count <= 1) {
        std::vector<std::uint64_t> marks((static_cast<std::size_t>(n) + 63) / 64);
        restoreWalkOf(newNumber, n, walk, marks.data());
        return;
    }
    const std::size_t words = (static_cast<std::size_t>(n) + 31) / 32;
    std::unique_ptr<std::atomic<std::uint32_t>[]> marks(new std::atomic<std::uint32_t>[words]);
    for (std::size_t w = 0; w < words; ++w)
        marks[w].store(0, std::memory_order_relaxed);
    const auto mark = [&marks](std::int32_t v) {
        const std::uint32_t bit = std::uint32_t(1) << (v & 31);
        return (marks[static_cast<std::size_t>(v) >> 5].fetch_or(bit, std::memory_order_relaxed) &
                bit) == 0;
    };
    // Every worker starts pieces at the unmarked nodes of its part of the
    // nodes and follows each until a marked node: the first walker to mark
    // a node owns it, so the pieces cover every cycle once.
    std::vector<WalkPart> walked(static_cast<std::size_t>(count));
    const auto walkPart = [&](std::int64_t part) {
        WalkPart& own = walked[static_cast<std::size_t>(part)];
        const std::int32_t first = static_cast<std::int32_t>(std::int64_t(n) * part / count);
        const std::int32_t end = static_cast<std::int32_t>(std::int64_t(n) * (part + 1) / count);
        for (std::int32_t start = first; start < end; ++start) {
            if (!mark(start))
                continue;
            CyclePiece piece{start, start, own.nodes.size(), 0};
            own.nodes.push_back(start);
            std::int32_t v = newNumber[start];
            for (; mark(v); v = newNumber[v])
                own.nodes.push_back(v);
            piece.next = v;
            piece.length = own.nodes.size() - piece.offset;
            own.pieces.push_back(piece);
        }
    };
    // A part that runs out of memory is told here, on the calling thread:
    // a runner may go on with the other parts, and the walk would miss its
    // nodes.
    std::atomic<bool> outOfMemory{false};
    parts.run(count, [&](std::int64_t part) {
        try {
            walkPart(part);
        } catch (const std::bad_alloc&) {
            outOfMemory.store(true);
        }
    });
    if (outOfMemory.load())
        throw std::bad_alloc();

    // The pieces joined into cycles, each written whole, its first node as ~.
    struct Open {
        std::int32_t start;
        std::size_t part, piece;
    };
    std::vector<Open> open;
    for (std::size_t p = 0; p < walked.size(); ++p)
        for (std::size_t i = 0; i < walked[p].pieces.size(); ++i)
            if (walked[p].pieces[i].next != walked[p].pieces[i].start)
                open.push_back({walked[p].pieces[i].start, p, i});
    std::sort(open.begin(), open.end(),
              [](const Open& a, const Open& b) { return a.start < b.start; });
    std::vector<char> written(open.size(), 0);
    std::size_t placed = 0;
    const auto copy = [&](const WalkPart& part, const CyclePiece& piece, bool head) {
        std::copy(part.nodes.begin() + static_cast<std::ptrdiff_t>(piece.offset),
                  part.nodes.begin() + static_cast<std::ptrdiff_t>(piece.offset + piece.length),
                  walk + placed);
        if (head)
            walk[placed] = ~walk[placed];
        placed += piece.length;
    };
    const auto openAt = [&open](std::int32_t start) {
        const auto at = std::lower_bound(open.begin(), open.end(), start,
                                         [](const Open& o, std::int32_t s) { return o.start < s; });
        return at != open.end() && at->start == start ? static_cast<std::size_t>(at - open.begin())
                                                      : open.size();
    };
    for (const WalkPart& part : walked)
        for (const CyclePiece& piece : part.pieces)
            if (piece.next == piece.start)
                copy(part, piece, true);
    for (std::size_t i = 0; i < open.size(); ++i) {
        for (std::size_t at = i; at < open.size() && !written[at];) {
            written[at] = 1;
            const WalkPart& part = walked[open[at].part];
            const CyclePiece& piece = part.pieces[open[at].piece];
            copy(part, piece, at == i);
            at = openAt(piece.next);
        }
    }
    std::fill(walk + placed, walk + n, ~std::int32_t(0));
}
