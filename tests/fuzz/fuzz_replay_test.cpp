// Replays the seed corpus and the regression cases of every module through
// the fuzzers' decoder and checks: no finding, and each seed ends as its
// name says (ok-: a normal return, refused-: an error report).
#include "fuzz_call.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;
using fuzz_call::Module;

namespace {

std::vector<fs::path> filesIn(const fs::path& dir) {
    std::vector<fs::path> files;
    if (fs::is_directory(dir)) {
        for (const fs::directory_entry& entry : fs::directory_iterator(dir))
            if (entry.is_regular_file())
                files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

fuzz_call::Outcome replay(Module module, const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                          std::istreambuf_iterator<char>()};
    return fuzz_call::runCall(module, bytes.data(), bytes.size());
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

class FuzzReplay : public testing::TestWithParam<Module> {
  protected:
    fs::path dir(const char* kind) const {
        return fs::path(MEXDIST_FUZZ_DIR) / kind / fuzz_call::moduleName(GetParam());
    }
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Modules, FuzzReplay,
                         testing::Values(Module::TamsellConn, Module::Brevane5, Module::Brevane),
                         [](const testing::TestParamInfo<Module>& info) {
                             return std::string(fuzz_call::moduleName(info.param));
                         });

TEST_P(FuzzReplay, SeedsEndAsNamed) {
    const std::vector<fs::path> seeds = filesIn(dir("corpus"));
    ASSERT_FALSE(seeds.empty()) << "no seeds in " << dir("corpus");
    for (const fs::path& seed : seeds) {
        SCOPED_TRACE(seed.filename().string());
        const fuzz_call::Outcome outcome = replay(GetParam(), seed);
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
    for (const fs::path& regression : filesIn(dir("regressions"))) {
        SCOPED_TRACE(regression.filename().string());
        EXPECT_EQ(replay(GetParam(), regression).finding, "");
    }
}
