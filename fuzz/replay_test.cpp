// SPDX-License-Identifier: Apache-2.0
// Replays the stored inputs of a fuzz target in an ordinary test run: the seed corpus and every
// input that once made the target fail (fuzz/corpus/<target>, fuzz/regressions/<target>). The
// target's own checks stop the process on a failure, so a stored input that fails again shows as
// this test crashing, with the name of the input printed just before.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> StoredInputs() {
    std::vector<fs::path> inputs;
    for (const char* folder : {LENTORA_FUZZ_CORPUS, LENTORA_FUZZ_REGRESSIONS}) {
        if (!fs::is_directory(folder)) continue;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.is_regular_file()) inputs.push_back(entry.path());
        }
    }
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

TEST(FuzzReplay, EveryStoredInputRunsClean) {
    if (LLVMFuzzerInitialize != nullptr) {
        int argc = 0;
        char** argv = nullptr;
        LLVMFuzzerInitialize(&argc, &argv);
    }
    const std::vector<fs::path> inputs = StoredInputs();
    ASSERT_FALSE(inputs.empty()) << "no stored inputs in " << LENTORA_FUZZ_CORPUS;
    for (const fs::path& input : inputs) {
        std::fprintf(stderr, "replaying %s\n", input.c_str());
        std::ifstream in(input, std::ios::binary);
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                         std::istreambuf_iterator<char>()};
        EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0) << input;
    }
}

}  // namespace
