// Small feature stacks decoded from fuzz input, for the differential
// harnesses of the distortion kernel.
//
// Input: the image size, the two counts (small, or just above and below a
// lane group), the radius, the band size of the packed A lanes; then a
// pattern of value codes repeated over both stacks (set B's shifted by an
// offset), and last, for as long as the input lasts, edits: images and
// pixels copied (exact matches), single values set or moved by one ulp
// (near ties).
#ifndef MEXDIST_TESTS_FUZZ_FEATURE_STACKS_H
#define MEXDIST_TESTS_FUZZ_FEATURE_STACKS_H

#include "distortion_kernel.h"
#include "fuzz_reader.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace feature_stacks {

struct Problem {
    std::uint32_t rows = 0, cols = 0, countA = 0, countB = 0;
    std::int32_t radius = 0;
    std::size_t bandBytes = 1;
    std::vector<double> featA, featB;
};

// Reads the rest of the input into a problem whose plain work stays small.
Problem decodeProblem(fuzz_reader::Reader& in);

// The problem as the kernel takes it.
DistortionJob jobOf(const Problem& p);

// countA * countB entries of -1, to be written.
std::vector<double> emptyResult(const Problem& p);

// The entries by the plain loops.
std::vector<double> plainDistances(const Problem& p);

// Gives the images whose bit (t % 8) is set in maskA (set A) or maskB (set
// B) the structure of the neighbour search's cheap bound: their 18 features
// become the 3 x 3 context of their own features 8 and 9, borders replicated.
void giveTwoPlaneStructures(Problem& p, std::uint8_t maskA, std::uint8_t maskB);

// The k nearest B images of every A image: the first k of each row of the
// plain matrix sorted stably in ascending order, NaN after every number;
// k indices (1-based) and k distances per A image, A image after A image.
struct Neighbours {
    std::vector<double> idx, dist;
};
Neighbours plainNeighbours(const Problem& p, std::uint32_t k);

} // namespace feature_stacks

#endif
