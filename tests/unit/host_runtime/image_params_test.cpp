// SPDX-License-Identifier: Apache-2.0
// Images (allocation limits, conversions, proxy downsampling), the memory budget, and parameter
// values (time evaluation and the text form).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "lentora_host/errors.h"
#include "lentora_host/image.h"
#include "lentora_host/params.h"
#include "lentora_host/pixels.h"

namespace lentora::host {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(ImageTest, SizesBeyondMemoryOrAddressingAreClearErrors) {
    try {
        Image huge(2000000000, 2000000000, PixelDepth::kFloat);
        FAIL() << "allocated 2e9 x 2e9";
    } catch (const HostError& e) {
        EXPECT_THAT(e.what(), HasSubstr("2000000000 x 2000000000"));
    }
    try {
        Image big(200000, 200000, PixelDepth::kFloat);  // 640 GB
        FAIL() << "allocated 640 GB";
    } catch (const HostError& e) {
        EXPECT_THAT(e.what(), HasSubstr("memory"));
    }
    EXPECT_THROW(Image(-1, 4, PixelDepth::k8), HostError);
    const Image empty(0, 7, PixelDepth::k16);
    EXPECT_TRUE(empty.Empty());
    const Image zeroed(3, 2, PixelDepth::k16);
    EXPECT_EQ(zeroed.Row<ZR_Pixel16>(1)[2].alpha, 0);
    EXPECT_EQ(zeroed.RowBytes() % 16, 0);
}

/// Bytes of address space the process holds now (VmSize), or 0 when unknown.
uint64_t AddressSpaceInUse() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmSize:") {
            uint64_t kib = 0;
            status >> kib;
            return kib * 1024;
        }
    }
    return 0;
}

/// Runs checks in a child process (which may then set limits of its own) and expects it to
/// return 0; any other value is the number of the check that failed.
void ExpectChildChecksPass(const std::function<int()>& checks) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(checks());
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's check " << WEXITSTATUS(status) << " failed";
}

TEST(MemoryBudgetTest, TheAddressSpaceLimitCapsWhatAnImageOrOutputMayTake) {
    // In a child, under a limit a little above what the process already holds: the budget may
    // not exceed the limit, and an output or image beyond it is refused with the one message
    // (the process would otherwise be killed, or its allocation fail without a clear error).
    const uint64_t in_use = AddressSpaceInUse();
    ASSERT_GT(in_use, 0u);
    const uint64_t limit = in_use + (uint64_t{256} << 20);
    ExpectChildChecksPass([limit] {
        const rlimit cap{limit, limit};
        if (setrlimit(RLIMIT_AS, &cap) != 0) return 2;
        if (MemoryBudget() > limit) return 3;
        try {
            CheckFitsInMemory("the output", 1, 1, PixelDepth::k8, limit + 1);
            return 4;
        } catch (const HostError& e) {
            if (e.code() != kErrOutOfMemory) return 5;
            if (std::string(e.what()).find("the output of 1 x 1 pixels (8) needs ") != 0) return 6;
        }
        try {
            Image image(100000, 100000, PixelDepth::kFloat);
            return 7;
        } catch (const HostError& e) {
            if (e.code() != kErrOutOfMemory) return 8;
            if (std::string(e.what()).find("MiB of memory are available") == std::string::npos) {
                return 9;
            }
        }
        return 0;
    });
}

TEST(MemoryBudgetTest, KeptPixelMemoryGivesWayToAFreshImageUnderALimit) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "under the address sanitizer freed blocks stay mapped in its quarantine, "
                    "and an allocation the limit refuses ends the process";
#endif
    // In a child: a kept block of 128 MiB, then an address-space limit that leaves 160 MiB, room
    // for an image of 192 MiB only once the kept block is freed. The image of another size must
    // be had: memory kept for reuse is not memory in use.
    ExpectChildChecksPass([] {
        KeepPixelMemory(size_t{1} << 30);
        { Image kept(4096, 8192, PixelDepth::k8); }  // 128 MiB, kept when destroyed
        const uint64_t in_use = AddressSpaceInUse();
        const uint64_t limit = in_use + (uint64_t{160} << 20);
        const rlimit cap{limit, limit};
        if (setrlimit(RLIMIT_AS, &cap) != 0) return 2;
        try {
            Image fresh(4096, 12288, PixelDepth::k8);  // 192 MiB
            if (fresh.Width() != 4096) return 3;
        } catch (const HostError&) {
            return 4;
        }
        return 0;
    });
}

TEST(MemoryBudgetTest, TheHeadroomOfTheTightestMemoryCgroupAboveTheProcessIsTaken) {
    // Fake control-group folders: FILES maps a path below the fake root to its text. The
    // headroom is the least over the group and its ancestors of the limit less the usage that is
    // not page cache; "max", missing files and missing groups set no limit.
    constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
    constexpr uint64_t kGiB = uint64_t{1} << 30;
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        uint64_t headroom;
    };
    const std::string g = std::to_string(kGiB);
    const std::vector<Case> cases = {
        {"v2 max everywhere",
         {{"self", "0::/job\n"}, {"v2/job/memory.max", "max\n"}, {"v2/job/memory.current", "5\n"}},
         kNone},
        {"v2 number",
         {{"self", "0::/job\n"},
          {"v2/job/memory.max", g + "\n"},
          {"v2/job/memory.current", "1000\n"}},
         kGiB - 1000},
        {"v2 page cache counts as free",
         {{"self", "0::/job\n"},
          {"v2/job/memory.max", g + "\n"},
          {"v2/job/memory.current", std::to_string(kGiB - 100) + "\n"},
          {"v2/job/memory.stat", "anon 1000\nfile 99999\nactive_file 400\ninactive_file " +
                                     std::to_string(kGiB - 2000) + "\ninactive_anon 7\n"}},
         kGiB - 1500},
        {"v2 a parent's tighter limit",
         {{"self", "0::/slurm/uid_1/job_7/step_0\n"},
          {"v2/slurm/uid_1/job_7/step_0/memory.max", "max\n"},
          {"v2/slurm/uid_1/job_7/memory.max", std::to_string(4 * kGiB) + "\n"},
          {"v2/slurm/uid_1/job_7/memory.current", std::to_string(3 * kGiB) + "\n"},
          {"v2/slurm/memory.max", std::to_string(8 * kGiB) + "\n"},
          {"v2/slurm/memory.current", "0\n"}},
         kGiB},
        {"v2 the namespace's root", {{"self", "0::/\n"}, {"v2/memory.max", "4096\n"}}, 4096},
        {"v2 usage beyond the limit",
         {{"self", "0::/a\n"}, {"v2/a/memory.max", "10\n"}, {"v2/a/memory.current", "20\n"}},
         0},
        {"v1 memory controller",
         {{"self", "5:cpu,cpuacct:/x\n4:memory:/docker/abc\n0::/\n"},
          {"v1/docker/abc/memory.limit_in_bytes", g + "\n"},
          {"v1/docker/abc/memory.usage_in_bytes", "300\n"},
          {"v1/docker/abc/memory.stat", "cache 100\ninactive_file 1\ntotal_inactive_file 100\n"}},
         kGiB - 200},
        {"v1 without a limit (the largest page count)",
         {{"self", "4:memory:/\n"}, {"v1/memory.limit_in_bytes", "9223372036854771712\n"}},
         kNone},
        {"v1 a limit beside a v2 hierarchy without memory files",
         {{"self", "0::/user.slice\n11:blkio,memory:/user.slice\n"},
          {"v1/user.slice/memory.limit_in_bytes", "8192\n"},
          {"v1/user.slice/memory.usage_in_bytes", "4096\n"}},
         4096},
        {"group folders missing", {{"self", "0::/gone (deleted)\n4:memory:/gone\n"}}, kNone},
        {"membership missing", {}, kNone},
        {"text that is no number",
         {{"self", "0::/a\n"}, {"v2/a/memory.max", "-5\n"}, {"v2/a/memory.current", "x\n"}},
         kNone},
    };
    const fs::path root =
        fs::temp_directory_path() / ("lentora_cgroup_test_" + std::to_string(getpid()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        fs::create_directories(root / "v2");
        fs::create_directories(root / "v1");
        for (const auto& [path, text] : c.files) {
            fs::create_directories((root / path).parent_path());
            std::ofstream(root / path) << text;
        }
        const CgroupFiles files{(root / "self").string(), (root / "v2").string(),
                                (root / "v1").string()};
        EXPECT_EQ(CgroupMemoryHeadroom(files), c.headroom);
    }
    fs::remove_all(root);
}

TEST(ImageTest, KeptPixelMemoryIsReusedClearedOnlyForTheSameSizeAndWithinItsBudget) {
    // 512 x 512 8-bit: 1 MiB a block, the smallest kept.
    constexpr size_t kBlock = size_t{1} << 20;
    auto fill = [](Image& image) {
        for (int32_t y = 0; y < image.Height(); ++y) {
            std::memset(image.RowData(y), 0xAB, static_cast<size_t>(image.RowBytes()));
        }
    };
    auto all_zero = [](const Image& image) {
        for (int32_t y = 0; y < image.Height(); ++y) {
            const auto* row = static_cast<const uint8_t*>(image.RowData(y));
            for (int64_t i = 0; i < image.RowBytes(); ++i) {
                if (row[i] != 0) return false;
            }
        }
        return true;
    };
    KeepPixelMemory(2 * kBlock);
    const void* first = nullptr;
    {
        Image a(512, 512, PixelDepth::k8);
        first = a.RowData(0);
        fill(a);
    }
    {
        // The same number of bytes in another shape takes the kept block, cleared.
        Image b(256, 1024, PixelDepth::k8);
        EXPECT_EQ(b.RowData(0), first);
        EXPECT_TRUE(all_zero(b));
        fill(b);
        // None is kept now: a second image of the size is a block of its own.
        Image c(512, 512, PixelDepth::k8);
        EXPECT_NE(c.RowData(0), first);
        EXPECT_TRUE(all_zero(c));
    }
    const void* larger = nullptr;
    {
        // Another size does not take a kept block (both 1 MiB blocks are kept, so its address
        // cannot be theirs).
        Image d(512, 512, PixelDepth::k16);
        EXPECT_NE(d.RowData(0), first);
        EXPECT_TRUE(all_zero(d));
        fill(d);
        larger = d.RowData(0);
    }
    {
        // Keeping d's 2 MiB within the budget of 2 MiB freed the two older blocks: d's is kept.
        Image e(1024, 256, PixelDepth::k16);
        EXPECT_EQ(e.RowData(0), larger);
        EXPECT_TRUE(all_zero(e));
    }
    // Keeping none frees what is kept; images are then fresh and cleared as ever.
    KeepPixelMemory(0);
    Image g(512, 512, PixelDepth::k8);
    EXPECT_TRUE(all_zero(g));
}

TEST(ImageTest, IntegerDepthsSurviveTheFloatRoundTripBitForBit) {
    for (PixelDepth depth : {PixelDepth::k8, PixelDepth::k16}) {
        const float max = depth == PixelDepth::k8 ? 255.0f : 65535.0f;
        const int32_t levels = depth == PixelDepth::k8 ? 256 : 65536;
        std::vector<float> data(static_cast<size_t>(levels) * 4);
        for (int32_t i = 0; i < levels; ++i) {
            for (int c = 0; c < 4; ++c)
                data[static_cast<size_t>(i * 4 + c)] = static_cast<float>(i) / max;
        }
        const Image image =
            Image::FromInterleaved(levels, 1, depth, data.data(), 4, AlphaMode::kAssociated);
        std::vector<float> back(data.size());
        image.ToInterleaved(back.data(), 4, AlphaMode::kAssociated);
        EXPECT_EQ(back, data) << DepthName(depth);
    }
}

TEST(ImageTest, UnassociatedAlphaIsPremultipliedAndBack) {
    const float rgba[] = {1.0f, 0.5f, 0.0f, 0.5f, 0.2f, 0.4f, 0.6f, 0.0f};
    const Image image =
        Image::FromInterleaved(2, 1, PixelDepth::kFloat, rgba, 4, AlphaMode::kUnassociated);
    const ZR_PixelFloat& p = image.Row<ZR_PixelFloat>(0)[0];
    EXPECT_FLOAT_EQ(p.alpha, 0.5f);
    EXPECT_FLOAT_EQ(p.red, 0.5f);
    EXPECT_FLOAT_EQ(p.green, 0.25f);
    EXPECT_EQ(image.Row<ZR_PixelFloat>(0)[1].red, 0.0f);  // colour of a transparent pixel
    float back[8];
    image.ToInterleaved(back, 4, AlphaMode::kUnassociated);
    EXPECT_FLOAT_EQ(back[0], 1.0f);
    EXPECT_FLOAT_EQ(back[1], 0.5f);
    EXPECT_EQ(back[4], 0.0f);
    const float rgb[] = {0.25f, 0.5f, 0.75f};
    const Image opaque =
        Image::FromInterleaved(1, 1, PixelDepth::k8, rgb, 3, AlphaMode::kUnassociated);
    EXPECT_EQ(opaque.Row<ZR_Pixel8>(0)[0].alpha, 255);
    EXPECT_EQ(opaque.Row<ZR_Pixel8>(0)[0].red, 64);
}

TEST(ImageTest, ProxySizesRoundUpAndDownsamplingAveragesCoveredArea) {
    EXPECT_EQ(ProxyExtent(1920, {1, 2}), 960);
    EXPECT_EQ(ProxyExtent(1921, {1, 2}), 961);
    EXPECT_EQ(ProxyExtent(10, {1, 3}), 4);
    EXPECT_EQ(ProxyExtent(1, {1, 4}), 1);
    EXPECT_THROW(ProxyExtent(10, {2, 1}), HostError);
    EXPECT_THROW(ProxyExtent(10, {0, 1}), HostError);

    Image source(3, 2, PixelDepth::k8);
    const uint8_t values[2][3] = {{0, 100, 40}, {200, 60, 80}};
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x) source.Row<ZR_Pixel8>(y)[x] = {255, values[y][x], 0, 0};
    }
    const Image half = DownsampleImage(source, {1, 2}, {1, 2});
    ASSERT_EQ(half.Width(), 2);
    ASSERT_EQ(half.Height(), 1);
    EXPECT_EQ(half.Row<ZR_Pixel8>(0)[0].red, 90);  // (0 + 100 + 200 + 60) / 4
    EXPECT_EQ(half.Row<ZR_Pixel8>(0)[1].red, 60);  // the last column alone: (40 + 80) / 2
    EXPECT_EQ(half.Row<ZR_Pixel8>(0)[1].alpha, 255);
}

ControlInfo Slider() {
    ControlInfo c;
    c.kind = ControlKind::kSlider;
    c.display_name = "Field Of View (FOV)";
    return c;
}

TEST(ParamValueTest, SlidersAndPointsInterpolateCheckboxesAndPopupsHold) {
    const ParamValue value{{{0.0, 10.0, 100.0}, {10.0, 30.0, 200.0}, {20.0, 0.0, 0.0}}};
    EXPECT_DOUBLE_EQ(ValueAt(value, ControlKind::kSlider, -5.0).x, 10.0);
    EXPECT_DOUBLE_EQ(ValueAt(value, ControlKind::kSlider, 5.0).x, 20.0);
    EXPECT_DOUBLE_EQ(ValueAt(value, ControlKind::kPoint, 2.5).y, 125.0);
    EXPECT_DOUBLE_EQ(ValueAt(value, ControlKind::kSlider, 10.0).x, 30.0);
    EXPECT_DOUBLE_EQ(ValueAt(value, ControlKind::kSlider, 15.0).x, 15.0);
    EXPECT_DOUBLE_EQ(ValueAt(value, ControlKind::kSlider, 99.0).x, 0.0);
    EXPECT_DOUBLE_EQ(ValueAt(value, ControlKind::kPopup, 9.99).x, 10.0);
    EXPECT_DOUBLE_EQ(ValueAt(value, ControlKind::kCheckbox, 10.0).x, 30.0);
    EXPECT_DOUBLE_EQ(ValueAt(ParamValue::Constant(4.0), ControlKind::kSlider, 1e9).x, 4.0);
}

TEST(ParamValueTest, ParsesWhatUsersWriteAndNamesTheControlOnErrors) {
    const ControlInfo fov = Slider();
    EXPECT_EQ(ParseParamValue(fov, "45").keys.size(), 1u);
    const ParamValue keyed = ParseParamValue(fov, "60@10, 0@0");
    ASSERT_EQ(keyed.keys.size(), 2u);
    EXPECT_EQ(keyed.keys[0].frame, 0.0);  // sorted by frame
    EXPECT_EQ(keyed.keys[1].x, 60.0);
    EXPECT_EQ(FormatParamValue(fov, keyed), "0@0,60@10");
    EXPECT_EQ(FormatParamValue(fov, ParseParamValue(fov, FormatParamValue(fov, keyed))),
              "0@0,60@10");

    ControlInfo resize;
    resize.kind = ControlKind::kPopup;
    resize.display_name = "Resize";
    resize.choices = {"Off", "Max 2X", "Max 4X", "Unlimited"};
    EXPECT_EQ(ParseParamValue(resize, "max 4x").keys[0].x, 3.0);
    EXPECT_EQ(ParseParamValue(resize, "2").keys[0].x, 2.0);

    ControlInfo reverse;
    reverse.kind = ControlKind::kCheckbox;
    reverse.display_name = "Reverse Lens Distortion";
    EXPECT_EQ(ParseParamValue(reverse, "on").keys[0].x, 1.0);
    EXPECT_EQ(ParseParamValue(reverse, "off@3,true@4").keys[1].x, 1.0);

    ControlInfo centre;
    centre.kind = ControlKind::kPoint;
    centre.display_name = "View Center";
    const ParamValue point = ParseParamValue(centre, "960.5, 540");
    EXPECT_EQ(point.keys[0].x, 960.5);
    EXPECT_EQ(point.keys[0].y, 540.0);
    const ParamValue moving = ParseParamValue(centre, "10,20@5,30,40@1");
    ASSERT_EQ(moving.keys.size(), 2u);
    EXPECT_EQ(moving.keys[0].frame, 1.0);
    EXPECT_EQ(moving.keys[0].x, 30.0);
    EXPECT_EQ(moving.keys[1].y, 20.0);
    EXPECT_EQ(FormatParamValue(centre, moving), "30,40@1,10,20@5");

    struct Bad {
        const ControlInfo* control;
        const char* text;
    };
    const Bad bad[] = {{&fov, "abc"},       {&fov, "1,2"},        {&fov, "1@0,2@0"},
                       {&fov, ""},          {&fov, "nan"},        {&fov, "5@x"},
                       {&fov, "1@0;2@1"},   {&resize, "Max 8X"},  {&resize, "1.5"},
                       {&reverse, "maybe"}, {&reverse, "yes"},    {&centre, "12"},
                       {&centre, "1,b"},    {&centre, "1,2@0,3"}, {&centre, "1,2@0,,"}};
    for (const Bad& b : bad) {
        try {
            ParseParamValue(*b.control, b.text);
            ADD_FAILURE() << "accepted " << b.text;
        } catch (const HostError& e) {
            EXPECT_THAT(e.what(), HasSubstr(b.control->display_name)) << b.text;
        }
    }
}

}  // namespace
}  // namespace lentora::host
