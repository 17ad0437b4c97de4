/*
 * Builds a list of small calls for the engine to accept, runs a call by operation name and judges
 * its outcome. Each entry holds the handles of its own input matrices; a caller takes raw pointers
 * from them, may put another value in one position, and passes them to callEngine, so the list
 * must outlive those calls. outcomeFinding then compares the result with a count of live matrices
 * taken before the call, once the inputs exist, and while the result still holds its outputs.
 * Building the list itself runs the engine twice, for tables and for their size.
 */
#include "engine_call_table.h"

#include "modules.h"

#include <utility>

using namespace embedded_host;

namespace engine_calls {

namespace {

// Widens byte by byte into a row of char16_t, which is right for the ASCII operation names used
// here.
Array text(const std::string& value) {
    return charMatrix(1, value.size(), std::vector<char16_t>(value.begin(), value.end()));
}

// Moves the handles in one at a time, as an initializer list would have to copy them. The fold
// runs left to right, so an argument's place is its input position.
template <typename... Arrays> std::vector<Array> listOf(Arrays... arrays) {
    std::vector<Array> list;
    (list.push_back(std::move(arrays)), ...);
    return list;
}

// Two images of 2 x 1 pixels in each set.
std::vector<Array> imageInputs() {
    // 18 features x 2 rows x 1 column x 2 images = 72 values. The scalars after the stacks are the
    // two image counts, rows, columns and radius, at positions 2 to 6.
    std::vector<double> features(72);
    for (std::size_t i = 0; i < features.size(); ++i)
        features[i] = double(i % 7);
    return listOf(doubleMatrix(72, 1, features), doubleMatrix(72, 1, features), doubleScalar(2),
                  doubleScalar(2), doubleScalar(2), doubleScalar(1), doubleScalar(1));
}

// A ring of four nodes, two neighbours each.
Array ringD2() {
    return doubleMatrix(2, 4, {1, 1, 1, 1, 1, 1, 1, 1});
}
Array ringNN() {
    // Column-major with node numbers from 1: node 1 lists 2 and 4, node 2 lists 3 and 1, node 3
    // lists 4 and 2, node 4 lists 1 and 3.
    return int32Matrix(2, 4, {2, 4, 3, 1, 4, 2, 1, 3});
}

} // namespace

// The last field of an entry counts from 0 and leaves out the operation's name. It must move along
// when inputs are added before the thread count.
std::vector<EngineCall> validCalls() {
    std::vector<EngineCall> calls;
    calls.push_back({"cores", 1, {}, -1});

    std::vector<Array> distortion = imageInputs();
    // First column, last column and threads follow the seven shared inputs, so threads lands at
    // position 9.
    for (Array& a : listOf(doubleScalar(1), doubleScalar(2), doubleScalar(2)))
        distortion.push_back(std::move(a));
    calls.push_back({"distortion", 2, std::move(distortion), 9});

    std::vector<Array> neighbours = imageInputs();
    // One scalar more than distortion takes, which moves threads to position 10.
    for (Array& a : listOf(doubleScalar(1), doubleScalar(1), doubleScalar(2), doubleScalar(2)))
        neighbours.push_back(std::move(a));
    calls.push_back({"neighbours", 3, std::move(neighbours), 10});

    std::vector<double> points(10);
    // Gives 0 1 4 4 1 0 1 4 4 1, so the five columns (0,1), (4,4), (1,0), (1,4) and (4,1) are all
    // different.
    for (std::size_t i = 0; i < points.size(); ++i)
        points[i] = double(i * i % 5);
    // Threads is at position 4 here, not last: another scalar follows it.
    calls.push_back({"knn", 3,
                     listOf(doubleMatrix(2, 5, points), doubleScalar(2), doubleScalar(1),
                            doubleScalar(5), doubleScalar(2), doubleScalar(10)),
                     4});

    calls.push_back({"rhotables", 1, listOf(ringD2(), ringNN(), doubleScalar(2)), -1});
    // A lambda, because each entry takes its matrices over and the next one needs fresh ones.
    auto rhopath = [] {
        return listOf(ringD2(), ringNN(), doubleMatrix(1, 2, {1, 3}), doubleScalar(2),
                      doubleScalar(1), doubleScalar(2), doubleScalar(2));
    };
    calls.push_back({"rhopath", 2, rhopath(), 6});
    {
        // Named variables keep these matrices alive through the call, which gets only raw
        // pointers.
        Array D2 = ringD2(), NN = ringNN(), rho = doubleScalar(2);
        CallResult tables = callEngine("rhotables", 1, {D2.get(), NN.get(), rho.get()});
        std::vector<Array> withTables = rhopath();
        // If making the tables failed there is no output to take. An empty matrix stands in, with
        // which rhopath builds its own tables, and the list keeps its length.
        withTables.push_back(tables.failed ? doubleMatrix(0, 0) : std::move(tables.outputs[0]));
        calls.push_back({"rhopath", 2, std::move(withTables), 6});
    }
    // New calls go here, after the others: the fuzz seeds name a call by
    // its place in this list.
    std::vector<Array> inPlace = rhopath();
    // Empty tables, a budget of 10 s and the whole result: 4 nodes by 2 subset entries.
    for (Array& a : listOf(doubleMatrix(0, 0), doubleScalar(10), doubleMatrix(4, 2)))
        inPlace.push_back(std::move(a));
    calls.push_back({"rhopath", 2, std::move(inPlace), 6});
    // In place: a budget and the whole result the columns go into.
    std::vector<Array> distortionInPlace = imageInputs();
    for (Array& a : listOf(doubleScalar(1), doubleScalar(2), doubleScalar(2), doubleScalar(10),
                           doubleMatrix(2, 2)))
        distortionInPlace.push_back(std::move(a));
    calls.push_back({"distortion", 2, std::move(distortionInPlace), 9});
    // The same two sets as images of 2 x 1 pixels.
    auto images = [] { return doubleMatrix(2, 2, {0, 3, 1, 6}); };
    calls.push_back({"imagedistortion", 2,
                     listOf(images(), images(), doubleScalar(2), doubleScalar(2), doubleScalar(2),
                            doubleScalar(1), doubleScalar(1), doubleScalar(1), doubleScalar(2),
                            doubleScalar(2)),
                     9});
    calls.push_back({"imageneighbours", 3,
                     listOf(images(), images(), doubleScalar(2), doubleScalar(2), doubleScalar(2),
                            doubleScalar(1), doubleScalar(1), doubleScalar(1), doubleScalar(1),
                            doubleScalar(2), doubleScalar(2)),
                     10});
    calls.push_back({"planes", 1,
                     listOf(images(), doubleScalar(2), doubleScalar(2), doubleScalar(1),
                            doubleScalar(1), doubleScalar(2), doubleScalar(2)),
                     6});
    // Position 2 is the thread count here, while in rhotables the same position is rho.
    calls.push_back({"symmetric", 2, listOf(ringD2(), ringNN(), doubleScalar(2)), 2});
    // The tables' checksums on threads, and the image form in place.
    calls.push_back(
        {"rhotables", 1, listOf(ringD2(), ringNN(), doubleScalar(2), doubleScalar(2)), 3});
    calls.push_back({"imagedistortion", 2,
                     listOf(images(), images(), doubleScalar(2), doubleScalar(2), doubleScalar(2),
                            doubleScalar(1), doubleScalar(1), doubleScalar(1), doubleScalar(2),
                            doubleScalar(2), doubleScalar(10), doubleMatrix(2, 2)),
                     9});
    // A driver's job keeping the knn index.
    calls.push_back({"knn", 3,
                     listOf(doubleMatrix(2, 5, points), doubleScalar(2), doubleScalar(1),
                            doubleScalar(5), doubleScalar(2), doubleScalar(10), doubleScalar(3)),
                     4});
    // The neighbour search in place: a budget and the job's found; the image
    // form on its planes (2 x 1 pixels, two planes, two images).
    std::vector<Array> neighboursInPlace = imageInputs();
    for (Array& a : listOf(doubleScalar(1), doubleScalar(1), doubleScalar(2), doubleScalar(2),
                           doubleScalar(10), doubleMatrix(2, 2)))
        neighboursInPlace.push_back(std::move(a));
    calls.push_back({"neighbours", 3, std::move(neighboursInPlace), 10});
    // 2 pixels x 2 planes x 2 images = 8 values.
    auto planes = [] { return doubleMatrix(8, 1, {3, 0, 5, 0, 1, 1, 2, 2}); };
    calls.push_back(
        {"imageneighbours", 3,
         listOf(images(), images(), doubleScalar(2), doubleScalar(2), doubleScalar(2),
                doubleScalar(1), doubleScalar(1), doubleScalar(1), doubleScalar(1), doubleScalar(2),
                doubleScalar(2), planes(), planes(), doubleScalar(10), doubleMatrix(2, 2)),
         10});
    // The tables' size, and the tables written into a matrix of that size
    // in place.
    calls.push_back(
        {"rhotables", 1,
         listOf(ringD2(), ringNN(), doubleScalar(2), doubleScalar(2), doubleMatrix(0, 0)), 3});
    {
        Array D2 = ringD2(), NN = ringNN(), rho = doubleScalar(2), threads = doubleScalar(2);
        Array none = doubleMatrix(0, 0);
        // An empty matrix in the fifth position asks for the size alone.
        CallResult size =
            callEngine("rhotables", 1, {D2.get(), NN.get(), rho.get(), threads.get(), none.get()});
        // The engine refuses a matrix of any other size, so the count comes from the same graph
        // and rho as the entry below. A failed query falls back to 1, which keeps the entry and
        // the places of those after it.
        const std::size_t count =
            size.failed ? 1 : static_cast<std::size_t>(mxGetPr(size.outputs[0].get())[0]);
        calls.push_back(
            {"rhotables", 1,
             listOf(ringD2(), ringNN(), doubleScalar(2), doubleScalar(2), doubleMatrix(count, 1)),
             3});
    }
    // The planes written into the job's stack in place.
    calls.push_back({"planes", 2,
                     listOf(images(), doubleScalar(2), doubleScalar(2), doubleScalar(1),
                            doubleScalar(1), doubleScalar(2), doubleScalar(2), doubleMatrix(8, 1)),
                     6});
    // The image neighbours in place on the planes the call makes itself.
    calls.push_back({"imageneighbours", 3,
                     listOf(images(), images(), doubleScalar(2), doubleScalar(2), doubleScalar(2),
                            doubleScalar(1), doubleScalar(1), doubleScalar(1), doubleScalar(1),
                            doubleScalar(2), doubleScalar(2), doubleMatrix(0, 0),
                            doubleMatrix(0, 0), doubleScalar(10), doubleMatrix(2, 2)),
                     10});

    return calls;
}

CallResult callEngine(const std::string& op, int nlhs, const std::vector<const mxArray*>& inputs) {
    // Must live until the call returns, since the input list holds only its pointer.
    Array name = text(op);
    std::vector<const mxArray*> all{name.get()};
    all.insert(all.end(), inputs.begin(), inputs.end());
    return call(mexdist_engine_mexFunction, nlhs, all);
}

std::string outcomeFinding(const CallResult& result, std::size_t aliveBefore) {
    // Counts the handles that hold a matrix, as a slot in the outputs may be empty.
    std::size_t outputs = 0;
    for (const Array& output : result.outputs)
        outputs += output ? 1 : 0;
    if (result.failed) {
        // Identifiers are matched whole, so a new one in the engine has to be added here or its
        // refusals are reported as findings.
        const bool engineError = result.identifier == "mexdist_engine:usage" ||
                                 result.identifier == "mexdist_engine:argument" ||
                                 result.identifier == "mexdist_engine:outOfMemory";
        const bool hostOutOfMemory = result.identifier.empty() && result.error == "Out of memory.";
        if (!engineError && !hostOutOfMemory)
            return "error \"" + result.error + "\" (identifier \"" + result.identifier + "\")";
        if (outputs != 0)
            return "a refused call handed back outputs";
    }
    // With 5 matrices alive before and 2 outputs held, 7 must be alive now: more means a leak,
    // fewer that an existing one was freed. A refused call gets here with no outputs, so its count
    // must be unchanged.
    if (liveArrays() != aliveBefore + outputs)
        return "host matrices lost: " + std::to_string(liveArrays()) + " alive, " +
               std::to_string(aliveBefore + outputs) + " expected";
    return "";
}

} // namespace engine_calls
