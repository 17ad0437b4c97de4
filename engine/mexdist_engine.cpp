// mexdist_engine(op, ...): the drivers' engine. Each operation computes a
// piece of a job on several threads inside the calling process, bit for bit
// as one call of the single-threaded module; only this thread touches the
// host. The dispatch table below is the one place that names the operations.
#include "engine_args.h"
#include "engine_ops.h"

#include <cstring>

namespace {

using Operation = void (*)(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

struct NamedOperation {
    const char* name;
    Operation run;
};

const NamedOperation kOperations[] = {
    {"cores", coresOp},
    {"distortion", distortionOp},
    {"files", filesOp},
    {"imagedistortion", imageDistortionOp},
    {"imageneighbours", imageNeighboursOp},
    {"knn", knnOp},
    {"neighbours", neighboursOp},
    {"planes", planesOp},
    {"rhopath", rhopathOp},
    {"rhotables", rhotablesOp},
    {"symmetric", symmetricOp},
};

const char* const kUsage = "USAGE: mexdist_engine( op, ... ), op one of 'cores', 'distortion', "
                           "'files', 'imagedistortion', 'imageneighbours', 'knn', 'neighbours', "
                           "'planes', 'rhopath', 'rhotables', 'symmetric' (help mexdist_engine)\n";

// Longer than every operation's name.
constexpr std::size_t kNameBytes = 32;

Operation operationNamed(const mxArray* name) {
    char text[kNameBytes];
    if (!readText(name, text, kNameBytes))
        return nullptr;
    for (const NamedOperation& operation : kOperations)
        if (std::strcmp(operation.name, text) == 0)
            return operation.run;
    return nullptr;
}

} // namespace

MEXDIST_ENTRY_API void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    const Operation run = nrhs >= 1 ? operationNamed(prhs[0]) : nullptr;
    if (run == nullptr)
        reportUsage(kUsage);
    run(nlhs, plhs, nrhs - 1, prhs + 1);
}
