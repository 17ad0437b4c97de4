// Every argument of every engine operation against values of every kind: a
// handle, cell, struct or object (which the embedded host, like Octave,
// refuses to hand the data of, ending the process), sparse, logical, char,
// integer, single, complex and empty values, and sizes beyond the data. Each
// call returns or raises one of the engine's errors, and loses nothing.
#include "embedded_host.h"
#include "engine_call_table.h"
#include "modules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>

using namespace embedded_host;
using engine_calls::callEngine;
using engine_calls::EngineCall;

namespace {

std::vector<std::pair<std::string, Array>> valuesOfEveryKind() {
    std::vector<std::pair<std::string, Array>> values;
    values.emplace_back("function handle", foreignValue(mxFUNCTION_CLASS));
    values.emplace_back("cell", foreignValue(mxCELL_CLASS));
    values.emplace_back("struct", foreignValue(mxSTRUCT_CLASS));
    values.emplace_back("object", foreignValue(mxUNKNOWN_CLASS));
    values.emplace_back("empty cell", dataLessMatrix(0, 0, mxCELL_CLASS));
    values.emplace_back("sparse", sparseMatrix(2, 4));
    values.emplace_back("logical", logicalMatrix(1, 1, {true}));
    values.emplace_back("char", charMatrix(1, 2, {u'a', u'b'}));
    values.emplace_back("int32", int32Matrix(2, 4, {1, 2, 3, 4, 1, 2, 3, 4}));
    values.emplace_back("single", singleMatrix(1, 1, {2.0f}));
    values.emplace_back("complex", complexMatrix(1, 1, {1}, {1}));
    values.emplace_back("empty", doubleMatrix(0, 0));
    values.emplace_back("NaN", doubleScalar(NAN));
    values.emplace_back("huge without data",
                        dataLessMatrix(std::size_t(1) << 20, 1 << 20, mxDOUBLE_CLASS));
    values.emplace_back("2^31", doubleScalar(2147483648.0));
    values.emplace_back("short double", doubleMatrix(1, 3, {1, 1, 1}));
    return values;
}

} // namespace

TEST(EngineArguments, EveryPositionTakesEveryKindOfValueWithoutHarm) {
    const auto values = valuesOfEveryKind();
    for (const EngineCall& valid : engine_calls::validCalls()) {
        std::vector<const mxArray*> inputs;
        for (const Array& input : valid.inputs)
            inputs.push_back(input.get());
        {
            const std::size_t alive = liveArrays();
            CallResult result = callEngine(valid.op, valid.nlhs, inputs);
            ASSERT_FALSE(result.failed) << valid.op << ": " << result.error;
            result.outputs.clear();
            EXPECT_EQ(liveArrays(), alive);
        }
        for (std::size_t position = 0; position < inputs.size(); ++position) {
            for (const auto& [kind, value] : values) {
                SCOPED_TRACE(valid.op + " input " + std::to_string(position + 1) + ": " + kind);
                std::vector<const mxArray*> changed = inputs;
                changed[position] = value.get();
                const std::size_t alive = liveArrays();
                CallResult result = callEngine(valid.op, valid.nlhs, changed);
                EXPECT_EQ(engine_calls::outcomeFinding(result, alive), "");
            }
        }
        // The operation's name itself as each kind.
        for (const auto& [kind, value] : values) {
            std::vector<const mxArray*> all{value.get()};
            all.insert(all.end(), inputs.begin(), inputs.end());
            CallResult result = call(mexdist_engine_mexFunction, valid.nlhs, all);
            EXPECT_TRUE(result.failed) << kind;
            EXPECT_EQ(result.identifier, "mexdist_engine:usage") << kind;
        }
    }
}

// A handle or cell where the lists go is their class error, as tamsellConn
// gives its own for that position.
TEST(EngineArguments, ValuesWithoutDataAsNeighbourListsAreRefused) {
    for (const EngineCall& valid : engine_calls::validCalls()) {
        if (valid.op != "rhopath" && valid.op != "rhotables")
            continue;
        for (mxClassID classId : {mxFUNCTION_CLASS, mxCELL_CLASS, mxSTRUCT_CLASS}) {
            Array foreign = foreignValue(classId);
            std::vector<const mxArray*> inputs;
            for (const Array& input : valid.inputs)
                inputs.push_back(input.get());
            inputs[1] = foreign.get();
            CallResult result = callEngine(valid.op, valid.nlhs, inputs);
            EXPECT_TRUE(result.failed);
            EXPECT_EQ(result.identifier, "mexdist_engine:argument");
            EXPECT_NE(result.error.find("'NN' must be an int32 matrix"), std::string::npos)
                << valid.op << ": " << result.error;
        }
    }
}
