// SPDX-License-Identifier: Apache-2.0
// The lens model: focal length and scale for each orientation, downsampling, pixel aspect, the
// fields of view that build nothing, and degenerate host values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/support/lens_test_host.h"

namespace lentora::test {
namespace {

// Each test builds a lens from settings and host values and compares the model with numbers worked
// out by hand. The orientation picks half the width, height or diagonal, and the focal length is
// that half extent over tan(fov / 2). The focal length and the half diagonal then give the corner
// cosine c, from which the scale follows as (1 + c) / 2 for introduced distortion or 1 / c for
// removed. Tests that need a sampler with preset values call BuildLensModel directly, the others
// go through BuiltLens. The host math counter is shared, so it is reset right before a measured
// build.
constexpr double kHalfDiag1080p = 1101.4535850411491;  // sqrt(1920^2 + 1080^2) / 2

// Expected values for 90 degrees on a 1920 x 1080 layer, where tan(fov / 2) is 1 and the focal
// length equals the half extent itself. For kVertical, c = 540 / sqrt(540^2 + 1101.45^2) = 0.4402,
// so the scales are (1 + 0.4402) / 2 = 0.7201 and 1 / 0.4402 = 2.2717.
struct OrientationCase {
    int32_t orientation;
    double focal;
    double scale_introduced;
    double scale_removed;
};

TEST(LensModel, FocalAndScaleForEachOrientation) {
    // clang-format off
    const OrientationCase cases[] = {
        {kHorizontal, 960.0, 0.8285206, 1.5219745},
        {kVertical, 540.0, 0.7201022, 2.2716720},
        {kDiagonal, kHalfDiag1080p, 0.8535534, 1.4142136},
    };
    // clang-format on
    for (const OrientationCase& c : cases) {
        SCOPED_TRACE(c.orientation);
        for (bool reverse : {false, true}) {
            LensTestHost host;
            BuiltLens lens(host, MakeSettings(90.0, 960.0f, 540.0f, reverse, c.orientation));
            const LensModel& m = lens.sampler.model;
            ASSERT_EQ(lens.result, 0);
            // The model's centre is the setting minus half a pixel, 960 - 0.5, so that it is
            // measured between pixel centres at whole coordinates.
            EXPECT_EQ(m.center_x, 959.5);
            EXPECT_EQ(m.center_y, 539.5);
            EXPECT_EQ(m.pixel_aspect, 1.0);
            // tan(pi/4) is one ulp below 1 in double, so the focal length is one ulp off too.
            EXPECT_NEAR(m.focal, c.focal, 1e-12 * c.focal);
            EXPECT_EQ(m.focal_sq, m.focal * m.focal);
            // The table holds seven decimals, so 5e-8 is the largest error its own rounding can
            // add.
            EXPECT_NEAR(m.scale, reverse ? c.scale_removed : c.scale_introduced, 5e-8);
            EXPECT_EQ(m.origin_x, 0);
            EXPECT_EQ(m.origin_y, 0);
        }
    }
}

TEST(LensModel, ScaleIsTheCornerCosine) {
    // c = focal / sqrt(focal^2 + half_diag^2) exactly; the host's atan2 and cos reproduce it.
    LensTestHost host;
    // The two lenses differ only in the reverse flag, so both scales must come from the same c.
    BuiltLens introduced(host, MakeSettings(90.0, 960.0f, 540.0f, false));
    BuiltLens removed(host, MakeSettings(90.0, 960.0f, 540.0f, true));
    const double c = 960.0 / std::hypot(960.0, kHalfDiag1080p);
    EXPECT_DOUBLE_EQ(introduced.sampler.model.scale, (1.0 + c) / 2.0);
    EXPECT_DOUBLE_EQ(removed.sampler.model.scale, 1.0 / c);
    EXPECT_NEAR(c, 0.6570412, 5e-8);
}

TEST(LensModel, DiagonalAngleIsAQuarterTurn) {
    LensTestHost host;
    BuiltLens lens(host, MakeSettings(90.0, 960.0f, 540.0f, false, kDiagonal));
    const LensModel& m = lens.sampler.model;
    EXPECT_DOUBLE_EQ(m.focal, kHalfDiag1080p);
    // The half diagonal seen from the focal length spans 45 degrees, half of the 90-degree field,
    // so c is sqrt(0.5) and the scale is 0.5 + 0.5 * 0.7071 = 0.8536.
    EXPECT_DOUBLE_EQ(std::atan2(kHalfDiag1080p, m.focal), std::atan(1.0));
    EXPECT_DOUBLE_EQ(m.scale, 0.5 + 0.5 * std::sqrt(0.5));
}

TEST(LensModel, HalfResolutionHalvesTheFocalLengthOnly) {
    LensTestHost full;
    BuiltLens full_lens(full, MakeSettings(90.0, 480.0f, 270.0f));
    // The request carries the full-resolution size; the downsample factor gives the layer's.
    LensTestHost half;
    half.request.downsample_x = ZR_Ratio{1, 2};
    half.request.downsample_y = ZR_Ratio{1, 2};
    half.layer.width = 960;
    half.layer.height = 540;
    BuiltLens half_lens(half, MakeSettings(90.0, 480.0f, 270.0f));
    EXPECT_NEAR(half_lens.sampler.model.focal, 480.0, 1e-9);
    // Exact equality holds because halving the layer divides the lengths by a power of two, which
    // costs no precision. The scale depends only on the ratio of focal length to half diagonal, so
    // it stays the same.
    EXPECT_EQ(half_lens.sampler.model.focal * 2.0, full_lens.sampler.model.focal);
    EXPECT_EQ(half_lens.sampler.model.scale, full_lens.sampler.model.scale);
}

TEST(LensModel, PixelAspectChangesNothingElse) {
    LensTestHost square;
    BuiltLens square_lens(square, MakeSettings(90.0, 960.0f, 540.0f));
    const struct {
        ZR_Ratio ratio;
        // The expected value for 10/11 is written as the reciprocal of 11/10 because the
        // comparison is exact, and a direct 10.0 / 11.0 may round differently in the last bit. The
        // negative ratio keeps its sign.
        double expected;
    } cases[] = {{{2, 1}, 2.0}, {{10, 11}, 1.0 / (11.0 / 10.0)}, {{-1, 1}, -1.0}};
    for (const auto& c : cases) {
        LensTestHost host;
        host.request.pixel_aspect = c.ratio;
        BuiltLens lens(host, MakeSettings(90.0, 960.0f, 540.0f));
        EXPECT_EQ(lens.sampler.model.pixel_aspect, c.expected);
        EXPECT_EQ(lens.sampler.model.focal, square_lens.sampler.model.focal);
        EXPECT_EQ(lens.sampler.model.scale, square_lens.sampler.model.scale);
    }
    EXPECT_NEAR(1.0 / (11.0 / 10.0), 0.9090909, 1e-7);
}

TEST(LensModel, FieldOfViewOutsideTheOpenRangeBuildsNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Both ends of the range are excluded: at 0 the tangent is 0 and the division has no finite
    // result, and at 180 there is no finite tangent. NaN fails every ordered comparison, so the
    // check has to accept what lies inside the range instead of rejecting what lies outside.
    for (double fov : {0.0, -0.0, -5.0, 180.0, 180.5, 1e300, nan}) {
        SCOPED_TRACE(fov);
        LensTestHost host;
        Sampler sampler(host.request, host.reply);
        // A value preset before the call shows that a rejected field of view leaves the sampler as
        // it was, instead of clearing it.
        sampler.model.origin_x = 7;
        HostMathCalls().Reset();
        EXPECT_EQ(
            BuildLensModel(host.request, MakeSettings(fov, 960.0f, 540.0f), &host.layer, sampler),
            0);
        EXPECT_EQ(HostMathCalls().Total(), 0);
        // The call returns 0 here just as it does for a built lens, so the null request is what
        // tells the two apart.
        EXPECT_EQ(sampler.request, nullptr);
        EXPECT_EQ(sampler.effect_handle, nullptr);
        EXPECT_EQ(sampler.sample_template.source_layer, nullptr);
        EXPECT_EQ(sampler.model.focal, 0.0);
        EXPECT_EQ(sampler.model.center_x, 0.0);
        EXPECT_EQ(sampler.model.origin_x, 7);
    }
}

TEST(LensModel, FieldOfViewAStepBelow180StillBuilds) {
    // The largest value of the 16.16 slider below 180.
    LensTestHost host;
    BuiltLens lens(host, MakeSettings(179.99998474121094, 960.0f, 540.0f));
    ASSERT_EQ(lens.result, 0);
    // The field is 2^-16 degrees short of 180, so its half is 7.63e-6 degrees, or 1.33e-7 radians,
    // short of a right angle. The tangent is about 1 / 1.33e-7 = 7.51e6, and 960 / 7.51e6 gives a
    // focal length of 0.000128.
    EXPECT_NEAR(std::tan(179.99998474121094 * 0.5 * 0.017453292519943295), 7.51e6, 0.01e6);
    EXPECT_NEAR(lens.sampler.model.focal, 0.000128, 0.000001);
    EXPECT_GT(lens.sampler.model.focal, 0.0);
}

TEST(LensModel, FillsTheHostFieldsAndLeavesTheOrigin) {
    LensTestHost host;
    Sampler sampler(host.request, host.reply);
    // The origin belongs to the caller: the build must not write it, whether it is set before or
    // after.
    sampler.model.origin_x = 11;
    sampler.model.origin_y = -4;
    ASSERT_EQ(BuildLensModel(host.request, MakeSettings(45.0, 10.0f, 20.0f), &host.layer, sampler),
              0);
    // The sampler keeps the addresses of the host's request and layer, so the host has to outlive
    // it.
    EXPECT_EQ(sampler.request, &host.request);
    EXPECT_EQ(sampler.effect_handle, host.request.effect_ref);
    EXPECT_EQ(sampler.sample_template.source_layer, &host.layer);
    EXPECT_EQ(sampler.model.origin_x, 11);
    EXPECT_EQ(sampler.model.origin_y, -4);
    EXPECT_EQ(sampler.FirstError(), 0);
}

TEST(LensModel, UnknownOrientationIsHorizontal) {
    LensTestHost host;
    BuiltLens horizontal(host, MakeSettings(60.0, 900.0f, 500.0f, true, kHorizontal));
    // Values on both sides of the known orientations, and the largest one, must all take the
    // horizontal branch. The comparison is exact because the same arithmetic runs on the same
    // input.
    for (int32_t orientation : {0, 4, -1, INT32_MAX}) {
        SCOPED_TRACE(orientation);
        BuiltLens lens(host, MakeSettings(60.0, 900.0f, 500.0f, true, orientation));
        ASSERT_EQ(lens.result, 0);
        EXPECT_EQ(lens.sampler.model.focal, horizontal.sampler.model.focal);
        EXPECT_EQ(lens.sampler.model.scale, horizontal.sampler.model.scale);
    }
}

TEST(LensModel, HostMathCallsOfABuild) {
    const struct {
        int32_t orientation;
        // The scale needs the half diagonal for every orientation, which costs one root. The
        // diagonal orientation takes another root for its focal length.
        int sqrt;
    } cases[] = {{kHorizontal, 1}, {kVertical, 1}, {kDiagonal, 2}};
    for (const auto& c : cases) {
        LensTestHost host;
        Sampler sampler(host.request, host.reply);
        HostMathCalls().Reset();
        BuildLensModel(host.request, MakeSettings(90.0, 960.0f, 540.0f, false, c.orientation),
                       &host.layer, sampler);
        EXPECT_EQ(HostMathCalls().sqrt, c.sqrt);
        EXPECT_EQ(HostMathCalls().tan, 1);
        EXPECT_EQ(HostMathCalls().atan2, 1);
        EXPECT_EQ(HostMathCalls().cos, 1);
    }
}

TEST(LensModel, DegenerateHostValues) {
    // A ratio with a zero in it is taken as 1; a zero-sized layer gives a lens of focal length 0
    // through which nothing is seen.
    // clang-format off
    const struct {
        const char* name;
        ZR_Ratio downsample;
        ZR_Ratio aspect;
        int32_t width;
        int32_t height;
        double pixel_aspect;
        double focal;
        // For the zero-sized layer the half diagonal and focal length are both 0. atan2(0, 0) is 0
        // and its cosine is 1, so the scale is (1 + 1) / 2 = 1, not NaN.
        double scale_introduced;
    } cases[] = {
        {"aspect 0/1", {1, 1}, {0, 1}, 1920, 1080, 1.0, 960.0, 0.8285206},
        {"aspect 1/0", {1, 1}, {1, 0}, 1920, 1080, 1.0, 960.0, 0.8285206},
        {"aspect 0/0", {1, 1}, {0, 0}, 1920, 1080, 1.0, 960.0, 0.8285206},
        {"downsample 0/2", {0, 2}, {1, 1}, 1920, 1080, 1.0, 960.0, 0.8285206},
        {"downsample 1/0", {1, 0}, {1, 1}, 1920, 1080, 1.0, 960.0, 0.8285206},
        {"zero-sized layer", {1, 1}, {1, 1}, 0, 0, 1.0, 0.0, 1.0},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LensTestHost host(c.width, c.height);
        host.request.downsample_x = c.downsample;
        host.request.downsample_y = c.downsample;
        host.request.pixel_aspect = c.aspect;
        BuiltLens lens(host, MakeSettings(90.0, 960.0f, 540.0f));
        // Degenerate values are no error: the build still reports success, with the fallbacks in
        // the model.
        ASSERT_EQ(lens.result, 0);
        EXPECT_EQ(lens.sampler.model.pixel_aspect, c.pixel_aspect);
        EXPECT_NEAR(lens.sampler.model.focal, c.focal, 1e-9);
        EXPECT_NEAR(lens.sampler.model.scale, c.scale_introduced, 5e-8);
    }
}

}  // namespace
}  // namespace lentora::test
