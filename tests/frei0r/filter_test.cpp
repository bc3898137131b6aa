// SPDX-License-Identifier: Apache-2.0
// The frei0r filter as a host loads it: the built lentora.so through dlopen and its f0r_*
// functions, with frames made here. What the filter renders with real hosts is host_test.sh's.
#include "bindings/frei0r/filter.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lentora_host/straight_alpha.h"

extern "C" {
#include <frei0r.h>
}

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

/// The filter library, loaded as a host loads it, and its functions.
class Frei0rLibrary {
public:
    // Each lookup takes its type from the member it fills, so the cast follows the declaration in
    // frei0r.h. RTLD_NOW makes an unresolved symbol fail here and not in the middle of a test, and
    // RTLD_LOCAL keeps the library's symbols from resolving those of libraries loaded later. If
    // loading fails, the pointers stay null and Loaded() reports it.
    Frei0rLibrary() {
        handle_ = dlopen(LENTORA_FREI0R_FILTER, RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) return;
        init = Get<decltype(init)>("f0r_init");
        plugin_info = Get<decltype(plugin_info)>("f0r_get_plugin_info");
        param_info = Get<decltype(param_info)>("f0r_get_param_info");
        construct = Get<decltype(construct)>("f0r_construct");
        destruct = Get<decltype(destruct)>("f0r_destruct");
        set_param = Get<decltype(set_param)>("f0r_set_param_value");
        get_param = Get<decltype(get_param)>("f0r_get_param_value");
        update = Get<decltype(update)>("f0r_update");
    }
    ~Frei0rLibrary() {
        if (handle_ != nullptr) dlclose(handle_);
    }
    // A copy would close the same handle a second time.
    Frei0rLibrary(const Frei0rLibrary&) = delete;
    Frei0rLibrary& operator=(const Frei0rLibrary&) = delete;

    bool Loaded() const { return handle_ != nullptr && update != nullptr; }
    void* Symbol(const char* name) const { return dlsym(handle_, name); }

    // The header's declarations are used for their types alone. decltype does not evaluate its
    // operand, so the test program needs no f0r_* definitions of its own to link.
    decltype(&f0r_init) init = nullptr;
    decltype(&f0r_get_plugin_info) plugin_info = nullptr;
    decltype(&f0r_get_param_info) param_info = nullptr;
    decltype(&f0r_construct) construct = nullptr;
    decltype(&f0r_destruct) destruct = nullptr;
    decltype(&f0r_set_param_value) set_param = nullptr;
    decltype(&f0r_get_param_value) get_param = nullptr;
    decltype(&f0r_update) update = nullptr;

private:
    template <typename Fn>
    Fn Get(const char* name) const {
        // dlsym gives null for a name it cannot find, and that null is passed on as the function
        // pointer.
        return reinterpret_cast<Fn>(dlsym(handle_, name));
    }
    void* handle_ = nullptr;
};

// The library is loaded at the first call and stays loaded until the program exits, so the tests
// in this program share one copy of it and whatever global state it holds.
Frei0rLibrary& Library() {
    static Frei0rLibrary library;
    return library;
}

/// An instance of the filter, destroyed with the scope.
class Instance {
public:
    // The filter may refuse a size with null. The handle is kept as it is, so tests check Get()
    // before they use the instance, and the destructor skips a null one.
    Instance(unsigned width, unsigned height) : handle_(Library().construct(width, height)) {}
    ~Instance() {
        if (handle_ != nullptr) Library().destruct(handle_);
    }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    f0r_instance_t Get() const { return handle_; }
    // frei0r passes parameter values by address, and its booleans are doubles as well, so this one
    // setter serves both kinds used here.
    void Set(int index, double value) { Library().set_param(handle_, &value, index); }
    double Value(int index) const {
        // -1 lies outside the range of stored values, so a call that writes nothing cannot pass
        // for a real value.
        double value = -1.0;
        Library().get_param(handle_, &value, index);
        return value;
    }
    std::vector<uint32_t> Render(const std::vector<uint32_t>& in) {
        // The output starts with a filler value, so pixels the filter fails to write stand out in
        // a comparison.
        std::vector<uint32_t> out(in.size(), 0xdeadbeef);
        // ffmpeg's time for padded frames; the filter must not use it.
        Library().update(handle_, -3.7e20, in.data(), out.data());
        return out;
    }

private:
    f0r_instance_t handle_;
};

// Copying the bytes puts them in memory in the order R, G, B, A on any byte order, as RGBA8888
// demands; shifting them into an integer would tie the layout to the machine.
uint32_t Rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    uint32_t pixel = 0;
    const uint8_t bytes[4] = {r, g, b, a};
    std::memcpy(&pixel, bytes, 4);
    return pixel;
}

/// A frame with a pattern of colour and alpha at every level.
std::vector<uint32_t> Pattern(int width, int height) {
    std::vector<uint32_t> frame(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The casts wrap at 256, so x = 40 in row 0 gives red 280 - 256 = 24. Colours may
            // exceed alpha, as at (1, 0) with red 7 and alpha 3, which is possible only in
            // straight alpha.
            frame[static_cast<size_t>(y) * width + x] =
                Rgba(static_cast<uint8_t>(x * 7 + y), static_cast<uint8_t>(y * 5),
                     static_cast<uint8_t>(x ^ y), static_cast<uint8_t>(3 * x + 5 * y));
        }
    }
    return frame;
}

class Frei0rFilterTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the bodies can call through the
    // function pointers. f0r_init runs again before each test on the same loaded library and must
    // return 1 each time.
    void SetUp() override {
        ASSERT_TRUE(Library().Loaded()) << LENTORA_FREI0R_FILTER << ": " << dlerror();
        ASSERT_EQ(Library().init(), 1);
    }
};

TEST(Frei0rPaddedRowsTest, OnlyFfmpegAtWidthsNotAMultipleOf16IsWarnedOfWithTheRemedy) {
    struct Case {
        const char* program;
        int32_t width;
        bool warned;
    };
    const Case cases[] = {
        {"/usr/bin/ffmpeg", 100, true},
        {"/usr/bin/ffmpeg", 1920, false},
        {"/opt/ffmpeg-7/bin/ffmpeg-7", 721, true},
        {"ffplay", 8, true},
        {"/usr/bin/melt", 100, false},
        {"/usr/bin/gst-launch-1.0", 100, false},
        {"/usr/bin/python3", 100, false},
        {"/home/ffmpeg/bin/melt", 100, false},
    };
    for (const Case& c : cases) {
        const std::string warning = lentora::frei0r::PaddedRowsWarning(c.program, c.width);
        EXPECT_EQ(!warning.empty(), c.warned) << c.program << " at " << c.width << ": " << warning;
    }
    const std::string warning = lentora::frei0r::PaddedRowsWarning("/usr/bin/ffmpeg", 100);
    EXPECT_THAT(warning, HasSubstr("100 pixels wide"));
    EXPECT_THAT(warning, HasSubstr("\"scale=96:-2,frei0r=lentora:...\""));
    EXPECT_THAT(warning, HasSubstr("\"pad=112:ih,frei0r=lentora:...\""));
    // Narrower than 16, scaling down has no width to offer; padding still works.
    EXPECT_THAT(lentora::frei0r::PaddedRowsWarning("ffmpeg", 8), Not(HasSubstr("scale=")));
}

TEST_F(Frei0rFilterTest, ExportsOnlyTheFrei0rInterface) {
    for (const char* name :
         {"f0r_init", "f0r_deinit", "f0r_get_plugin_info", "f0r_get_param_info", "f0r_construct",
          "f0r_destruct", "f0r_set_param_value", "f0r_get_param_value", "f0r_update"}) {
        EXPECT_NE(Library().Symbol(name), nullptr) << name;
    }
    // The effect inside is linked in, not exported: a host scanning for modules must not see it.
    EXPECT_EQ(Library().Symbol("FilterMain"), nullptr);
    EXPECT_EQ(Library().Symbol("PluginDataEntryFunction"), nullptr);
}

TEST_F(Frei0rFilterTest, DeclaresAFilterWithItsParametersInTheirPublicOrder) {
    f0r_plugin_info_t info{};
    Library().plugin_info(&info);
    EXPECT_STREQ(info.name, "Lentora");
    EXPECT_EQ(info.plugin_type, F0R_PLUGIN_TYPE_FILTER);
    EXPECT_EQ(info.color_model, F0R_COLOR_MODEL_RGBA8888);
    EXPECT_EQ(info.frei0r_version, 1);
    // Hosts store these names and positions in projects and command lines.
    const std::vector<std::pair<std::string, int>> expected = {
        {"field of view", F0R_PARAM_DOUBLE}, {"reverse", F0R_PARAM_BOOL},
        {"orientation", F0R_PARAM_DOUBLE},   {"lens centre x", F0R_PARAM_DOUBLE},
        {"lens centre y", F0R_PARAM_DOUBLE}, {"optimal", F0R_PARAM_BOOL},
        {"quality high", F0R_PARAM_BOOL},    {"filter", F0R_PARAM_DOUBLE},
    };
    // The loop below indexes expected with the filter's own count, so a wrong count has to stop
    // the test first.
    ASSERT_EQ(info.num_params, static_cast<int>(expected.size()));
    for (int i = 0; i < info.num_params; ++i) {
        f0r_param_info_t param{};
        Library().param_info(&param, i);
        EXPECT_EQ(param.name, expected[i].first) << i;
        EXPECT_EQ(param.type, expected[i].second) << i;
    }
    Instance instance(16, 16);
    ASSERT_NE(instance.Get(), nullptr);
    // A new instance has field of view 0, which means no distortion, its lens centre in the middle
    // at 0.5, and high quality switched on.
    const double defaults[] = {0.0, 0.0, 0.0, 0.5, 0.5, 0.0, 1.0, 0.0};
    for (int i = 0; i < info.num_params; ++i) EXPECT_EQ(instance.Value(i), defaults[i]) << i;
}

TEST_F(Frei0rFilterTest, ValuesOutsideZeroToOneAreClampedAndNanIsTheDefault) {
    constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Case {
        int index;
        double given;
        double stored;
    };
    // The cases run in order on one instance. Index 3 goes to 0, then 1, then 0.5 for NaN, so the
    // default cannot be a leftover of the value before. 1e-300 must come back exactly, which rules
    // out storage as a float, where it would become 0.
    const Case cases[] = {
        {0, 0.25, 0.25},     {0, -3.0, 0.0},  {0, 1e300, 1.0}, {0, kInf, 1.0},
        {0, kNan, 0.0},      {3, -kInf, 0.0}, {3, 7.0, 1.0},   {3, kNan, 0.5},
        {4, 1e-300, 1e-300}, {6, kNan, 1.0},  {6, -1.0, 0.0},  {1, 2.0, 1.0},
    };
    Instance instance(16, 16);
    ASSERT_NE(instance.Get(), nullptr);
    for (const Case& c : cases) {
        instance.Set(c.index, c.given);
        EXPECT_EQ(instance.Value(c.index), c.stored) << c.index << " given " << c.given;
    }
    // Unknown indices and null pointers are ignored.
    instance.Set(-1, 0.5);
    instance.Set(8, 0.5);
    Library().set_param(instance.Get(), nullptr, 0);
    Library().get_param(instance.Get(), nullptr, 0);
    // Still the 0.0 that the NaN case stored: neither the unknown indices nor the null pointer
    // changed it.
    EXPECT_EQ(instance.Value(0), 0.0);
}

TEST(Frei0rOrientationTest, ThirdsOfTheRangeAreTheThreeChoices) {
    // A boundary belongs to the upper choice, so 1/3 gives 2 while 0.3333 still gives 1. The top
    // of the range, 1.0, stays in the third choice and does not open a fourth.
    const std::pair<double, int32_t> cases[] = {{0.0, 1},    {0.3333, 1}, {1.0 / 3.0, 2}, {0.5, 2},
                                                {0.6666, 2}, {0.67, 3},   {1.0, 3}};
    for (const auto& [value, choice] : cases) {
        EXPECT_EQ(lentora::frei0r::OrientationChoice(value), choice) << value;
    }
}

TEST(Frei0rFilterChoiceTest, QuartersOfTheRangeAreTheFourFilters) {
    using lentora::host::Filter;
    // Boundaries go to the upper quarter, and 1.0 stays with the last filter. Four evenly spaced
    // values, 0, 1/3, 2/3 and 1, therefore reach the four filters in turn.
    const std::pair<double, Filter> cases[] = {
        {0.0, Filter::kBilinear},    {0.2499, Filter::kBilinear}, {0.25, Filter::kCubic},
        {1.0 / 3.0, Filter::kCubic}, {0.5, Filter::kLanczos3},    {2.0 / 3.0, Filter::kLanczos3},
        {0.75, Filter::kMitchell},   {1.0, Filter::kMitchell}};
    for (const auto& [value, filter] : cases) {
        EXPECT_EQ(lentora::frei0r::FilterChoice(value), filter) << value;
    }
}

TEST_F(Frei0rFilterTest, FilterParameterChoosesThePointSamplesAndDefaultsToBilinear) {
    // That each choice renders as `lentora render --filter` does, the host tests check.
    const std::vector<uint32_t> in = Pattern(64, 48);
    // The field of view is set because the filters can differ only where samples fall between
    // pixels. With no value given, parameter 7 is never touched and the instance keeps its own
    // default.
    auto render = [&](std::optional<double> filter) {
        Instance instance(64, 48);
        instance.Set(0, 0.4);
        instance.Set(1, 1.0);
        if (filter) instance.Set(7, *filter);
        return instance.Render(in);
    };
    const std::vector<uint32_t> unset = render(std::nullopt);
    EXPECT_EQ(render(0.0), unset);
    // 0.6 falls in the third quarter, which is Lanczos.
    const std::vector<uint32_t> lanczos = render(0.6);
    ASSERT_EQ(lanczos.size(), unset.size());
    EXPECT_NE(lanczos, unset);
}

TEST_F(Frei0rFilterTest, FramesThatCannotBeHadAreRefusedWithNull) {
    // The refusal's message goes to stderr. The capture has to end before another one may begin,
    // so it is read back before the rest of the test.
    testing::internal::CaptureStderr();
    EXPECT_EQ(Library().construct(0, 10), nullptr);
    EXPECT_EQ(Library().construct(10, 0), nullptr);
    // 2147483648 is one more than a signed 32-bit integer can hold. The message must still show it
    // as a positive number.
    EXPECT_EQ(Library().construct(1u << 31, 1), nullptr);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("2147483648 x 1"));
    // Frames of any size from one pixel on work.
    Instance tiny(1, 1);
    ASSERT_NE(tiny.Get(), nullptr);
    // A nonzero field of view takes the single pixel through the distortion and not just through
    // the identity case.
    tiny.Set(0, 0.7);
    const std::vector<uint32_t> in = {Rgba(10, 20, 30, 255)};
    EXPECT_EQ(tiny.Render(in).size(), 1u);
}

TEST_F(Frei0rFilterTest, StraightAlphaSurvivesAnIdentityRenderExactly) {
    // Every colour at every alpha, through the effect at field of view 0 (no distortion):
    // premultiplied at 16 bits, as the lentora program renders straight 8-bit files, every
    // pixel with any alpha comes back unchanged; a transparent one comes back transparent black
    // (into 8 bits, alpha 1 would have left two levels of each colour).
    constexpr int kSize = 256;
    // One row for each alpha and one column for each red level. At alpha 1, neighbouring levels
    // premultiplied to 16 bits lie 65535 / 65025, about 1.008, apart, so rounding can still tell
    // them apart.
    std::vector<uint32_t> in(kSize * kSize);
    for (int a = 0; a < kSize; ++a) {
        for (int c = 0; c < kSize; ++c) {
            in[a * kSize + c] = Rgba(static_cast<uint8_t>(c), static_cast<uint8_t>(255 - c),
                                     static_cast<uint8_t>(c / 2), static_cast<uint8_t>(a));
        }
    }
    Instance instance(kSize, kSize);
    ASSERT_NE(instance.Get(), nullptr);
    const std::vector<uint32_t> out = instance.Render(in);
    int wrong = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        uint8_t p[4];
        std::memcpy(p, &in[i], 4);
        uint8_t expected[4];
        // Without alpha there is no colour to recover, so all four bytes are expected to be 0.
        // Otherwise the input bytes must return as they were.
        for (int k = 0; k < 4; ++k) expected[k] = p[3] == 0 ? 0 : p[k];
        uint32_t e = 0;
        std::memcpy(&e, expected, 4);
        // The count goes up only for a pixel that differs. The first five are reported by index
        // and the rest are just counted, since a real fault could otherwise print thousands of
        // lines.
        if (out[i] != e && ++wrong <= 5) ADD_FAILURE() << "pixel " << i;
    }
    EXPECT_EQ(wrong, 0);
}

TEST_F(Frei0rFilterTest, EachUpdateUsesTheParametersSetBeforeIt) {
    const std::vector<uint32_t> in = Pattern(64, 48);
    // The reference is a new instance that has seen no other settings, so anything the animated
    // instance keeps from an earlier step shows up as a difference.
    auto fresh = [&](double fov, double reverse, double centre_x) {
        Instance instance(64, 48);
        instance.Set(0, fov);
        instance.Set(1, reverse);
        instance.Set(3, centre_x);
        return instance.Render(in);
    };
    // One instance through a sequence of settings, as a host animating them drives it.
    Instance animated(64, 48);
    ASSERT_NE(animated.Get(), nullptr);
    // Each step changes one parameter, and the last repeats the one before it, which covers an
    // update with nothing changed.
    const struct {
        double fov, reverse, centre_x;
    } steps[] = {{0.5, 0, 0.5}, {0.2, 0, 0.5}, {0.2, 1, 0.5}, {0.2, 1, 0.3}, {0.2, 1, 0.3}};
    std::vector<uint32_t> previous;
    for (const auto& step : steps) {
        animated.Set(0, step.fov);
        animated.Set(1, step.reverse);
        animated.Set(3, step.centre_x);
        const std::vector<uint32_t> got = animated.Render(in);
        EXPECT_EQ(got, fresh(step.fov, step.reverse, step.centre_x))
            << step.fov << " " << step.reverse << " " << step.centre_x;
        // Without this, a filter that handed its input back in both instances would pass the
        // comparison above.
        EXPECT_NE(got, in);
    }
}

TEST_F(Frei0rFilterTest, AFailedUpdatePassesTheFrameThroughAndSaysWhyOnce) {
    Instance instance(8, 8);
    ASSERT_NE(instance.Get(), nullptr);
    std::vector<uint32_t> out(64, 0x01020304);
    testing::internal::CaptureStderr();
    // A null input makes the update fail with nothing to copy, so the output must keep the value
    // it was filled with. The second call checks that the message is not repeated.
    Library().update(instance.Get(), 0.0, nullptr, out.data());
    Library().update(instance.Get(), 0.0, nullptr, out.data());
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_THAT(said, HasSubstr("no frame"));
    // The first and last match are at the same place only if the text occurs once. The line above
    // has already made sure that it occurs at all.
    EXPECT_EQ(said.find("no frame"), said.rfind("no frame")) << said;
    EXPECT_EQ(out[0], 0x01020304u);
    // The instance renders again afterwards.
    instance.Set(0, 0.6);
    const std::vector<uint32_t> in = Pattern(8, 8);
    EXPECT_NE(instance.Render(in), in);
    // A null instance must be ignored; the test passes if the call returns.
    Library().update(nullptr, 0.0, in.data(), out.data());
}

TEST_F(Frei0rFilterTest, ThreadsRenderingSeparateInstancesGetTheSerialResult) {
    // MLT renders frames on several threads, one instance each, at the same time.
    constexpr int kThreads = 4;
    const std::vector<uint32_t> in = Pattern(96, 64);
    std::vector<std::vector<uint32_t>> serial(kThreads), parallel(kThreads);
    // Each number gives its own settings: the field of view runs 0.2, 0.35, 0.5, 0.65 and reverse
    // is on for 1 and 3. State shared between instances would therefore change some result. Three
    // frames are rendered and the last is kept, so reuse of an instance is covered too.
    auto render = [&](int t) {
        Instance instance(96, 64);
        instance.Set(0, 0.2 + 0.15 * t);
        instance.Set(1, t % 2);
        instance.Set(2, t / 3.0);
        std::vector<uint32_t> out;
        for (int frame = 0; frame < 3; ++frame) out = instance.Render(in);
        return out;
    };
    // The reference results are finished before any thread starts.
    for (int t = 0; t < kThreads; ++t) serial[t] = render(t);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it. The result vector already
        // has its full size, so each thread writes its own element and nothing is reallocated.
        threads.emplace_back([&, t] { parallel[t] = render(t); });
    }
    // All threads must have ended before their results are read, and before the locals they refer
    // to go away.
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(parallel[t], serial[t]) << t;
}

TEST_F(Frei0rFilterTest, ThreadsCallingOneInstanceAtOnceTakeTurns) {
    // MLT's slice threading calls one instance from several threads at once, against the frei0r
    // rule: the result of such a call is still that of a call on its own.
    const std::vector<uint32_t> in = Pattern(80, 40);
    Instance instance(80, 40);
    ASSERT_NE(instance.Get(), nullptr);
    instance.Set(0, 0.45);
    const std::vector<uint32_t> alone = instance.Render(in);
    constexpr int kThreads = 4;
    std::vector<std::vector<uint32_t>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int frame = 0; frame < 3; ++frame) {
                // All threads set the value the instance already has, so the expected frame is the
                // same however the calls interleave. Different values would make the result depend
                // on which thread came last.
                instance.Set(0, 0.45);
                // Render allocates its output for each call, so the threads share nothing but the
                // instance and the input, which they only read.
                results[t] = instance.Render(in);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(results[t], alone) << t;
}

}  // namespace
