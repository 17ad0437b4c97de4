// The differential fuzzers: each decodes one input into a small problem,
// solves it by the plain reference and by every fast path, with their size
// thresholds forced low, and names the first result that differs (empty when
// all agree). Results must agree bit for bit, NaN sign and payload included
// (tests/same_bits.h), except distances of the distortion kernel, where any
// NaN equals any NaN: the plain loops leave the order of the operands of
// their commutative operations, and so which NaN they pass on, to the
// compiler.
#ifndef MEXDIST_TESTS_FUZZ_DIFFERENTIAL_H
#define MEXDIST_TESTS_FUZZ_DIFFERENTIAL_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace differential {

// "what: difference", or "" where there is no difference.
inline std::string labelled(const std::string& what, const std::string& difference) {
    return difference.empty() ? "" : what + ": " + difference;
}

// The path search: the plain column scan against the vector scans, rounded
// and not (full matrix); the plain list search against the renumbered one,
// forced and by its heuristic, and against the radix heap with its search
// again on the binary heap (neighbour lists). Every rule.
std::string pathMethodsFinding(const std::uint8_t* data, std::size_t size);

// The distortion kernel: the plain loops against the lane kernel of every
// available width in every layout, and against the default entry.
std::string distortionMethodsFinding(const std::uint8_t* data, std::size_t size);

// The pruned neighbour search, with and without each of its refinements,
// against the plain distance matrix and a stable sort of its rows.
std::string neighbourSearchFinding(const std::uint8_t* data, std::size_t size);

// The same search of sets given by their two gradient planes, its fallback
// to the kernel's rows included, against the plain matrix of their features.
std::string neighbourPlanesFinding(const std::uint8_t* data, std::size_t size);

// The threaded engine at 1 to 8 threads against one call of the module it
// stands for: columns of brevane5's distances and of tamsellConn's E2.
std::string engineThreadsFinding(const std::uint8_t* data, std::size_t size);

// The engine's knn operation at 1 to 4 threads and both searches of its
// core against a brute-force search by the formula, at every magnitude; the
// symmetric lists of those against their union edge by edge.
std::string engineKnnFinding(const std::uint8_t* data, std::size_t size);

} // namespace differential

#endif
