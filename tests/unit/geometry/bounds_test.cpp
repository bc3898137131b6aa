// SPDX-License-Identifier: Apache-2.0
// The expanded bounds of removed distortion under each resize choice, and IntFloor.
#include "geometry/bounds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lens/mappings.h"
#include "tests/support/lens_test_host.h"

namespace lentora {

/// Prints a rectangle in failure messages.
inline void PrintTo(const PixelRect& r, std::ostream* os) {
    *os << "(" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << ")";
}

namespace test {
namespace {

struct BoundsCase {
    const char* name;
    int32_t width;
    int32_t height;
    double fov;
    float center_x;
    float center_y;
    bool optimal;
    int32_t resize;
    PixelRect expected;
};

/// Builds the model for distortion removed on a width x height input and computes the bounds.
PixelRect Bounds(int32_t width, int32_t height, double fov, float center_x, float center_y,
                 bool optimal, int32_t resize) {
    LensTestHost host(width, height);
    BuiltLens lens(host, MakeSettings(fov, center_x, center_y, true));
    return ComputeExpandedBounds(lens.sampler, width, height, optimal, resize);
}

TEST(ExpandedBounds, FullFrameCases) {
    // clang-format off
    const BoundsCase cases[] = {
        {"fov 90 max 2x", 1920, 1080, 90, 960, 540, false, kResizeMax2x, {-960, -540, 2880, 1620}},
        {"fov 90 max 4x", 1920, 1080, 90, 960, 540, false, kResizeMax4x,
         {-2880, -1620, 4800, 2700}},
        {"fov 90 unlimited", 1920, 1080, 90, 960, 540, false, kResizeUnlimited,
         {-14998, -14998, 15000, 15000}},
        // "Off" sets no limit of its own here (the callers do not grow the output for it).
        {"fov 90 off", 1920, 1080, 90, 960, 540, false, kResizeOff,
         {-14998, -14998, 15000, 15000}},
        {"fov 30 max 2x", 1920, 1080, 30, 960, 540, false, kResizeMax2x, {-51, -30, 1971, 1110}},
        {"fov 30 max 4x", 1920, 1080, 30, 960, 540, false, kResizeMax4x, {-51, -30, 1971, 1110}},
        {"fov 30 unlimited", 1920, 1080, 30, 960, 540, false, kResizeUnlimited,
         {-51, -30, 1971, 1110}},
        {"fov 30 optimal", 1920, 1080, 30, 960, 540, true, kResizeUnlimited,
         {-103, -59, 2023, 1139}},
        {"fov 30 optimal max 2x", 1920, 1080, 30, 960, 540, true, kResizeMax2x,
         {-103, -59, 2023, 1139}},
        {"fov 10 max 2x", 1920, 1080, 10, 960, 540, false, kResizeMax2x, {-7, -5, 1927, 1085}},
        {"fov 10 max 4x", 1920, 1080, 10, 960, 540, false, kResizeMax4x, {-7, -5, 1927, 1085}},
        {"fov 10 unlimited", 1920, 1080, 10, 960, 540, false, kResizeUnlimited,
         {-7, -5, 1927, 1085}},
        {"centre left max 2x", 1920, 1080, 90, 300, 540, false, kResizeMax2x,
         {0, -540, 3840, 1620}},
        {"centre left max 4x", 1920, 1080, 90, 300, 540, false, kResizeMax4x,
         {0, -1620, 3840, 2700}},
        {"odd width max 2x", 1001, 1080, 90, 500.5f, 540, false, kResizeMax2x,
         {-500, -540, 1501, 1620}},
        {"odd width max 4x", 1001, 1080, 90, 500.5f, 540, false, kResizeMax4x,
         {-1501, -1620, 2502, 2700}},
        // Little distortion: raw edges -3 and w + 3. A span of 30000 passes, 30001 is cut to
        // 29998 about its middle ((-3 + 29998) / 2 = 14997).
        {"span 30000", 29994, 100, 0.1, 14997, 50, false, kResizeUnlimited,
         {-3, -3, 29997, 103}},
        {"span 30001", 29995, 100, 0.1, 14997.5f, 50, false, kResizeUnlimited,
         {-2, -3, 29996, 103}},
        // 40006 raw columns are cut to 29998, moved right to end at 40000 and reported from 0.
        {"40000 wide", 40000, 100, 0.1, 20000, 50, false, kResizeUnlimited, {0, -3, 29998, 103}},
    };
    // clang-format on
    for (const BoundsCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Bounds(c.width, c.height, c.fov, c.center_x, c.center_y, c.optimal, c.resize),
                  c.expected);
    }
}

TEST(ExpandedBounds, Fov30ProbePositions) {
    LensTestHost host;
    BuiltLens lens(host, MakeSettings(30.0, 960.0f, 540.0f, true));
    const struct {
        double x, y, mapped_x, mapped_y;
    } probes[] = {{-1, -1, -49.949, -28.545},
                  {1920, -1, 1968.949, -28.545},
                  {-1, 1080, -49.949, 1107.545},
                  {1920, 1080, 1968.949, 1107.545}};
    for (const auto& p : probes) {
        double x = 0.0;
        double y = 0.0;
        ASSERT_TRUE(MapPointForward(lens.sampler, p.x, p.y, x, y));
        EXPECT_NEAR(x, p.mapped_x, 1e-3);
        EXPECT_NEAR(y, p.mapped_y, 1e-3);
    }
}

TEST(ExpandedBounds, OffCentreRightCentresTowardZero) {
    // Raw x range -30001 to 1980: the centred window is about (1980 - 30001) / 2 = -14010, which
    // is -14010.5 truncated toward zero, not rounded down.
    const struct {
        int32_t resize;
        int32_t left;
        int32_t right;
    } cases[] = {{kResizeMax2x, -1920, 1920}, {kResizeUnlimited, -28078, 1920}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.resize);
        const PixelRect r = Bounds(1920, 1080, 90, 1700, 540, false, c.resize);
        EXPECT_EQ(r.left, c.left);
        EXPECT_EQ(r.right, c.right);
    }
}

TEST(ExpandedBounds, ProbesBeyondThe32BitRangeAreHeldAtItsEnds) {
    // A lens whose rim passes just outside the four probes maps them about 7e10 pixels out,
    // past what 32 bits hold: they count as lying at INT32_MIN and INT32_MAX.
    LensTestHost host;
    BuiltLens lens(host, MakeSettings(90.0, 960.0f, 540.0f, true));
    LensModel& m = lens.sampler.model;
    const double r2 = 960.5 * 960.5 + 540.5 * 540.5;
    m.focal_sq = std::nextafter(r2, 1e300);
    m.focal = std::sqrt(m.focal_sq);
    double x = 0.0;
    double y = 0.0;
    ASSERT_TRUE(MapPointForward(lens.sampler, 1920.0, 1080.0, x, y));
    ASSERT_GT(x, 1e10);
    const struct {
        int32_t resize;
        PixelRect expected;
    } cases[] = {
        {kResizeUnlimited, {-14999, -14999, 14999, 14999}},
        {kResizeMax2x, {-960, -540, 2880, 1620}},
        {kResizeMax4x, {-2880, -1620, 4800, 2700}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ComputeExpandedBounds(lens.sampler, 1920, 1080, false, c.resize), c.expected);
    }
}

TEST(ExpandedBounds, ProbesMappedToNaNCountAsOutside) {
    // An infinite focal length (a field of view of 1e-300 degrees on a wide layer) makes the
    // optimal mapping 0/0; such probes are treated like probes outside the lens.
    LensTestHost host;
    BuiltLens lens(host, MakeSettings(90.0, 960.0f, 540.0f, true));
    lens.sampler.model.focal = std::numeric_limits<double>::infinity();
    lens.sampler.model.focal_sq = std::numeric_limits<double>::infinity();
    double x = 0.0;
    double y = 0.0;
    ASSERT_TRUE(MapPointForwardOptimal(lens.sampler, -1.0, -1.0, x, y));
    ASSERT_TRUE(std::isnan(x));
    EXPECT_EQ(ComputeExpandedBounds(lens.sampler, 1920, 1080, true, kResizeUnlimited),
              (PixelRect{-14998, -14998, 15000, 15000}));
}

TEST(ExpandedBounds, IntFloor) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // clang-format off
    const struct {
        double x;
        double floor;
    } cases[] = {
        {-2.0, -2.0}, {-2.5, -3.0}, {2.5, 2.0}, {-0.0, 0.0}, {0.0, 0.0}, {-0.25, -1.0},
        {2147483647.5, 2147483647.0}, {-2147483647.5, -2147483648.0},
        {-2147483648.0, -2147483648.0},
        // Outside the 32-bit range the result saturates; NaN gives 0.
        {-2147483648.5, -2147483648.0}, {3e9, 2147483647.0}, {-1e300, -2147483648.0},
        {nan, 0.0},
    };
    // clang-format on
    for (const auto& c : cases) {
        EXPECT_EQ(IntFloor(c.x), c.floor) << c.x;
        EXPECT_FALSE(std::signbit(IntFloor(c.x)) && c.floor == 0.0) << c.x;
    }
}

TEST(ExpandedBounds, UnionRect) {
    const PixelRect a{0, 0, 10, 10};
    const PixelRect b{-5, 3, 4, 20};
    const PixelRect empty{5, 5, 5, 9};
    EXPECT_EQ(UnionRect(a, b), (PixelRect{-5, 0, 10, 20}));
    EXPECT_EQ(UnionRect(a, empty), a);
    EXPECT_EQ(UnionRect(empty, b), b);
    // With both empty the first test decides: the result is the second rectangle.
    const PixelRect other_empty{-7, 1, -9, 4};
    EXPECT_EQ(UnionRect(empty, other_empty), other_empty);
    EXPECT_EQ(UnionRect(other_empty, empty), empty);
    // Emptiness is a comparison of edges: this rectangle's width does not fit 32 bits.
    const PixelRect wide{INT32_MIN, 0, INT32_MAX, 1};
    EXPECT_FALSE(wide.Empty());
    EXPECT_EQ(UnionRect(wide, a), (PixelRect{INT32_MIN, 0, INT32_MAX, 10}));
}

TEST(ExpandedBounds, ExtremeInputsStayInRange) {
    // Widths at the 32-bit limit put w + 3 and 2.5 w past INT32_MAX; the result is still the
    // capped 29998 columns reported from 0.
    for (int32_t resize : {kResizeMax2x, kResizeMax4x, kResizeUnlimited}) {
        SCOPED_TRACE(resize);
        const PixelRect r = Bounds(INT32_MAX, INT32_MAX, 90, 1e9f, 1e9f, false, resize);
        EXPECT_EQ(r, (PixelRect{0, 0, 29998, 29998}));
        const PixelRect tiny = Bounds(INT32_MAX, 1, 0.0001, 1e9f, 0.5f, false, resize);
        EXPECT_EQ(tiny.left, 0);
        EXPECT_EQ(tiny.right, 29998);
    }
    // A negative size is no layer: it is treated as an empty one.
    LensTestHost host;
    BuiltLens lens(host, MakeSettings(90.0, 960.0f, 540.0f, true));
    EXPECT_EQ(ComputeExpandedBounds(lens.sampler, INT32_MIN, -5, false, kResizeUnlimited),
              ComputeExpandedBounds(lens.sampler, 0, 0, false, kResizeUnlimited));
}

}  // namespace
}  // namespace test
}  // namespace lentora
