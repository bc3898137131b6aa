// SPDX-License-Identifier: Apache-2.0
// End-to-end tests of the effect as our host drives it: the built module is loaded through the
// host runtime and renders real frames on both paths at all three depths. Invariants rather than
// reference images: trivial settings reproduce or clear the input, the two paths agree, thread
// counts agree, a region equals that part of the full render, a coordinate-encoded input shows
// the lens mapping itself, and a proxy render matches the full render scaled down.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lentora_host/effect.h"
#include "lentora_host/errors.h"
#include "lentora_host/image.h"
#include "lentora_host/lens_controls.h"
#include "lentora_host/module.h"
#include "tests/support/child_process.h"

namespace lentora::host {
namespace {

using ::testing::HasSubstr;

// Tests that loop over this array repeat their checks at each depth with a freshly built input, so
// an entry added here reaches those loops without further edits.
constexpr PixelDepth kDepths[] = {PixelDepth::k8, PixelDepth::k16, PixelDepth::kFloat};

// The module is loaded on the first call and then shared by the tests. A function-local static
// outlives each test's Effect, which keeps the entry pointers taken from it valid to the end of
// the run. If loading throws, the static stays uninitialised and the next call tries again.
const Module& TheModule() {
    static const Module module(LENTORA_TEST_MODULE);
    return module;
}

/// A test input with detail and varying alpha (a transparent corner included): premultiplied,
/// colour never above alpha.
Image DetailedInput(int32_t w, int32_t h, PixelDepth depth) {
    Image image(w, h, depth);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const auto fx = static_cast<float>(x), fy = static_cast<float>(y);
            float a = 0.55f + 0.45f * std::sin(0.37f * fx + 0.11f * fy);
            if (x < w / 8 && y < h / 8) a = 0.0f;
            const float r = 0.5f + 0.5f * std::sin(0.9f * fx);
            const float g = 0.5f + 0.5f * std::cos(0.7f * fy + 0.2f * fx);
            const float b = static_cast<float>((x * 7 + y * 13) % 17) / 16.0f;
            image.SetNormalized(x, y, {a, a * r, a * g, a * b});
        }
    }
    return image;
}

/// A smooth, opaque input: low frequencies only, for comparisons across resolutions.
Image SmoothInput(int32_t w, int32_t h, PixelDepth depth) {
    Image image(w, h, depth);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const float u = static_cast<float>(x) / static_cast<float>(w);
            const float v = static_cast<float>(y) / static_cast<float>(h);
            image.SetNormalized(x, y,
                                {1.0f, 0.5f + 0.4f * std::sin(6.0f * u), v,
                                 0.5f + 0.4f * std::cos(5.0f * u + 3.0f * v)});
        }
    }
    return image;
}

// Compares size and depth first, since the row length is taken from the first image alone, then
// only the pixel bytes of each row, so padding between rows has no say. Equality is bitwise: at
// float depth 0.0 and -0.0 count as different. Origins belong to RenderResult and have to be
// compared separately.
bool SameBytes(const Image& a, const Image& b) {
    if (a.Width() != b.Width() || a.Height() != b.Height() || a.Depth() != b.Depth()) {
        return false;
    }
    const size_t row = static_cast<size_t>(a.Width()) * PixelBytes(a.Depth());
    for (int32_t y = 0; y < a.Height(); ++y) {
        if (std::memcmp(a.RowData(y), b.RowData(y), row) != 0) return false;
    }
    return true;
}

// Looks at raw bytes in every channel, so colour left behind under zero alpha makes it false, as
// does a float -0.0 because of its sign bit. An image without pixels counts as all zero.
bool AllZero(const Image& image) {
    const size_t row = static_cast<size_t>(image.Width()) * PixelBytes(image.Depth());
    for (int32_t y = 0; y < image.Height(); ++y) {
        const auto* p = static_cast<const uint8_t*>(image.RowData(y));
        for (size_t i = 0; i < row; ++i) {
            if (p[i] != 0) return false;
        }
    }
    return true;
}

/// Options with one change.
template <typename Change>
EffectOptions OptionsWith(Change change) {
    // Starts from the defaults and hands them to the callable by reference, so a test can state a
    // single deviation inside an expression. The callable runs before this returns, which makes
    // capturing locals by reference fine.
    EffectOptions options;
    change(options);
    return options;
}

/// Control settings of one case.
struct Look {
    // Goes into the trace message, so that a failure inside a loop tells which case it belongs to.
    const char* name;
    double fov;
    bool reverse;
    bool optimal;
    // Choices count from 1 in the order the control lists them: 1 horizontal, 2 vertical, 3
    // diagonal. It selects which extent of the layer the field of view spans, as the Lens
    // constructor shows.
    int32_t orientation;
    // Also counted from 1: 1 is off, 2 at most double, 3 at most fourfold, 4 unlimited. The cases
    // above 1 all have reverse set, because the control is enabled only then.
    int32_t resize;
};

/// The cases the path and thread comparisons run over: every mapping, growth and its limits.
const Look kLooks[] = {
    {"forward", 60.0, false, false, 1, 1},
    {"forward_optimal_vertical", 100.0, false, true, 2, 1},
    {"reverse_no_growth", 60.0, true, false, 3, 1},
    {"reverse_max2x", 90.0, true, false, 1, 2},
    {"reverse_unlimited", 30.0, true, false, 1, 4},
    {"reverse_optimal_max4x", 45.0, true, true, 2, 3},
};

/// The effect, with its host counters checked when the test is done: after every render nothing
/// but the effect's global block is outstanding, and after shutdown nothing at all.
class EffectTest : public ::testing::Test {
protected:
    void SetUp() override { effect_ = MakeEffect({}); }

    // The order matters: the live instance is checked first, then destroyed, and only after that
    // does final_ hold the shutdown figures. The null test covers a test that has already released
    // its effect. One string table is expected even where a test replaced effect_, so final_ has
    // to describe the last instance shut down and not a sum over instances.
    void TearDown() override {
        if (effect_ != nullptr) {
            ExpectBetweenCommands(*effect_);
            effect_.reset();
            EXPECT_TRUE(final_.Balanced()) << final_.Imbalance();
            EXPECT_EQ(final_.handles_allocated, final_.handles_freed);
            EXPECT_EQ(final_.string_tables_loaded, 1);
            EXPECT_EQ(final_.string_tables_released, 1);
        }
    }

    // Each instance made here reports into final_, whatever the caller put in that option. In an
    // assignment to effect_ the new instance is built before the old one is destroyed, so both
    // exist for a moment; if construction throws, effect_ keeps what it held.
    std::unique_ptr<Effect> MakeEffect(EffectOptions options) {
        options.final_counters = &final_;
        return std::make_unique<Effect>(TheModule(), std::move(options));
    }

    // Works on one snapshot of the counters and uses non-fatal checks, so a single failure shows
    // all the figures that are off.
    static void ExpectBetweenCommands(const Effect& effect) {
        const HostCounters c = effect.Counters();
        EXPECT_EQ(c.handles_outstanding, 1) << "only the global block lives between commands";
        EXPECT_EQ(c.params_outstanding, 0);
        EXPECT_EQ(c.services_outstanding, 0);
        EXPECT_EQ(c.bad_param_releases, 0);
        EXPECT_EQ(c.bad_handle_frees, 0);
    }

    void Apply(const Look& look, double cx = -1.0, double cy = -1.0) {
        effect_->SetValue(kLensFov, ParamValue::Constant(look.fov));
        effect_->SetValue(kLensReverse, ParamValue::Constant(look.reverse ? 1 : 0));
        effect_->SetValue(kLensOptimal, ParamValue::Constant(look.optimal ? 1 : 0));
        effect_->SetValue(kLensOrientation, ParamValue::Constant(look.orientation));
        effect_->SetValue(kLensResize, ParamValue::Constant(look.resize));
        if (cx >= 0.0) effect_->SetValue(kLensCenter, ParamValue::Constant(cx, cy));
    }

    // Adds the counter check to each successful render. Tests that need a region, a proxy scale, a
    // pixel aspect or a callback call effect_->Render themselves and so rely on the check in
    // TearDown, or repeat it by hand. When the render throws, the check here is skipped.
    RenderResult Render(const Image& input, RenderPath path, int32_t threads = 0,
                        Quality quality = Quality::kHigh) {
        RenderSettings settings;
        settings.path = path;
        settings.threads = threads;
        settings.quality = quality;
        RenderResult result = effect_->Render(input, settings);
        ExpectBetweenCommands(*effect_);
        return result;
    }

    // Declared before effect_ on purpose of lifetime: members are destroyed in reverse order, so
    // the effect, which holds a pointer to these counters, goes first.
    HostCounters final_;
    std::unique_ptr<Effect> effect_;
};

TEST(ModuleTest, RegistersTheEffectAndResolvesItsEntryPoint) {
    const Module& module = TheModule();
    // Fatal, because front() on an empty vector would be undefined behaviour.
    ASSERT_EQ(module.Effects().size(), 1u);
    const EffectInfo& info = module.Effects().front();
    EXPECT_EQ(info.display_name, "Lentora");
    EXPECT_EQ(info.unique_name, "VELK Lentora");
    EXPECT_EQ(info.display_category, "Distort");
    EXPECT_EQ(info.entry_point, "FilterMain");
    EXPECT_EQ(info.kind, ZR_KIND_EFFECT);
    EXPECT_NE(info.filter_main, nullptr);
    // Comparing addresses shows that Find looks up the unique name and returns the stored entry
    // itself, not a copy. An unknown name throws instead of giving a null result.
    EXPECT_EQ(&module.Find("VELK Lentora"), &info);
    EXPECT_THROW(module.Find("nothing"), HostError);
}

TEST(ModuleTest, LoadFailuresNameTheModuleAndTheLoadersReason) {
    try {
        Module missing("/nonexistent/Lentora.so");
        // FAIL() records a fatal failure and returns from the test; it throws no HostError, so the
        // handler below sees only what the constructor threw.
        FAIL() << "loaded a missing module";
    } catch (const HostError& e) {
        EXPECT_THAT(e.what(), HasSubstr("/nonexistent/Lentora.so"));
        // The text comes from the system's dynamic loader and has to be passed on in the message,
        // which ties this check to the wording used on Linux.
        EXPECT_THAT(e.what(), HasSubstr("No such file"));
    }
    // A shared object that is no effect module: the C library has no registration function.
    try {
        // A name without a slash is searched for on the loader's own path, so this load succeeds
        // and the refusal has to come from the missing registration.
        Module not_an_effect("libm.so.6");
        FAIL() << "loaded a library without registration";
    } catch (const HostError& e) {
        EXPECT_THAT(e.what(), HasSubstr("libm.so.6"));
    }
}

// Stand-ins for the two entries of an effect linked into the caller.
ZR_Err LinkedMain(int32_t, HostRequest*, HostReply*, ParamRecord**, ZR_LayerDef*, RenderExtra*) {
    // Only the address matters here: the tests compare it with the resolved entry point and do not
    // run it.
    return 0;
}
ZR_Err RegistersOne(void* context, ZR_RegisterCallback callback) {
    // Returns the callback's own result, so a refusal by the host would reach the module loader.
    // The host strips the key from the texts: "$$$/N=Linked" is expected to come out as the
    // display name "Linked".
    return callback(context, "$$$/N=Linked", "Linked One", "$$$/C=Tests", "LinkedMain",
                    ZR_KIND_EFFECT, 1, 2, 0);
}
// Reports success without calling the callback, which must be told apart from the next function,
// where registration itself returns an error.
ZR_Err RegistersNone(void*, ZR_RegisterCallback) { return 0; }
ZR_Err RefusesToRegister(void*, ZR_RegisterCallback) { return 7; }
ZR_FilterMain ResolvesLinkedMain(std::string_view name) {
    // Takes the place of the symbol lookup in a loaded library: the name given at registration
    // goes in, a function pointer or null comes out.
    return name == "LinkedMain" ? &LinkedMain : nullptr;
}
ZR_FilterMain ResolvesNothing(std::string_view) { return nullptr; }

TEST(ModuleTest, ALinkedInModuleRegistersThroughTheEntriesItIsGiven) {
    const Module linked("linked", &RegistersOne, &ResolvesLinkedMain);
    EXPECT_EQ(linked.Path(), "linked");
    ASSERT_EQ(linked.Effects().size(), 1u);
    EXPECT_EQ(linked.Find("Linked One").filter_main, &LinkedMain);
    EXPECT_EQ(linked.Effects().front().display_name, "Linked");

    // Each row breaks a different stage: the entry point cannot be resolved, nothing is
    // registered, registration returns an error, or there is no registration function to call. The
    // last column is the part of the message that tells them apart.
    const struct {
        ZR_PluginDataEntry entry;
        Module::EntryResolver resolve;
        const char* says;
    } failures[] = {
        {&RegistersOne, &ResolvesNothing, "has no entry point LinkedMain"},
        {&RegistersNone, &ResolvesLinkedMain, "registered no effect"},
        {&RefusesToRegister, &ResolvesLinkedMain, "registration failed"},
        {nullptr, &ResolvesLinkedMain, "has no PluginDataEntryFunction"},
    };
    for (const auto& failure : failures) {
        try {
            Module module("linked", failure.entry, failure.resolve);
            // Non-fatal, unlike FAIL(), so the remaining rows still run after one of them is
            // wrongly accepted.
            ADD_FAILURE() << "accepted a module that " << failure.says;
        } catch (const HostError& e) {
            EXPECT_THAT(e.what(), HasSubstr("module \"linked\""));
            EXPECT_THAT(e.what(), HasSubstr(failure.says));
        }
    }
}

TEST_F(EffectTest, DeclaresTheSixControlsAndTheAboutText) {
    const auto& controls = effect_->Controls();
    ASSERT_EQ(controls.size(), 6u);
    EXPECT_EQ(controls[0].kind, ControlKind::kSlider);
    EXPECT_EQ(controls[0].display_name, "Field Of View (FOV)");
    EXPECT_DOUBLE_EQ(controls[0].valid_max, 0xB3FFFF / 65536.0);
    EXPECT_DOUBLE_EQ(controls[0].slider_max, 90.0);
    EXPECT_EQ(controls[1].kind, ControlKind::kCheckbox);
    EXPECT_EQ(controls[1].name, "");
    EXPECT_EQ(controls[1].display_name, "Reverse Lens Distortion");
    EXPECT_THAT(controls[2].choices, ::testing::ElementsAre("Horizontal", "Vertical", "Diagonal"));
    EXPECT_EQ(controls[3].kind, ControlKind::kPoint);
    EXPECT_DOUBLE_EQ(controls[3].default_x_percent, 50.0);
    EXPECT_EQ(controls[4].display_name, "Optimal Pixels (Invalidates Reversal)");
    EXPECT_THAT(controls[5].choices,
                ::testing::ElementsAre("Off", "Max 2X", "Max 4X", "Unlimited"));
    EXPECT_EQ(effect_->FindControl("view center"), kLensCenter);
    EXPECT_EQ(effect_->FindControl("resize"), kLensResize);

    const std::string about = effect_->About();
    EXPECT_THAT(about, HasSubstr("Lentora"));
    EXPECT_THAT(about, ::testing::Not(HasSubstr("%ld")));
    EXPECT_THAT(about, ::testing::Not(HasSubstr("#{cr}")));
}

TEST_F(EffectTest, ResizeIsEnabledOnlyWhileDistortionIsRemoved) {
    EXPECT_FALSE(effect_->Control(kLensResize).enabled);
    effect_->SetValue(kLensReverse, ParamValue::Constant(1));
    EXPECT_FALSE(effect_->Control(kLensResize).enabled) << "setting a value sends no refresh";
    effect_->Refresh();
    EXPECT_TRUE(effect_->Control(kLensResize).enabled);
    effect_->SetValue(kLensReverse, ParamValue::Constant(0));
    effect_->Refresh();
    EXPECT_FALSE(effect_->Control(kLensResize).enabled);
}

TEST_F(EffectTest, ZeroFieldOfViewCopiesAndOneEightyClears) {
    // 180 degrees lies outside the control's accepted range: a host without range checks.
    effect_ = MakeEffect(OptionsWith([](EffectOptions& o) { o.check_ranges = false; }));
    for (PixelDepth depth : kDepths) {
        const Image input = DetailedInput(53, 41, depth);
        for (RenderPath path : {RenderPath::kClassic, RenderPath::kRegion}) {
            SCOPED_TRACE(std::string(DepthName(depth)) +
                         (path == RenderPath::kClassic ? " classic" : " region"));
            effect_->SetValue(kLensFov, ParamValue::Constant(0.0));
            RenderResult copy = Render(input, path);
            EXPECT_EQ(copy.origin_x, 0);
            EXPECT_TRUE(SameBytes(copy.output, input));
            effect_->SetValue(kLensFov, ParamValue::Constant(180.0));
            RenderResult cleared = Render(input, path);
            EXPECT_EQ(cleared.output.Width(), 53);
            EXPECT_TRUE(AllZero(cleared.output));
        }
    }
}

TEST_F(EffectTest, ClassicAndRegionPathsGiveIdenticalPixels) {
    for (const Look& look : kLooks) {
        Apply(look);
        for (PixelDepth depth : kDepths) {
            SCOPED_TRACE(std::string(look.name) + " at depth " + DepthName(depth));
            const Image input = DetailedInput(64, 48, depth);
            const RenderResult classic = Render(input, RenderPath::kClassic);
            const RenderResult region = Render(input, RenderPath::kRegion);
            // SameBytes sees pixels only, so equal pictures placed differently would slip through
            // without these two checks.
            EXPECT_EQ(classic.origin_x, region.origin_x);
            EXPECT_EQ(classic.origin_y, region.origin_y);
            EXPECT_TRUE(SameBytes(classic.output, region.output));
            // Guards against a hollow pass in which both paths agree on an empty image.
            EXPECT_FALSE(AllZero(classic.output));
        }
    }
}

TEST_F(EffectTest, GrowthPutsTheInputWhereTheOriginSays) {
    Apply({"max2x", 90.0, true, false, 1, 2});
    const RenderResult result = Render(DetailedInput(64, 48, PixelDepth::k8), RenderPath::kClassic);
    // Field of view 90 takes every corner probe outside the lens: Max 2X doubles each axis.
    EXPECT_EQ(result.output.Width(), 128);
    EXPECT_EQ(result.output.Height(), 96);
    // The origin is the position of the input's upper left pixel inside the output. The growth is
    // split evenly between both sides: (128 - 64) / 2 = 32 and (96 - 48) / 2 = 24.
    EXPECT_EQ(result.origin_x, 32);
    EXPECT_EQ(result.origin_y, 24);
}

TEST_F(EffectTest, OneThreadAndManyThreadsGiveIdenticalBytes) {
    // Cases are picked by position: forward, reverse_max2x and reverse_optimal_max4x. Reordering
    // kLooks silently changes what this and the other tests that use indexes cover.
    for (const Look& look : {kLooks[0], kLooks[3], kLooks[5]}) {
        Apply(look);
        for (PixelDepth depth : kDepths) {
            SCOPED_TRACE(std::string(look.name) + " at depth " + DepthName(depth));
            const Image input = DetailedInput(200, 150, depth);
            const RenderResult one = Render(input, RenderPath::kClassic, 1);
            const RenderResult many = Render(input, RenderPath::kClassic, 8);
            // Byte equality leaves no tolerance for a result that depends on how the work is
            // divided among threads.
            EXPECT_TRUE(SameBytes(one.output, many.output));
        }
    }
}

TEST_F(EffectTest, RegionOfAnyRectangleEqualsThatPartOfTheFullRender) {
    for (const Look& look : {kLooks[0], kLooks[3], kLooks[4], kLooks[5]}) {
        Apply(look);
        for (PixelDepth depth : kDepths) {
            const Image input = DetailedInput(64, 48, depth);
            const RenderResult full = Render(input, RenderPath::kRegion);
            // The whole output expressed in input coordinates, where the input's first pixel is
            // (0, 0). For reverse_max2x the origin is (32, 24) and the output 128 by 96, which
            // gives the rectangle -32, -24, 96, 72.
            const Rect full_rect{-full.origin_x, -full.origin_y,
                                 full.output.Width() - full.origin_x,
                                 full.output.Height() - full.origin_y};
            // Inside, across the input's edge, across the output's edge, one pixel.
            const Rect parts[] = {{10, 7, 30, 19},
                                  {-5, -3, 12, 9},
                                  {full_rect.left - 4, 20, full_rect.left + 9, 60},
                                  {40, 30, 41, 31}};
            for (const Rect& part : parts) {
                SCOPED_TRACE(std::string(look.name) + " at depth " + DepthName(depth) + ", rect " +
                             std::to_string(part.left) + "," + std::to_string(part.top));
                RenderSettings settings;
                settings.path = RenderPath::kRegion;
                settings.region = part;
                const RenderResult sub = effect_->Render(input, settings);
                // A region reaching past the output is cut down, not padded. For reverse_max2x the
                // third part runs from -36 to -23 horizontally and only -32 to -23, 9 columns, may
                // come back.
                const Rect produced = Intersect(part, full_rect);
                ASSERT_EQ(sub.output.Width(), produced.Width());
                ASSERT_EQ(sub.output.Height(), produced.Height());
                // With no pixels there is no position to compare and nothing to crop.
                if (produced.Empty()) continue;
                // The origin of a partial render still refers to the input's first pixel, so its
                // negative is the left edge of the produced rectangle in input coordinates. It can
                // therefore lie outside the partial image.
                EXPECT_EQ(-sub.origin_x, produced.left);
                EXPECT_EQ(-sub.origin_y, produced.top);
                // Moves the rectangle from input coordinates to pixel positions in the full output
                // by adding that output's origin: with origin (32, 24), the part 10, 7, 30, 19
                // becomes 42, 31, 62, 43.
                const Image crop = full.output.Crop(
                    Rect{produced.left + full.origin_x, produced.top + full.origin_y,
                         produced.right + full.origin_x, produced.bottom + full.origin_y});
                EXPECT_TRUE(SameBytes(sub.output, crop));
            }
        }
    }
}

/// The source position the effect's mapping gives for output pixel (x, y), recomputed from the
/// lens formulas in double, truncated to 16.16 as the effect hands it to the sampler. Returns
/// false for a pixel outside the lens.
struct Lens {
    // The view centre, the focal length in pixels and its square, the scale used by the optimal
    // mappings, and a factor on dx that enters the squared radius but not the resulting position.
    // It is fixed at 1 here.
    double cx, cy, f, f2, s, a;
    // Where the input lies in the output. Map subtracts it only when reverse is set, so a forward
    // mapping is right only for an output that starts at the input's first pixel.
    int32_t ox, oy;
    bool reverse, optimal;

    // The field of view must lie strictly between 0 and 180 degrees, because its half angle goes
    // through a tangent that is then divided by.
    Lens(double w, double h, double fov, bool rev, bool opt, int32_t orientation, double centre_x,
         double centre_y, int32_t origin_x, int32_t origin_y)
        : ox(origin_x), oy(origin_y), reverse(rev), optimal(opt) {
        // Turns a position measured from the layer's edge into one measured between pixel centres:
        // the middle of 120 columns, 60, becomes 59.5, halfway between columns 0 and 119.
        cx = centre_x - 0.5;
        cy = centre_y - 0.5;
        // The long constant is pi / 180, so this is half the angle in radians.
        const double half_fov = fov * 0.5 * 0.017453292519943295;
        a = 1.0;
        const double half_diag = std::sqrt(h * h + w * w) * 0.5;
        const double half_extent = orientation == 1   ? w * 0.5
                                   : orientation == 2 ? h * 0.5
                                                      : half_diag;
        // The focal length is chosen so that half the selected extent is seen under half the field
        // of view. Width 120 at 110 degrees gives 60 / tan(55°), about 42.0, which is also the
        // radius beyond which a forward mapping has no source.
        f = half_extent / std::tan(half_fov);
        f2 = f * f;
        const double c = std::cos(std::atan2(half_diag, f));
        // c is the cosine of the angle at which the layer's corner is seen. Reverse uses its
        // reciprocal, forward the mean of c and 1. A diagonal field of view of 70 degrees has c =
        // cos(35°) = 0.819, so forward gets s = 0.910.
        s = rev ? 1.0 / c : c * 0.5 + 0.5;
    }

    bool Map(int32_t x, int32_t y, double& xs, double& ys) const {
        // In reverse the output may have grown, so positions are brought back to input coordinates
        // first.
        const double X0 = reverse ? x - ox : x;
        const double Y0 = reverse ? y - oy : y;
        double dx = X0 - cx;
        double dy = Y0 - cy;
        if (optimal) {
            dx = (X0 - cx) * s;
            dy = (Y0 - cy) * s;
        }
        const double r2 = dy * dy + (dx * a) * (dx * a);
        // The rim itself is excluded as well, since f2 - r2 would be 0 there and is divided by
        // below. Reverse has no rim: its mapping is defined at any radius.
        if (!reverse && !(r2 < f2)) return false;
        if (!reverse && !optimal) {
            // Stretches the offset outwards, more strongly towards the rim. With f = 42.0 and an
            // offset of 20 to the right, f / sqrt(f2 - r2) is 1.137, so the source lies 2.7 pixels
            // further from the centre. Adding k * dx to X0 equals scaling dx from the centre,
            // because dx is unscaled here.
            const double k = f / std::sqrt(f2 - r2) - 1.0;
            xs = k * dx + X0;
            ys = k * dy + Y0;
        } else if (reverse && !optimal) {
            // The cosine is below 1, so the source moves towards the centre. Width 120 at 70
            // degrees gives f = 85.7; an offset of 60 is then seen at 35 degrees and shrinks to 60
            // * 0.819 = 49.1.
            const double k = std::cos(std::atan2(std::sqrt(r2) + 0.00001, f)) - 1.0;
            xs = k * dx + X0;
            ys = k * dy + Y0;
        } else if (!reverse) {
            // The small addend keeps the reciprocal finite at the centre, where r2 is 0: m becomes
            // 0 and the source is the centre itself. Elsewhere m is nearly f / sqrt(f2 - r2), the
            // forward factor again, applied to an offset already scaled by s and therefore added
            // to cx, not to X0.
            const double inv = 1.0 / (std::sqrt(r2) + 0.00001);
            const double m = std::sqrt((f2 * r2) / (f2 - r2)) * inv;
            xs = m * dx + cx;
            ys = m * dy + cy;
        } else {
            const double q = std::cos(std::atan2(std::sqrt(r2) + 0.00001, f));
            xs = q * dx + cx;
            ys = q * dy + cy;
        }
        // Steps of 1 / 65536, cut off towards zero also for negative positions. Rounding to
        // nearest would differ from the sampler's input by up to one step.
        xs = std::trunc(xs * 65536.0) / 65536.0;
        ys = std::trunc(ys * 65536.0) / 65536.0;
        return true;
    }
};

TEST_F(EffectTest, CoordinateEncodedInputShowsTheMappingsSourcePositions) {
    constexpr int32_t kW = 120;
    constexpr int32_t kH = 90;
    Image input(kW, kH, PixelDepth::kFloat);
    for (int32_t y = 0; y < kH; ++y) {
        for (int32_t x = 0; x < kW; ++x) {
            // Red holds the column and green the row. Interpolating linearly in such a ramp
            // returns the position itself: a sample at 7.25 blends 7 and 8 to 7.25. Values this
            // far above 1 need the float depth.
            input.Row<ZR_PixelFloat>(y)[x] = {1.0f, static_cast<float>(x), static_cast<float>(y),
                                              0.0f};
        }
    }
    const Look looks[] = {{"forward", 110.0, false, false, 1, 1},
                          {"reverse", 70.0, true, false, 1, 2},
                          {"forward_optimal", 70.0, false, true, 3, 1},
                          {"reverse_optimal", 50.0, true, true, 2, 3}};
    // Away from the middle (60, 45), different on each axis and with fractions, so that swapped
    // axes, a rounded centre or an ignored setting would shift the result.
    const double centre_x = 55.25;
    const double centre_y = 47.5;
    for (const Look& look : looks) {
        Apply(look, centre_x, centre_y);
        for (RenderPath path : {RenderPath::kClassic, RenderPath::kRegion}) {
            SCOPED_TRACE(std::string(look.name) +
                         (path == RenderPath::kClassic ? " classic" : " region"));
            // Draft quality is requested in place of the helper's default, and the comparison
            // below relies on each sample being a blend of four neighbouring pixels.
            const RenderResult result = Render(input, path, 0, Quality::kDraft);
            // Classic: kernel positions are output columns and the origin says where the input
            // lies; region: positions are input pixels and the request's origin is 0.
            const bool classic = path == RenderPath::kClassic;
            const Lens lens(kW, kH, look.fov, look.reverse, look.optimal, look.orientation,
                            centre_x, centre_y, classic ? result.origin_x : 0,
                            classic ? result.origin_y : 0);
            int checked = 0;
            int outside = 0;
            for (int32_t row = 0; row < result.output.Height(); ++row) {
                for (int32_t col = 0; col < result.output.Width(); ++col) {
                    const ZR_PixelFloat& p = result.output.Row<ZR_PixelFloat>(row)[col];
                    // Both conventions lead to the same input position in reverse. With an origin
                    // of 32, output column 40 is passed as 40 on the classic path, where Lens
                    // subtracts the 32, and as 8 on the region path, where Lens was given 0.
                    const int32_t x = classic ? col : col - result.origin_x;
                    const int32_t y = classic ? row : row - result.origin_y;
                    double xs = 0.0;
                    double ys = 0.0;
                    if (!lens.Map(x, y, xs, ys)) {
                        // Fatal, so the first bad pixel ends the test instead of flooding the log
                        // with thousands of messages.
                        ASSERT_EQ(p.alpha, 0.0f) << "outside the lens at " << x << "," << y;
                        ++outside;
                        continue;
                    }
                    // Only where all four neighbours lie inside the layer is the ramp intact.
                    if (xs < 0.0 || ys < 0.0 || xs > kW - 1 || ys > kH - 1) continue;
                    ASSERT_EQ(p.alpha, 1.0f) << "at " << x << "," << y;
                    // Two steps of the 16.16 position plus float rounding, which grows with the
                    // value: at xs = 100 this is about 0.00003 + 0.00005 pixels.
                    const double tol_x = 2.0 / 65536.0 + 4.0 * FLT_EPSILON * std::fabs(xs);
                    const double tol_y = 2.0 / 65536.0 + 4.0 * FLT_EPSILON * std::fabs(ys);
                    ASSERT_NEAR(p.red, xs, tol_x) << "at " << x << "," << y;
                    ASSERT_NEAR(p.green, ys, tol_y) << "at " << x << "," << y;
                    ++checked;
                }
            }
            // Pixels outside the lens or near the layer's edge are skipped, so more than a
            // quarter, 2700 of the input's 10800, must really have been compared.
            EXPECT_GT(checked, kW * kH / 4);
            // Only the plain forward case is sure to have an outside: its lens radius is 42
            // pixels. In forward_optimal the radius is 107, while the farthest corner, 80 pixels
            // from the centre, shrinks to about 72 after scaling.
            if (!look.reverse && !look.optimal) {
                EXPECT_GT(outside, 0);
            }
        }
    }
}

TEST_F(EffectTest, HalfResolutionMatchesTheFullRenderScaledDown) {
    // Tolerances: a proxy render resamples a downsampled input, so it differs from the
    // downsampled full render by interpolation error, small on a smooth input. As a fraction of
    // full scale, at every depth: at most 1 % anywhere and 0.1 % on average (measured: 0.8 % and
    // 0.06 % at 8 bits, 0.3 % and 0.01 % at 16 bits and float).
    constexpr double kMaxFraction = 0.01;
    constexpr double kMeanFraction = 0.001;
    constexpr int32_t kW = 160;
    constexpr int32_t kH = 120;
    const Ratio half{1, 2};
    for (const Look& look : {kLooks[0], kLooks[3], kLooks[5]}) {
        // An off-centre view centre checks that point values reach the effect in proxy pixels.
        Apply(look, 70.0, 66.0);
        for (PixelDepth depth : kDepths) {
            const Image input = SmoothInput(kW, kH, depth);
            for (RenderPath path : {RenderPath::kClassic, RenderPath::kRegion}) {
                SCOPED_TRACE(std::string(look.name) + " at depth " + DepthName(depth) +
                             (path == RenderPath::kClassic ? " classic" : " region"));
                RenderSettings settings;
                settings.path = path;
                const RenderResult full = effect_->Render(input, settings);
                settings.downsample_x = half;
                settings.downsample_y = half;
                const RenderResult proxy = effect_->Render(input, settings);
                // Compare where the input lies in each output: that part is the same picture.
                const Image full_part = full.output.Crop(
                    Rect{full.origin_x, full.origin_y, full.origin_x + kW, full.origin_y + kH});
                const Image proxy_part =
                    proxy.output.Crop(Rect{proxy.origin_x, proxy.origin_y, proxy.origin_x + kW / 2,
                                           proxy.origin_y + kH / 2});
                const Image scaled = DownsampleImage(full_part, half, half);
                ASSERT_EQ(scaled.Width(), proxy_part.Width());
                // The input is opaque: where the output is not, the lens rim or the input's edge
                // runs through, and a hard edge downsampled is no hard edge rendered at half
                // size. Compared are the pixels whose neighbourhood is opaque in both.
                auto opaque_around = [](const Image& image, int32_t x, int32_t y) {
                    for (int32_t v = std::max(y - 1, 0); v <= std::min(y + 1, image.Height() - 1);
                         ++v) {
                        for (int32_t u = std::max(x - 1, 0);
                             u <= std::min(x + 1, image.Width() - 1); ++u) {
                            if (image.GetNormalized(u, v)[0] < 1.0f) return false;
                        }
                    }
                    return true;
                };
                double worst = 0.0;
                double sum = 0.0;
                int64_t compared = 0;
                for (int32_t y = 0; y < scaled.Height(); ++y) {
                    for (int32_t x = 0; x < scaled.Width(); ++x) {
                        if (!opaque_around(scaled, x, y) || !opaque_around(proxy_part, x, y)) {
                            continue;
                        }
                        const auto p = scaled.GetNormalized(x, y);
                        const auto q = proxy_part.GetNormalized(x, y);
                        for (int c = 0; c < 4; ++c) {
                            const double d = std::fabs(static_cast<double>(p[c]) - q[c]);
                            worst = std::max(worst, d);
                            sum += d;
                        }
                        ++compared;
                    }
                }
                ASSERT_GT(compared, scaled.Width() * scaled.Height() / 2);
                const double mean = sum / (4.0 * static_cast<double>(compared));
                EXPECT_LE(worst, kMaxFraction);
                EXPECT_LE(mean, kMeanFraction);
            }
        }
    }
}

TEST_F(EffectTest, ProxyRendersGrowTheOutputLikeFullOnes) {
    // The grown output at half resolution is the full one halved (to a pixel), on both paths.
    Apply(kLooks[4]);
    const Image input = SmoothInput(160, 120, PixelDepth::k8);
    for (RenderPath path : {RenderPath::kClassic, RenderPath::kRegion}) {
        SCOPED_TRACE(path == RenderPath::kClassic ? "classic" : "region");
        RenderSettings settings;
        settings.path = path;
        // Only rectangles are compared here, no pixels. They are in the coordinates of the
        // render's own resolution, so a left edge of -32 at full size should be near -16 in the
        // proxy; the 2 pixels leave room for rounding at each edge.
        const Rect full = effect_->OutputRect(input, settings);
        settings.downsample_x = settings.downsample_y = Ratio{1, 2};
        const Rect proxy = effect_->OutputRect(input, settings);
        EXPECT_NEAR(proxy.left, full.left / 2.0, 2.0);
        EXPECT_NEAR(proxy.right, full.right / 2.0, 2.0);
        EXPECT_NEAR(proxy.top, full.top / 2.0, 2.0);
        EXPECT_NEAR(proxy.bottom, full.bottom / 2.0, 2.0);
    }
}

TEST_F(EffectTest, ValuesAreReadAtTheFramesTime) {
    const Image input = DetailedInput(64, 48, PixelDepth::k16);
    // The slider interpolates between keys: 0 at frame 0 and 60 at frame 10 is 30 at frame 5.
    effect_->SetValue(kLensFov, ParamValue{{{0.0, 0.0, 0.0}, {10.0, 60.0, 0.0}}});
    RenderSettings at5;
    at5.frame = 5.0;
    const RenderResult keyed = effect_->Render(input, at5);
    effect_->SetValue(kLensFov, ParamValue::Constant(30.0));
    const RenderResult constant = effect_->Render(input, RenderSettings{});
    EXPECT_TRUE(SameBytes(keyed.output, constant.output));

    // A checkbox holds its key until the next one.
    effect_->SetValue(kLensReverse, ParamValue{{{0.0, 0.0, 0.0}, {10.0, 1.0, 0.0}}});
    EXPECT_EQ(effect_->ValueAt(kLensReverse, 9.9, 64, 48).x, 0.0);
    EXPECT_EQ(effect_->ValueAt(kLensReverse, 10.0, 64, 48).x, 1.0);
}

TEST_F(EffectTest, DefaultViewCentreIsTheMiddleOfTheLayer) {
    const Image input = DetailedInput(64, 48, PixelDepth::k8);
    effect_->SetValue(kLensFov, ParamValue::Constant(80.0));
    const RenderResult by_default = Render(input, RenderPath::kClassic);
    effect_->SetValue(kLensCenter, ParamValue::Constant(32.0, 24.0));
    const RenderResult explicit_middle = Render(input, RenderPath::kClassic);
    EXPECT_TRUE(SameBytes(by_default.output, explicit_middle.output));
}

TEST_F(EffectTest, OutOfRangeValuesAreRefusedWithTheControlsName) {
    try {
        effect_->SetValue(kLensFov, ParamValue::Constant(200.0));
        FAIL() << "accepted 200 degrees";
    } catch (const HostError& e) {
        EXPECT_THAT(e.what(), HasSubstr("Field Of View (FOV)"));
        EXPECT_THAT(e.what(), HasSubstr("200"));
        EXPECT_THAT(e.what(), HasSubstr("179.99"));
    }
    EXPECT_THROW(effect_->SetValue(kLensResize, ParamValue::Constant(5)), HostError);
    EXPECT_THROW(effect_->SetValue(kLensOrientation, ParamValue::Constant(1.5)), HostError);
    EXPECT_THROW(effect_->SetValue(kLensCenter, ParamValue::Constant(40000.0, 0.0)), HostError);
    EXPECT_THROW(effect_->SetValue(kLensFov, ParamValue{{{1.0, 10.0, 0.0}, {1.0, 20.0, 0.0}}}),
                 HostError);
    // Nothing of a refused value was kept.
    EXPECT_TRUE(effect_->Value(kLensFov).IsDefault());

    RenderSettings bad;
    bad.downsample_x = Ratio{3, 2};
    EXPECT_THROW(effect_->Render(DetailedInput(8, 8, PixelDepth::k8), bad), HostError);
}

TEST_F(EffectTest, RefusedServicesFailTheRenderWithTheEffectsMessage) {
    const Image input8 = DetailedInput(32, 24, PixelDepth::k8);
    const Image input_float = DetailedInput(32, 24, PixelDepth::kFloat);

    // Without the float sampling service a distorting render fails with the effect's message,
    // whatever the depth; a copy (field of view 0) still succeeds and reports the message.
    HostTables no_sampling = StandardHostTables();
    no_sampling.offer_sampling_float = false;
    effect_ = MakeEffect(OptionsWith([&](EffectOptions& o) { o.tables = no_sampling; }));
    const RenderResult copy = effect_->Render(input8, RenderSettings{});
    EXPECT_TRUE(SameBytes(copy.output, input8));
    EXPECT_THAT(copy.messages, ::testing::Contains("Not able to acquire VUDE Suite."));
    effect_->SetValue(kLensFov, ParamValue::Constant(40.0));
    try {
        effect_->Render(input8, RenderSettings{});
        FAIL() << "rendered without the sampling service";
    } catch (const HostError& e) {
        EXPECT_EQ(e.code(), 516);
        EXPECT_STREQ(e.what(), "Not able to acquire VUDE Suite.");
    }
    EXPECT_EQ(effect_->Counters().services_outstanding, 0);

    // Without the float iteration service only float renders fail, with error 13.
    HostTables no_iteration = StandardHostTables();
    no_iteration.offer_iterate_float = false;
    effect_ = MakeEffect(OptionsWith([&](EffectOptions& o) { o.tables = no_iteration; }));
    effect_->SetValue(kLensFov, ParamValue::Constant(40.0));
    EXPECT_NO_THROW(effect_->Render(input8, RenderSettings{}));
    try {
        effect_->Render(input_float, RenderSettings{});
        FAIL() << "rendered float without the iteration service";
    } catch (const HostError& e) {
        EXPECT_EQ(e.code(), 13);
    }

    // Without a service table at all the control refresh reports, yet the instance lives.
    HostTables no_table = StandardHostTables();
    no_table.offer_service_table = false;
    effect_ = MakeEffect(OptionsWith([&](EffectOptions& o) { o.tables = no_table; }));
    effect_->SetValue(kLensFov, ParamValue::Constant(40.0));
    EXPECT_THROW(effect_->Render(input8, RenderSettings{}), HostError);
}

TEST_F(EffectTest, ProgressReachesEveryRowAndCancellationStopsTheRender) {
    const Image input = DetailedInput(300, 200, PixelDepth::k8);
    effect_->SetValue(kLensFov, ParamValue::Constant(50.0));
    RenderSettings settings;
    int64_t last_done = 0;
    int64_t total = 0;
    bool increasing = true;
    settings.progress = [&](int64_t done, int64_t all) {
        increasing = increasing && done > last_done;
        last_done = done;
        total = all;
    };
    effect_->Render(input, settings);
    EXPECT_TRUE(increasing);
    EXPECT_EQ(total, 200);
    EXPECT_EQ(last_done, 200);

    std::atomic<bool> cancel{false};
    settings.cancel = &cancel;
    settings.progress = [&](int64_t, int64_t) { cancel = true; };
    settings.threads = 1;
    try {
        effect_->Render(input, settings);
        FAIL() << "a cancelled render succeeded";
    } catch (const HostError& e) {
        EXPECT_EQ(e.code(), kErrCancelled);
    }
    ExpectBetweenCommands(*effect_);
}

TEST_F(EffectTest, TranslationsReplaceTextsAndAreChecked) {
    const std::string path = ::testing::TempDir() + "lentora_translation.txt";
    {
        std::ofstream out(path);
        out << "# German\n$$$/VX/Lentora/LStr/0005=Bildwinkel\n"
               "$$$/VX/Lentora/LStr/0004=Aus|Max 2X|Max 4X|Unbegrenzt\n";
    }
    effect_ = MakeEffect(OptionsWith([&](EffectOptions& o) { o.translations_path = path; }));
    EXPECT_EQ(effect_->Control(kLensFov).display_name, "Bildwinkel");
    EXPECT_EQ(effect_->Control(kLensResize).choices.back(), "Unbegrenzt");

    {
        std::ofstream out(path);
        out << "$$$/VX/Lentora/LStr/0004=Aus|Unbegrenzt\n";
    }
    effect_.reset();
    try {
        MakeEffect(OptionsWith([&](EffectOptions& o) { o.translations_path = path; }));
        FAIL() << "accepted a translation with missing choices";
    } catch (const HostError& e) {
        EXPECT_THAT(e.what(), HasSubstr("could not be initialized"));
        EXPECT_THAT(e.what(), HasSubstr("line 1"));
    }
    std::remove(path.c_str());
}

TEST_F(EffectTest, PixelAspectRendersAgreeAcrossPaths) {
    Apply(kLooks[3]);
    const Image input = DetailedInput(64, 48, PixelDepth::k16);
    RenderSettings settings;
    settings.path = RenderPath::kClassic;
    settings.pixel_aspect = Ratio{2, 1};
    const RenderResult classic = effect_->Render(input, settings);
    settings.path = RenderPath::kRegion;
    const RenderResult region = effect_->Render(input, settings);
    EXPECT_TRUE(SameBytes(classic.output, region.output));
    settings.pixel_aspect = Ratio{1, 1};
    // Shows that the aspect ratio has an effect at all; two paths that both ignored it would have
    // passed the comparison above. The path is still the region one, so only the aspect differs.
    EXPECT_FALSE(SameBytes(effect_->Render(input, settings).output, region.output));
}

/// The commands an instance sent, in order: an entry point in front of the module's.
std::vector<int32_t> g_commands;
// The effect calls a plain function pointer, which cannot carry state, so the recorder keeps its
// target and its list in globals. This must be set before an Effect is built on RecordingEntry, or
// the first command would call through null.
ZR_FilterMain g_module_entry = nullptr;

ZR_Err RecordingEntry(int32_t command, HostRequest* request, HostReply* reply, ParamRecord** params,
                      ZR_LayerDef* output, RenderExtra* extra) {
    // Noted before forwarding, so a command that fails or sends others is still recorded, and in
    // calling order. Arguments and result pass through unchanged.
    g_commands.push_back(command);
    return g_module_entry(command, request, reply, params, output, extra);
}

TEST(PreparedRenderTest, EachFrameIsSizedOnceAndRenderedOnceOnEitherPath) {
    EffectInfo info = TheModule().Effects().front();
    g_module_entry = info.filter_main;
    info.filter_main = &RecordingEntry;
    Effect effect(TheModule(), info);
    const Image input = DetailedInput(40, 30, PixelDepth::k8);

    g_commands.clear();
    effect.SetValue(kLensFov, ParamValue::Constant(70.0));
    effect.SetValue(kLensReverse, ParamValue::Constant(1));
    effect.SetValue(kLensResize, ParamValue::Constant(2));
    EXPECT_TRUE(g_commands.empty()) << "a value is set without a command";
    effect.Refresh();
    EXPECT_EQ(g_commands, std::vector<int32_t>{ZR_CMD_PARAMS_CHANGED});

    struct Case {
        const char* name;
        RenderPath path;
        std::optional<Rect> region;
        std::vector<int32_t> commands;
    };
    const Case cases[] = {
        {"classic",
         RenderPath::kClassic,
         std::nullopt,
         {ZR_CMD_PREPARE_FRAME, ZR_CMD_RENDER_FRAME}},
        {"region, all it reaches",
         RenderPath::kRegion,
         std::nullopt,
         {ZR_CMD_NEGOTIATE_REGION, ZR_CMD_NEGOTIATE_REGION, ZR_CMD_RENDER_REGION}},
        {"region, a rectangle",
         RenderPath::kRegion,
         Rect{5, 4, 25, 20},
         {ZR_CMD_NEGOTIATE_REGION, ZR_CMD_RENDER_REGION}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RenderSettings settings;
        settings.path = c.path;
        settings.region = c.region;
        settings.downsample_x = settings.downsample_y = Ratio{1, 2};
        g_commands.clear();
        PreparedRender prepared = effect.Prepare(input, settings);
        const Rect rect = prepared.OutputRect();
        EXPECT_EQ(prepared.OutputBytes(), uint64_t(rect.Width()) * rect.Height() * 4);
        const RenderResult result = prepared.Run();
        EXPECT_EQ(g_commands, c.commands);
        EXPECT_EQ(result.output.Width(), rect.Width());
        EXPECT_EQ(result.output.Height(), rect.Height());
        EXPECT_EQ(result.origin_x, -rect.left);
        EXPECT_EQ(result.origin_y, -rect.top);
        EXPECT_THROW(prepared.Run(), HostError) << "a prepared render runs once";
        // The one-call form renders the same bytes.
        EXPECT_TRUE(SameBytes(effect.Render(input, settings).output, result.output));
    }
}

// ---------------------------------------------------------------------------------------------
// Sampling plans: a frame replayed from the plan of an earlier one is the bytes of its render.

/// Frame n of a moving input: the detailed pattern shifted by n columns and 2n rows, so that
/// every frame's pixels differ.
Image MovingInput(int32_t w, int32_t h, PixelDepth depth, int32_t n) {
    return DetailedInput(w + n, h + 2 * n, depth).Crop(Rect{n, 2 * n, w + n, h + 2 * n});
}

/// The four mappings, with growth (an output origin) on the reverse ones.
const Look kMappings[] = {
    {"forward", 70.0, false, false, 1, 1},
    {"forward_optimal", 100.0, false, true, 3, 1},
    {"reverse_max2x", 90.0, true, false, 1, 2},
    {"reverse_optimal_unlimited", 45.0, true, true, 2, 4},
};

class ReplayTest : public EffectTest {
protected:
    /// A second instance that renders without plans: the reference.
    void SetUp() override {
        EffectTest::SetUp();
        fresh_ = std::make_unique<Effect>(TheModule());
    }

    void ApplyBoth(const Look& look, double cx, double cy) {
        Apply(look, cx, cy);
        for (Effect* e : {effect_.get(), fresh_.get()}) {
            e->SetValue(kLensFov, ParamValue::Constant(look.fov));
            e->SetValue(kLensReverse, ParamValue::Constant(look.reverse ? 1 : 0));
            e->SetValue(kLensOptimal, ParamValue::Constant(look.optimal ? 1 : 0));
            e->SetValue(kLensOrientation, ParamValue::Constant(look.orientation));
            e->SetValue(kLensResize, ParamValue::Constant(look.resize));
            e->SetValue(kLensCenter, ParamValue::Constant(cx, cy));
        }
    }

    /// Renders input with replay on, and checks the bytes and origin against a fresh render.
    RenderResult RenderAndCompare(const Image& input, RenderSettings settings) {
        settings.replay = true;
        RenderResult replayed = effect_->Render(input, settings);
        settings.replay = false;
        const RenderResult reference = fresh_->Render(input, settings);
        EXPECT_TRUE(SameBytes(replayed.output, reference.output));
        EXPECT_EQ(replayed.origin_x, reference.origin_x);
        EXPECT_EQ(replayed.origin_y, reference.origin_y);
        return replayed;
    }

    std::unique_ptr<Effect> fresh_;
};

TEST_F(ReplayTest, ReplayedFramesAreTheBytesOfAFreshRenderInEveryCase) {
    // Every mapping x depth x quality x filter x path; the proxy factor and the thread count vary
    // along the table, and the thread count differs between recording and replay.
    int32_t case_index = 0;
    for (const Look& look : kMappings) {
        ApplyBoth(look, 29.0, 21.0);
        for (PixelDepth depth : kDepths) {
            for (Quality quality : {Quality::kHigh, Quality::kDraft}) {
                for (Filter filter :
                     {Filter::kBilinear, Filter::kCubic, Filter::kLanczos3, Filter::kMitchell}) {
                    for (RenderPath path : {RenderPath::kClassic, RenderPath::kRegion}) {
                        ++case_index;
                        SCOPED_TRACE(std::string(look.name) + " " + DepthName(depth) +
                                     (quality == Quality::kHigh ? " high " : " draft ") +
                                     std::string(FilterName(filter)) +
                                     (path == RenderPath::kClassic ? " classic" : " region"));
                        RenderSettings settings;
                        settings.quality = quality;
                        settings.filter = filter;
                        settings.path = path;
                        if (case_index % 3 == 0)
                            settings.downsample_x = settings.downsample_y = {1, 2};
                        const PlanCounts before = effect_->Plans();
                        settings.threads = 1 + case_index % 4;
                        const RenderResult first =
                            RenderAndCompare(MovingInput(61, 43, depth, 0), settings);
                        EXPECT_FALSE(first.replayed);
                        settings.threads = 0;
                        for (int32_t n = 1; n <= 2; ++n) {
                            settings.frame = n;
                            const RenderResult later =
                                RenderAndCompare(MovingInput(61, 43, depth, n), settings);
                            EXPECT_TRUE(later.replayed);
                        }
                        const PlanCounts after = effect_->Plans();
                        EXPECT_EQ(after.recorded - before.recorded, 1);
                        EXPECT_EQ(after.replayed - before.replayed, 2);
                    }
                }
            }
        }
    }
}

TEST_F(ReplayTest, FloatInputsWithNonFiniteValuesReplayAsTheyRender) {
    // Area samples over a NaN or an infinity average directly: the replay takes the same path.
    ApplyBoth(kMappings[0], 30.0, 20.0);
    RenderSettings settings;
    RenderAndCompare(MovingInput(60, 40, PixelDepth::kFloat, 0), settings);
    Image odd = MovingInput(60, 40, PixelDepth::kFloat, 1);
    odd.Row<ZR_PixelFloat>(20)[30].red = NAN;
    odd.Row<ZR_PixelFloat>(10)[12].green = INFINITY;
    odd.Row<ZR_PixelFloat>(30)[44].blue = 3.0e30f;
    EXPECT_TRUE(RenderAndCompare(odd, settings).replayed);
}

TEST_F(ReplayTest, AnimatedSettingsReplayOnlyWhereTheKeyHolds) {
    // The field of view holds at 60 over frames 0 to 3, moves to 80 by frame 7, and holds there:
    // frames 1 to 3 replay frame 0's plan; frame 4, a new key after a plan that served, records;
    // frames 5 to 7 follow an unused plan and are new keys, so they record nothing; frame 8
    // repeats frame 7's key and records, and frames 9 and 10 replay. All are the bytes of a
    // fresh render.
    const ParamValue fov{{{0.0, 60.0, 0.0}, {3.0, 60.0, 0.0}, {7.0, 80.0, 0.0}}};
    for (Effect* e : {effect_.get(), fresh_.get()}) e->SetValue(kLensFov, fov);
    RenderSettings settings;
    std::vector<bool> replayed;
    std::vector<int64_t> recorded;
    for (int32_t n = 0; n <= 10; ++n) {
        settings.frame = n;
        replayed.push_back(
            RenderAndCompare(MovingInput(64, 48, PixelDepth::k16, n), settings).replayed);
        recorded.push_back(effect_->Plans().recorded);
    }
    EXPECT_THAT(replayed, ::testing::ElementsAre(false, true, true, true, false, false, false,
                                                 false, false, true, true));
    EXPECT_THAT(recorded, ::testing::ElementsAre(1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3));
}

TEST_F(ReplayTest, ChangingAnyPartOfTheKeyRecordsANewPlan) {
    // Each change alone, after the settings it changes were replayed once.
    struct Change {
        const char* name;
        std::function<void(Effect&, RenderSettings&, Image&)> apply;
    };
    const Change changes[] = {
        {"field of view", [](Effect& e, RenderSettings&,
                             Image&) { e.SetValue(kLensFov, ParamValue::Constant(61.0)); }},
        {"view centre", [](Effect& e, RenderSettings&,
                           Image&) { e.SetValue(kLensCenter, ParamValue::Constant(30.0, 22.0)); }},
        {"reverse", [](Effect& e, RenderSettings&,
                       Image&) { e.SetValue(kLensReverse, ParamValue::Constant(1)); }},
        {"quality", [](Effect&, RenderSettings& s, Image&) { s.quality = Quality::kDraft; }},
        {"filter", [](Effect&, RenderSettings& s, Image&) { s.filter = Filter::kCubic; }},
        {"path", [](Effect&, RenderSettings& s, Image&) { s.path = RenderPath::kClassic; }},
        {"downsample",
         [](Effect&, RenderSettings& s, Image&) {
             s.downsample_x = s.downsample_y = {1, 2};
         }},
        {"pixel aspect",
         [](Effect&, RenderSettings& s, Image&) {
             s.pixel_aspect = {4, 3};
         }},
        {"region",
         [](Effect&, RenderSettings& s, Image&) {
             s.region = Rect{4, 4, 40, 30};
         }},
        {"frame rectangle",
         [](Effect&, RenderSettings& s, Image&) {
             s.frame_rect = Rect{-2, -3, 62, 45};
         }},
        {"input size", [](Effect&, RenderSettings&,
                          Image& input) { input = MovingInput(62, 44, PixelDepth::k8, 0); }},
        {"depth", [](Effect&, RenderSettings&,
                     Image& input) { input = MovingInput(60, 42, PixelDepth::kFloat, 0); }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        effect_ = MakeEffect({});
        effect_->SetValue(kLensFov, ParamValue::Constant(60.0));
        RenderSettings settings;
        settings.replay = true;
        Image input = MovingInput(60, 42, PixelDepth::k8, 0);
        effect_->Render(input, settings);
        EXPECT_TRUE(effect_->Render(input, settings).replayed);
        change.apply(*effect_, settings, input);
        EXPECT_FALSE(effect_->Render(input, settings).replayed);
        EXPECT_TRUE(effect_->Render(input, settings).replayed);
        EXPECT_EQ(effect_->Plans().recorded, 2);
    }
}

TEST_F(ReplayTest, PlansStayWithTheirInstanceAndTrivialSettingsNeedNone) {
    RenderSettings settings;
    settings.replay = true;
    const Image input = MovingInput(60, 42, PixelDepth::k8, 0);
    for (Effect* e : {effect_.get(), fresh_.get()})
        e->SetValue(kLensFov, ParamValue::Constant(60.0));
    effect_->Render(input, settings);
    EXPECT_FALSE(fresh_->Render(input, settings).replayed);
    EXPECT_EQ(fresh_->Plans().recorded, 1);

    // Copy (0 degrees) and clear (180) run no iteration.
    effect_ = MakeEffect(OptionsWith([](EffectOptions& o) { o.check_ranges = false; }));
    for (double fov : {0.0, 180.0}) {
        effect_->SetValue(kLensFov, ParamValue::Constant(fov));
        effect_->Render(input, settings);
        EXPECT_FALSE(effect_->Render(input, settings).replayed);
    }
    EXPECT_EQ(effect_->Plans().recorded, 0);
}

TEST_F(ReplayTest, APlanBeyondTheBudgetIsNotMadeAndDroppedPlansAreRecordedAnew) {
    ApplyBoth(kMappings[0], 30.0, 21.0);
    RenderSettings settings;
    // 60 x 42 pixels take 9 bytes each in a plan: a budget of 20000 bytes refuses it.
    effect_ = MakeEffect(OptionsWith([](EffectOptions& o) { o.plan_budget = 20000; }));
    Apply(kMappings[0], 30.0, 21.0);
    for (int32_t n = 0; n < 2; ++n) {
        EXPECT_FALSE(RenderAndCompare(MovingInput(60, 42, PixelDepth::k8, n), settings).replayed);
    }
    EXPECT_EQ(effect_->Plans().recorded, 0);
    EXPECT_EQ(effect_->Plans().refused, 2);

    effect_ = MakeEffect({});
    Apply(kMappings[0], 30.0, 21.0);
    RenderAndCompare(MovingInput(60, 42, PixelDepth::k8, 0), settings);
    EXPECT_GE(DropSamplingPlans(), size_t{60 * 42 * 9});
    EXPECT_FALSE(RenderAndCompare(MovingInput(60, 42, PixelDepth::k8, 1), settings).replayed);
    EXPECT_TRUE(RenderAndCompare(MovingInput(60, 42, PixelDepth::k8, 2), settings).replayed);
    EXPECT_EQ(effect_->Plans().recorded, 2);
}

TEST_F(ReplayTest, VerificationRendersBothWaysAndAgrees) {
    ApplyBoth(kMappings[1], 30.0, 21.0);
    RenderSettings settings;
    settings.verify_replay = true;
    for (int32_t n = 0; n < 3; ++n) {
        EXPECT_EQ(RenderAndCompare(MovingInput(60, 42, PixelDepth::k16, n), settings).replayed,
                  n > 0);
    }
}

/// Run only as a child of PlansGiveWayToAnImageThatNeedsTheirMemory: a plan of 151 MiB, then an
/// address-space limit that leaves room for an image of 128 MiB only once the plan is freed.
TEST(ReplayMemoryChild, DISABLED_PlanGivesWay) {
    Effect effect(TheModule());
    effect.SetValue(kLensFov, ParamValue::Constant(60.0));
    RenderSettings settings;
    settings.replay = true;
    settings.threads = 1;
    {
        const Image input(4096, 4096, PixelDepth::k8);
        effect.Render(input, settings);
    }
    ASSERT_EQ(effect.Plans().recorded, 1);
    std::ifstream status("/proc/self/status");
    std::string word;
    uint64_t kib = 0;
    while (status >> word && word != "VmSize:") {
    }
    status >> kib;
    const rlim_t limit = kib * 1024 + (rlim_t{100} << 20);
    const rlimit cap{limit, limit};
    ASSERT_EQ(setrlimit(RLIMIT_AS, &cap), 0);
    const Image image(4096, 8192, PixelDepth::k8);
    EXPECT_EQ(image.Width(), 4096);
    EXPECT_EQ(DropSamplingPlans(), 0u) << "the plan gave way to the image";
}

TEST(ReplayMemoryTest, PlansGiveWayToAnImageThatNeedsTheirMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator ends the process on an allocation the limit refuses "
                    "(and the address sanitizer's quarantine keeps freed blocks mapped)";
#endif
    const std::filesystem::path dir = std::filesystem::temp_directory_path();
    test::Child child("/proc/self/exe",
                      {"--gtest_also_run_disabled_tests",
                       "--gtest_filter=ReplayMemoryChild.DISABLED_PlanGivesWay"},
                      dir / ("lentora-replay-child-" + std::to_string(getpid()) + ".out"),
                      dir / ("lentora-replay-child-" + std::to_string(getpid()) + ".err"));
    const test::ChildResult result = child.Wait();
    EXPECT_EQ(result.Status(), 0) << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr("[  PASSED  ] 1 test"));
}

}  // namespace
}  // namespace lentora::host
