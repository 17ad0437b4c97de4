// Replays the seed corpus and the regression inputs of every fuzz harness:
// no finding, and each seed of an entry point ends as its name says (ok-: a
// normal return, refused-: an error report).
#include "fuzz_call.h"
#include "harnesses.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;
using fuzz_harness::Harness;

namespace fuzz_harness {
// Test names and messages show the harness by its name.
void PrintTo(const Harness& harness, std::ostream* out) {
    *out << harness.name;
}
} // namespace fuzz_harness

namespace {

// A missing directory gives an empty list, not an error: SeedsEndAsNamed then fails at its
// assertion, while RegressionsStayFixed passes with nothing to replay.
std::vector<fs::path> filesIn(const fs::path& dir) {
    std::vector<fs::path> files;
    if (fs::is_directory(dir)) {
        for (const fs::directory_entry& entry : fs::directory_iterator(dir))
            if (entry.is_regular_file())
                files.push_back(entry.path());
    }
    // directory_iterator yields entries in no specified order; sorting makes each run replay them
    // in the same one.
    std::sort(files.begin(), files.end());
    return files;
}

// Binary mode keeps every byte as stored. A file that cannot be opened reads as no bytes.
std::vector<std::uint8_t> bytesOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool startsWith(const std::string& text, const char* prefix) {
    // With position 0, rfind can match only at the very start, so the rest of the text is not
    // searched.
    return text.rfind(prefix, 0) == 0;
}

class FuzzReplay : public testing::TestWithParam<Harness> {
  protected:
    // For example, corpus/brevane5 under MEXDIST_FUZZ_DIR for the harness brevane5.
    fs::path dir(const char* kind) const {
        return fs::path(MEXDIST_FUZZ_DIR) / kind / GetParam().name;
    }
    std::string finding(const fs::path& file) const {
        const std::vector<std::uint8_t> bytes = bytesOf(file);
        return GetParam().finding(bytes.data(), bytes.size());
    }
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Harnesses, FuzzReplay, testing::ValuesIn(fuzz_harness::harnesses()),
                         [](const testing::TestParamInfo<Harness>& info) {
                             // The name becomes part of the test's name, so it must be unique and
                             // hold only letters, digits and underscores.
                             return std::string(info.param.name);
                         });

TEST_P(FuzzReplay, SeedsEndAsNamed) {
    const std::vector<fs::path> seeds = filesIn(dir("corpus"));
    ASSERT_FALSE(seeds.empty()) << "no seeds in " << dir("corpus");
    fuzz_call::Module module;
    // module is read only when this is true; the other harnesses' seeds carry no ok- or refused-
    // prefix and just have to show no finding.
    const bool entryPoint = fuzz_call::moduleByName(GetParam().name, &module);
    for (const fs::path& seed : seeds) {
        SCOPED_TRACE(seed.filename().string());
        if (!entryPoint) {
            EXPECT_EQ(finding(seed), "");
            continue;
        }
        const std::vector<std::uint8_t> bytes = bytesOf(seed);
        // Called directly because the harness function returns only the finding and drops the
        // failed flag that the name is checked against.
        const fuzz_call::Outcome outcome = fuzz_call::runCall(module, bytes.data(), bytes.size());
        EXPECT_EQ(outcome.finding, "");
        const std::string name = seed.filename().string();
        if (startsWith(name, "ok-"))
            EXPECT_FALSE(outcome.failed) << outcome.error;
        else if (startsWith(name, "refused-"))
            EXPECT_TRUE(outcome.failed);
        else
            ADD_FAILURE() << "a seed's name starts with ok- or refused-";
    }
}

TEST_P(FuzzReplay, RegressionsStayFixed) {
    // Unlike seeds, these may be absent, and their names promise no outcome.
    for (const fs::path& regression : filesIn(dir("regressions"))) {
        SCOPED_TRACE(regression.filename().string());
        EXPECT_EQ(finding(regression), "");
    }
}
