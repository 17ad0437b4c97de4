// Writes the seed corpus: valid and refused calls of each module, named
// ok-* or refused-* by how they end, and a few problems for each
// differential harness. Usage: fuzz_make_corpus <corpus dir>.
// The output is kept in the repository; the build does not run this.
#include "fuzz_call.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

namespace fs = std::filesystem;
using fuzz_call::CallEncoder;
using K = fuzz_call::InputKind;

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

void write(const fs::path& dir, const char* name, const std::vector<std::uint8_t>& bytes) {
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void write(const fs::path& dir, const char* name, const CallEncoder& call) {
    write(dir, name, call.bytes());
}

void tamsellSeeds(const fs::path& dir) {
    const std::vector<double> line = {0, 1, 4, kInf, 1, 0, 1, 9, 4, 1, 0, 4, kInf, 9, 4, 0};
    const std::vector<double> three = {0, 1, 4, 1, 0, 1, 4, 1, 0};
    const std::vector<double> lists = {1, 4, 1, 1, 4, 1};
    const std::vector<double> nn = {2, 3, 1, 3, 1, 2};
    auto full = [&](int nrhs, int nlhs) {
        CallEncoder c(nrhs, nlhs);
        c.input(K::Double, {3, 3}, three).input(K::Empty, {0, 0});
        return c;
    };

    write(dir, "ok-help", CallEncoder(0, 2));
    write(dir, "ok-worked-call",
          CallEncoder(4, 2)
              .input(K::Double, {4, 4}, line)
              .input(K::Empty, {0, 0})
              .input(K::Double, {1, 2}, {1, 4})
              .input(K::Double, {1, 1}, {0}));
    write(dir, "ok-default-rho", full(3, 2).input(K::Double, {1, 2}, {1, 3}));
    write(dir, "ok-fractional-subset",
          full(4, 2).input(K::Double, {1, 3}, {2.7, 1.5, 3}).input(K::Double, {1, 1}, {kInf}));
    write(dir, "ok-neighbour-lists",
          CallEncoder(4, 2)
              .input(K::Double, {2, 3}, lists)
              .input(K::Int32, {2, 3}, nn)
              .input(K::Double, {1, 2}, {1, 2})
              .input(K::Double, {1, 1}, {1.5}));
    write(dir, "ok-lists-without-edges",
          CallEncoder(4, 2)
              .input(K::Double, {2, 3}, {kNaN, kInf, -1, 0, 1e300})
              .input(K::Int32, {2, 3}, nn)
              .input(K::Double, {1, 1}, {3})
              .input(K::Double, {1, 1}, {0}));
    write(dir, "ok-complex-d2",
          CallEncoder(3, 2)
              .input(K::Complex, {3, 3}, three)
              .input(K::Empty, {0, 0})
              .input(K::Double, {1, 1}, {2}));
    write(dir, "ok-larger-lists",
          CallEncoder(3, 2)
              .input(K::Double, {4, 200}, {1, 2, 0.5, 9, kInf})
              .input(K::Int32, {4, 200}, {2, 3, 4, 5, 6, 1, 7})
              .input(K::Double, {1, 8}, {1, 2, 3, 5, 8, 13, 21, 34}));

    write(dir, "refused-one-output", full(3, 1).input(K::Double, {1, 1}, {1}));
    write(dir, "refused-two-inputs", full(2, 2));
    write(dir, "refused-five-inputs",
          full(5, 2)
              .input(K::Double, {1, 1}, {1})
              .input(K::Double, {1, 1}, {1})
              .input(K::Double, {1, 1}, {1}));
    write(dir, "refused-not-square",
          CallEncoder(3, 2)
              .input(K::Double, {2, 3}, lists)
              .input(K::Empty, {0, 0})
              .input(K::Double, {1, 1}, {1}));
    write(dir, "refused-nn-double",
          CallEncoder(3, 2)
              .input(K::Double, {2, 3}, lists)
              .input(K::Double, {2, 3}, nn)
              .input(K::Double, {1, 1}, {1}));
    write(dir, "refused-nn-size",
          CallEncoder(3, 2)
              .input(K::Double, {2, 3}, lists)
              .input(K::Int32, {1, 3}, nn)
              .input(K::Double, {1, 1}, {1}));
    write(dir, "refused-subset-2^31-wide", full(3, 2).input(K::Double, {1, 2147483648u}, {1}));
    write(dir, "refused-d2-2^40",
          CallEncoder(3, 2)
              .input(K::Double, {std::uint64_t(1) << 40, 1}, {0})
              .input(K::Empty, {0, 0})
              .input(K::Double, {1, 1}, {1}));
    write(dir, "refused-empty-d2",
          CallEncoder(3, 2)
              .input(K::Empty, {0, 0})
              .input(K::Empty, {0, 0})
              .input(K::Double, {1, 1}, {1}));
    write(dir, "refused-single-d2",
          CallEncoder(3, 2)
              .input(K::Single, {3, 3}, three)
              .input(K::Empty, {0, 0})
              .input(K::Double, {1, 1}, {1}));
    write(dir, "refused-sparse-d2",
          CallEncoder(3, 2)
              .input(K::Sparse, {3, 3})
              .input(K::Empty, {0, 0})
              .input(K::Double, {1, 1}, {1}));
    write(dir, "refused-char-subset", full(3, 2).input(K::Char, {1, 1}, {1}));
    write(dir, "refused-logical-subset", full(3, 2).input(K::Logical, {1, 1}, {1}));
    write(dir, "refused-column-subset", full(3, 2).input(K::Double, {2, 1}, {1, 2}));
    write(dir, "refused-rho-negative",
          full(4, 2).input(K::Double, {1, 1}, {1}).input(K::Double, {1, 1}, {-0.5}));
    write(dir, "refused-rho-nan",
          full(4, 2).input(K::Double, {1, 1}, {1}).input(K::Double, {1, 1}, {kNaN}));
    write(dir, "refused-rho-int32",
          full(4, 2).input(K::Double, {1, 1}, {1}).input(K::Int32, {1, 1}, {1}));
    write(dir, "refused-subset-0", full(3, 2).input(K::Double, {1, 2}, {1, 0}));
    write(dir, "refused-subset-n+1", full(3, 2).input(K::Double, {1, 1}, {4}));
    write(dir, "refused-subset-nan", full(3, 2).input(K::Double, {1, 1}, {kNaN}));
    write(dir, "refused-subset-2^32+2", full(3, 2).input(K::Double, {1, 1}, {4294967298.0}));
    write(dir, "refused-nn-out-of-range",
          CallEncoder(3, 2)
              .input(K::Double, {2, 3}, lists)
              .input(K::Int32, {2, 3}, {2, 3, 1, 4, 1, 2})
              .input(K::Double, {1, 1}, {1}));
}

// Two images of two pixels (rows 2, cols 1): feature 1 is (0, 1) in image 1
// and (1, 1) in image 2, every other feature 0.
std::vector<double> twoPixelImages() {
    std::vector<double> values(2 * 1 * 2 * 18, 0.0);
    values[1] = 1;
    values[2] = 1;
    values[3] = 1;
    return values;
}

void distortionSeeds(const fs::path& dir) {
    const std::vector<double> images = twoPixelImages();
    // The scalar inputs, after whatever feature inputs c already holds.
    auto withScalars = [](CallEncoder c, std::vector<double> scalars) {
        for (double s : scalars)
            c.input(K::Double, {1, 1}, {s});
        return c;
    };
    auto call = [&](int nrhs, int nlhs, std::vector<double> scalars) {
        CallEncoder c(nrhs, nlhs);
        c.input(K::Double, {2, 1, 2, 18}, images).input(K::Double, {72, 1}, images);
        return withScalars(c, scalars);
    };

    write(dir, "ok-worked-call", call(7, 1, {2, 2, 2, 1, 1}));
    write(dir, "ok-no-outputs", call(7, 0, {2, 1, 2, 1, 0}));
    write(dir, "ok-radius-nan", call(7, 1, {2, 2, 2, 1, kNaN}));
    write(dir, "ok-radius-2^31-1", call(7, 1, {1, 2, 2, 1, 2147483647.0}));
    write(dir, "ok-fractional-sizes", call(7, 1, {2.7, 0.9999999999999999, 2, 1.5, -1}));
    write(dir, "ok-eighth-input", call(8, 1, {2, 2, 1, 2, 1}).input(K::Int32, {1, 1}, {7}));
    write(dir, "ok-features-nan-inf",
          withScalars(CallEncoder(7, 1)
                          .input(K::Double, {3, 2, 1, 18}, {0, kNaN, 1, -0.0, 1e300})
                          .input(K::Double, {3, 2, 2, 18}, {kInf, 2, 0.5, 0}),
                      {1, 2, 3, 2, 1}));
    write(dir, "ok-no-pixels",
          withScalars(CallEncoder(7, 1).input(K::Empty, {0, 0}).input(K::Empty, {0, 0}),
                      {3, 1, 0, 2147483647.0, 1}));
    write(dir, "ok-no-images",
          withScalars(CallEncoder(7, 1).input(K::Empty, {0, 0}).input(K::Empty, {0, 0}),
                      {0, 0, 2147483647.5, 2147483647.0, 2147483647.0}));
    write(dir, "ok-complex-features",
          withScalars(CallEncoder(7, 1)
                          .input(K::Complex, {2, 1, 2, 18}, images)
                          .input(K::Double, {72, 1}, images),
                      {2, 2, 2, 1, 1}));

    write(dir, "refused-six-inputs", call(6, 1, {2, 2, 2, 1}));
    write(dir, "refused-two-outputs", call(7, 2, {2, 2, 2, 1, 1}));
    write(dir, "refused-single-count",
          CallEncoder(7, 1)
              .input(K::Double, {72, 1}, images)
              .input(K::Double, {72, 1}, images)
              .input(K::Single, {1, 1}, {2})
              .input(K::Double, {1, 1}, {2})
              .input(K::Double, {1, 1}, {2})
              .input(K::Double, {1, 1}, {1})
              .input(K::Double, {1, 1}, {1}));
    write(dir, "refused-char-features",
          withScalars(
              CallEncoder(7, 1).input(K::Char, {72, 1}, images).input(K::Double, {72, 1}, images),
              {2, 2, 2, 1, 1}));
    write(dir, "refused-sparse-radius", call(7, 1, {2, 2, 2, 1}).input(K::Sparse, {1, 1}));
    write(dir, "refused-empty-radius", call(7, 1, {2, 2, 2, 1}).input(K::Empty, {0, 0}));
    write(dir, "refused-count-2^31", call(7, 1, {2147483648.0, 2, 2, 1, 1}));
    write(dir, "refused-rows-nan", call(7, 1, {2, 2, kNaN, 1, 1}));
    write(dir, "refused-cols-minus-1", call(7, 1, {2, 2, 2, -1, 1}));
    write(dir, "refused-short-features", call(7, 1, {2, 3, 2, 1, 1}));
    write(dir, "refused-features-product-overflow", call(7, 1, {119304648.0, 2, 46341, 46341, 1}));
    write(dir, "refused-features-without-data",
          withScalars(CallEncoder(7, 1)
                          .input(K::Double, {2, 2147483648u}, {1})
                          .input(K::Double, {72, 1}, images),
                      {2, 2, 2, 1, 1}));
    // No pixels, so nothing to hold, but 2^31 entries of dist: the host is
    // out of memory.
    write(dir, "refused-dist-too-large",
          withScalars(CallEncoder(7, 1).input(K::Empty, {0, 0}).input(K::Empty, {0, 0}),
                      {46341, 46341, 0, 1, 1}));
}

// Seeds of the differential harnesses, byte by byte in the order their
// decoders read them (graphs.cpp, feature_stacks.cpp and the harnesses).
using Bytes = std::vector<std::uint8_t>;

Bytes joined(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Full matrix from points, additive: 33 nodes, 4 sources (one twice), 9
// points repeated with a shift, no distance limit.
const Bytes kFullMatrix33Points = {0x40, 32, 3, 0, 5, 5, 32, 8, 0, 1, 8, 9, 18, 3, 24, 7, 63, 255};
// Lists from points, exponential at rho = 1: 64 nodes, 8 neighbours, 2
// sources; offsets 1, 2, 3, 5, 8, 13, 21, 0 (a self-loop); 16 points.
const Bytes kLists64Points = {0x45, 63, 7, 1, 0,  40, 7,  1,  2,  3,  5,  8,  13, 21, 0,  15, 0,
                              1,    2,  3, 9, 10, 11, 17, 18, 19, 25, 26, 27, 33, 34, 35, 255};

// 3 x 5 pixels, 2 A images, 17 B images (lanes over B), radius 2, the
// default band; 40 values, B shifted by 5; one value moved one ulp up.
Bytes overBPacked() {
    Bytes overB = {3, 5, 2, 138, 4, 255, 39};
    for (std::uint8_t v = 0; v < 40; ++v)
        overB.push_back(static_cast<std::uint8_t>(v % 3 == 0 ? 64 + v % 16 : v));
    overB.insert(overB.end(), {5, 0, 3, 1, 7, 0, 1});
    return overB;
}

void pathMethodSeeds(const fs::path& dir) {
    write(dir, "full-matrix-33-points", kFullMatrix33Points);
    // Full matrix from a pattern, minimax: 17 nodes, one source; values 1,
    // +Inf, 1 + ulp, NaN, whole 4, a float boundary.
    write(dir, "full-matrix-17-pattern-minimax", {0x02, 16, 0, 3, 5, 6, 4, 7, 2, 68, 28});
    write(dir, "lists-64-points-exponential", kLists64Points);
    // Lists from a pattern, additive: 20 nodes, 3 neighbours (one repeated),
    // values with ties and a negative; one entry overwritten with NaN.
    write(dir, "lists-20-pattern-ties",
          {0x01, 19, 2, 0, 7, 2, 1, 1, 4, 3, 65, 65, 68, 32, 5, 0, 2});
    // Lists, exponential at the smallest rho: 29 nodes, 2 neighbours (offsets
    // 1 and 42), every weight 0, so every key ties (the radix heap must give
    // up on its first pop of an equal key).
    write(dir, "lists-29-zero-weights-ties", {0x25, 0x5c, 1, 0xbc, 0x49, 1, 1, 0x2a});
}

void distortionMethodSeeds(const fs::path& dir) {
    // 4 x 3 pixels, 33 A images (lanes over A), 2 B images, radius 1, one
    // row per band; a pattern of 7 values, B shifted by 0 (A and B share
    // pixels); then image 0 of A copied onto image 1 of B.
    write(dir, "packed-A-33-by-2-one-row-bands",
          {4, 3, 141, 2, 3, 0, 6, 64, 65, 66, 6, 7, 64, 67, 0, 0, 0, 1, 0, 0, 1});
    write(dir, "packed-B-2-by-17-windows", overBPacked());
    // 2 x 2 pixels, 3 by 3 images, radius past the image: NaN and infinities
    // beside exact matches.
    write(dir, "nan-inf-beside-matches", {2, 2, 3, 3, 251, 255, 4, 2, 4, 5, 64, 0, 0});
}

// k, the two-plane masks of A and B, the split and the block of the queries
// come first.
void neighbourSeeds(const fs::path& dir) {
    // Two-plane images on both sides, k = 3, two ranges of queries.
    write(dir, "two-plane-images-k-3", joined({2, 0xff, 0xff, 1, 0}, overBPacked()));
    // A finding of the fuzzer against the search whose two-plane bound,
    // summed out of the distance's order, lacks its safety factor: 6 x 1
    // pixels, 3 images a side, radius past the image, k = 2, every B image
    // and one A image two-plane.
    write(dir, "two-plane-bound-safety-factor",
          {0x0a, 0x0a, 0xf7, 0xff, 0x17, 0x18, 0x1c, 0x1c, 0x1c, 0x1c, 0x1c, 0x1c, 0x1c, 0xf7});
}

// The operation (0 distortion, 1 rhopath, 2 neighbours) and the codes of
// the first and last column come first.
void engineThreadSeeds(const fs::path& dir) {
    write(dir, "distortion-columns-3-to-14-of-17", joined({0, 2, 12}, overBPacked()));
    write(dir, "rhopath-full-matrix-columns-2-to-3", joined({1, 1, 2}, kFullMatrix33Points));
    write(dir, "rhopath-lists-columns-1-to-2", joined({1, 0, 2}, kLists64Points));
    // Then k and the two-plane mask: k = 3, every image two-plane.
    write(dir, "neighbours-two-plane-k-3", joined({2, 0, 1, 2, 0xff}, overBPacked()));
}

// d, n, k, the codes of the first and last query, the scale (code 8e
// gives 2^(8e - 1100)) and the flags come first, then the value codes
// (below 64 the harness's table, from 64 on whole numbers mod 9).
void engineKnnSeeds(const fs::path& dir) {
    // The nine points of 2^-537 on a line whose squared distances are
    // subnormal (1.5 1.875 ... -32.875 times 2^-537) as raw values times
    // 2^4, the scale 2^-4; k = 1, all queries.
    std::vector<std::uint8_t> line = {0, 7, 0, 0, 255, 137, 0};
    for (double value : {1.5, 1.875, 14.625, -32.25, 28.125, -31.25, -27.0, -27.125, -32.875}) {
        const double scaled = std::ldexp(value, -533);
        std::uint64_t bits;
        std::memcpy(&bits, &scaled, sizeof bits);
        line.push_back(255);
        for (int i = 0; i < 8; ++i)
            line.push_back(std::uint8_t(bits >> (8 * i)));
    }
    write(dir, "subnormal-line-9-points-k-1", line);
    // 8-D, 40 points of whole numbers 0..8 times 2^-540, k = 5, queries 3
    // to 20 (subnormal squares, ties everywhere).
    std::vector<std::uint8_t> tiny = {7, 38, 4, 2, 18, 55, 0};
    for (int i = 0; i < 8 * 40; ++i)
        tiny.push_back(std::uint8_t(64 + (i * 7) % 9));
    write(dir, "subnormal-ties-8-d-k-5", tiny);
    // 30-D single precision, every point a scale of its own.
    std::vector<std::uint8_t> mixed = {29, 20, 3, 0, 255, 137, 3};
    for (int p = 0; p < 22; ++p) {
        mixed.push_back(std::uint8_t(p * 11));
        for (int i = 0; i < 30; ++i)
            mixed.push_back(std::uint8_t((p * 31 + i * 17) % 70));
    }
    write(dir, "mixed-scales-single-30-d", mixed);
    // Near overflow: 1e153 and its neighbours of the table, 6-D.
    std::vector<std::uint8_t> huge = {5, 30, 2, 0, 255, 137, 0};
    for (int i = 0; i < 6 * 32; ++i)
        huge.push_back(std::uint8_t(i % 3 == 0 ? 24 : i % 3 == 1 ? 25 : 64 + i % 9));
    write(dir, "near-overflow-6-d-k-2", huge);
    // 230 points in 12-D, k = 10, all queries: three blocks of the search by
    // pairs, the first 40 points from the table, the rest whole numbers.
    std::vector<std::uint8_t> many = {11, 28, 9, 0, 230, 137, 4};
    for (int i = 0; i < 12 * 40; ++i)
        many.push_back(std::uint8_t(i % 5 == 0 ? 8 + i % 3 : 64 + (i * 5) % 9));
    write(dir, "many-points-12-d-k-10", many);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    tamsellSeeds(root / "tamsellConn");
    distortionSeeds(root / "brevane5");
    distortionSeeds(root / "brevane");
    pathMethodSeeds(root / "path_methods");
    distortionMethodSeeds(root / "distortion_methods");
    neighbourSeeds(root / "neighbour_search");
    neighbourSeeds(root / "neighbour_planes"); // the same input
    engineThreadSeeds(root / "engine_threads");
    engineKnnSeeds(root / "engine_knn");
    return 0;
}
