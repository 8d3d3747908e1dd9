// Every seed of a fuzz target through the target's entry point, one test per seed, in the
// ordinary test run: the checks the target makes hold for each seed in every build, the
// sanitizer builds included. A broken check ends the test's process, naming the check.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size);

namespace kelnf::test {
namespace {

std::vector<std::filesystem::path> Seeds() {
    std::vector<std::filesystem::path> seeds;
    for (const auto &entry : std::filesystem::directory_iterator(KELNF_SEED_DIR)) {
        if (entry.is_regular_file())
            seeds.push_back(entry.path());
    }
    std::sort(seeds.begin(), seeds.end());
    return seeds;
}

std::string TestNameOf(const testing::TestParamInfo<std::filesystem::path> &info) {
    std::string name = info.param.filename().string();
    std::replace_if(
        name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return name;
}

class Seed : public testing::TestWithParam<std::filesystem::path> {};

TEST_P(Seed, PassesEveryCheck) {
    std::ifstream file(GetParam(), std::ios::binary);
    ASSERT_TRUE(file) << GetParam();
    const std::vector<char> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // Exactly as long as the seed, so a read past its end is caught under the address sanitizer.
    const std::unique_ptr<uint8_t[]> input(new uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), input.get());
    EXPECT_EQ(LLVMFuzzerTestOneInput(input.get(), bytes.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(Corpus, Seed, testing::ValuesIn(Seeds()), TestNameOf);

TEST(Corpus, HasSeeds) { EXPECT_GE(Seeds().size(), 2u) << KELNF_SEED_DIR; }

} // namespace
} // namespace kelnf::test
