#include "graphs.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace graphs {

using fuzz_reader::Reader;

namespace {

using fuzz_reader::down;
using fuzz_reader::up;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Full matrices of 1 to 50 nodes reach both sides of every step of the scans
// (2, 4, 8 and 16 entries); lists of up to 64 nodes, 12 neighbours each.
const int kMostMatrixNodes = 50;
const int kMostListNodes = 64;
const int kMostNeighbours = 12;
const int kMostSources = 4;

// Squared lengths worth trying: what the search treats specially (NaN,
// infinities, negatives, zeros of both signs), values one ulp apart, sums
// that round (0.1 + 0.2), the ends of the double and single ranges and the
// values around them that single precision rounds up, down or to infinity,
// the overflow of exp(sqrt(d)), huge and tiny magnitudes.
const double kEdgeValues[] = {
    0.0,
    -0.0,
    kNaN,
    -kNaN,
    kInf,
    -kInf,
    1.0,
    up(1.0),
    down(1.0),
    4.0,
    up(4.0),
    down(4.0),
    2.0,
    up(2.0),
    0.25,
    9.0,
    4.9e-324,
    down(std::numeric_limits<double>::min()),
    std::numeric_limits<double>::min(),
    1e-310,
    1e-300,
    1e-200,
    1e-40,
    1e-46,
    static_cast<double>(std::numeric_limits<float>::denorm_min()),
    static_cast<double>(std::numeric_limits<float>::min()),
    static_cast<double>(std::numeric_limits<float>::max()),
    up(static_cast<double>(std::numeric_limits<float>::max())),
    3.4028235677973366e38, // the largest float plus half its ulp: rounds to infinity
    down(3.4028235677973366e38),
    1e300,
    std::numeric_limits<double>::max(),
    1e154,
    -1.0,
    -4.0,
    -4.9e-324,
    1.0 + std::ldexp(1.0, -30), // between two floats
    1.0 + std::ldexp(1.0, -24), // half way between two floats
    1.0 + 3 * std::ldexp(1.0, -25),
    16777217.0,
    9007199254740992.0,
    9007199254740994.0,
    0.1,
    0.2,
    0.3,
    0.1 + 0.2,
    503791.0, // sqrt just below the overflow of exp at rho = 1
    503792.0, // just above
    3.0,
    5.0,
    8.0,
    16.0,
    25.0,
    0.5,
    1e-20,
    1e20,
    1e-5,
    1e-320,
    std::numeric_limits<double>::max() / 4,
    up(0.25),
    1e38,
    1e39,
    123456789.123,
    0.7071067811865476,
};
static_assert(sizeof kEdgeValues / sizeof kEdgeValues[0] == fuzz_reader::kTableValues, "");

// The other codes: whole numbers, with exact roots and equal sums.
double decodeEdgeValue(Reader& in) {
    return fuzz_reader::decodeValue(in, kEdgeValues, 191);
}

// The exponential rule's rho: ordinary, tiny (every weight rounds to 0) and
// large (most weights overflow).
const double kRhos[] = {1.0, 0.5, 2.0, 1e-300, 4.9e-324, 1000.0, 1e300, 1e-3};

// A pattern of count codes, read as they come.
std::vector<std::uint8_t> readPattern(Reader& in) {
    std::vector<std::uint8_t> pattern(1 + in.byte());
    for (std::uint8_t& code : pattern)
        code = in.byte();
    return pattern;
}

std::vector<double> readValuePattern(Reader& in) {
    std::vector<double> pattern(1 + in.byte());
    for (double& value : pattern)
        value = decodeEdgeValue(in);
    return pattern;
}

// Node u's j-th neighbour: u plus the pattern's offset for that entry, so that
// a repeated pattern gives many nodes the same shape of list; self-loops and
// repeated neighbours come with it.
void fillNeighbours(Reader& in, Graph& g) {
    const std::vector<std::uint8_t> offsets = readPattern(in);
    g.NN.resize(static_cast<std::size_t>(g.k) * g.n);
    for (std::size_t i = 0; i < g.NN.size(); ++i) {
        const std::size_t u = i / g.k;
        g.NN[i] = static_cast<std::int32_t>(1 + (u + offsets[i % offsets.size()]) % g.n);
    }
}

struct Point {
    int x, y;
};

// Points on an 8-by-8 grid, read as a pattern and repeated with a shift of
// one column per repetition: coincident points, and many equal distances.
std::vector<Point> readPoints(Reader& in, std::int32_t n) {
    std::vector<Point> pattern(1 + in.byte() % n);
    for (Point& p : pattern) {
        const std::uint8_t code = in.byte();
        p = {code % 8, code / 8 % 8};
    }
    std::vector<Point> points(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < points.size(); ++i) {
        const Point& p = pattern[i % pattern.size()];
        points[i] = {p.x + static_cast<int>(i / pattern.size()), p.y};
    }
    return points;
}

double squaredDistance(const Point& a, const Point& b) {
    const double dx = a.x - b.x, dy = a.y - b.y;
    return dx * dx + dy * dy;
}

// D2 from points: their squared distances, those above a limit (the limit
// code 255: none) absent.
void fillFromPoints(Reader& in, Graph& g) {
    const std::vector<Point> points = readPoints(in, g.n);
    const std::uint8_t limitCode = in.byte();
    const double limit = limitCode == 255 ? kInf : limitCode;
    auto entry = [&](std::size_t u, std::size_t to) {
        const double d = squaredDistance(points[u], points[to]);
        return d <= limit ? d : kInf;
    };
    if (g.k == 0) {
        g.D2.resize(static_cast<std::size_t>(g.n) * g.n);
        for (std::size_t i = 0; i < g.D2.size(); ++i)
            g.D2[i] = entry(i / g.n, i % g.n);
        return;
    }
    g.D2.resize(g.NN.size());
    for (std::size_t i = 0; i < g.D2.size(); ++i)
        g.D2[i] = entry(i / g.k, static_cast<std::size_t>(g.NN[i] - 1));
}

void fillFromPattern(Reader& in, Graph& g) {
    const std::vector<double> pattern = readValuePattern(in);
    g.D2.resize(g.k == 0 ? static_cast<std::size_t>(g.n) * g.n : g.NN.size());
    for (std::size_t i = 0; i < g.D2.size(); ++i)
        g.D2[i] = pattern[i % pattern.size()];
}

} // namespace

Graph decodeGraph(Reader& in) {
    Graph g;
    const std::uint8_t shape = in.byte();
    const bool lists = shape & 1;
    const int rule = (shape >> 1 & 3) % 3;
    g.rule = rule == 0   ? PathCostRule::Additive
             : rule == 1 ? PathCostRule::Minimax
                         : PathCostRule::Exponential;
    g.rho = g.rule == PathCostRule::Additive  ? 0.0
            : g.rule == PathCostRule::Minimax ? kInf
                                              : kRhos[shape >> 3 & 7];
    const bool fromPoints = shape >> 6 & 1;
    g.n = 1 + in.byte() % (lists ? kMostListNodes : kMostMatrixNodes);
    g.k = lists ? 1 + in.byte() % kMostNeighbours : 0;
    g.sources.resize(1 + in.byte() % kMostSources);
    for (std::int32_t& s : g.sources)
        s = in.byte() % g.n;
    if (lists)
        fillNeighbours(in, g);
    if (fromPoints)
        fillFromPoints(in, g);
    else
        fillFromPattern(in, g);
    // The rest: single entries overwritten, exact values beside near ties.
    while (!in.atEnd()) {
        const std::size_t at = in.word() % g.D2.size();
        g.D2[at] = decodeEdgeValue(in);
    }
    return g;
}

} // namespace graphs
