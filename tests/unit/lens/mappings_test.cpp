// SPDX-License-Identifier: Apache-2.0
// The radial mappings on the 1920 x 1080, 90-degree model: 16.16 positions, result codes,
// footprints, the 16.16 conversion, and the host math each mapping takes.
#include "lens/mappings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/support/lens_test_host.h"

namespace lentora::test {
namespace {

using Mapping = MapResult (*)(const Sampler&, int32_t&, int32_t&, SampleRequest&);

/// Footprint fields that no mapping writes unless it asks for an area sample.
constexpr int32_t kUntouched = -7;

// The marker is negative, while a written radius is at least 32768 and an area at least 65536, so
// any write by a mapping shows.
SampleRequest UntouchedFootprint() {
    SampleRequest footprint{};
    footprint.x_radius = kUntouched;
    footprint.y_radius = kUntouched;
    footprint.area = kUntouched;
    return footprint;
}

// One call with its expected outcome. in_x and in_y are whole pixels, while x, y and the radii are
// 16.16 pixels. The area is 4 * x_radius * y_radius, also in 16.16: radii of 86474 (1.32 pixels)
// and 32768 (0.5) give 172948, or 2.64 square pixels.
struct MappingCase {
    const char* name;
    Mapping map;
    bool reverse;  // the model's scale is the one for removed distortion
    // The model's centre lies half a pixel lower, so 960 puts it between pixels 959 and 960, and
    // 960.5 puts it exactly on pixel 960, where the offset is zero.
    float center_x;
    float center_y;
    int32_t quality;
    // Only the reverse mappings are tested with an origin; they subtract it from the input first.
    // 1600 - 100 and 590 - 50 give (1500, 540), so that case expects the same source as the one
    // without an origin.
    int32_t origin_x;
    int32_t origin_y;
    int32_t in_x;
    int32_t in_y;
    MapResult result;
    int32_t x;
    int32_t y;
    int32_t x_radius;  // kUntouched unless AreaSample; 0 for an area sample not checked
    int32_t y_radius;
    int32_t area;
};

constexpr MapResult kOut = MapResult::Outside;
constexpr MapResult kPoint = MapResult::PointSample;
constexpr MapResult kArea = MapResult::AreaSample;
constexpr int32_t kU = kUntouched;

// Forward multiplies the offset from the centre by focal / sqrt(focal^2 - r^2). For (1500, 540)
// the offset is (540.5, 0.5) and the factor 960 / 793.39 = 1.21, so x is 959.5 + 654.01 = 1613.51.
// Reverse multiplies by the cosine 960 / sqrt(960^2 + r^2) = 0.871, giving 1430.48. The optimal
// mappings multiply the offset by the model's scale before doing the same: 540.5 * 0.8285 = 447.8,
// times 1.1305, gives 1465.77.
TEST(Mappings, PositionsResultsAndFootprints) {
    // clang-format off
    const MappingCase cases[] = {
        {"forward (1500, 540)", MapForward, false, 960, 540, 1, 0, 0, 1500, 540, kArea,
         105742857, 35396321, 86474, 32768, 172948},
        {"forward draft quality", MapForward, false, 960, 540, 0, 0, 0, 1500, 540, kPoint,
         105742857, 35396321, kU, kU, kU},
        {"forward (0, 0) outside", MapForward, false, 960, 540, 1, 0, 0, 0, 0, kOut, 0, 0, kU, kU,
         kU},
        {"forward next to the centre", MapForward, false, 960, 540, 1, 0, 0, 960, 540, kArea,
         62914560, 35389440, 32768, 32768, 65536},
        {"forward at the centre", MapForward, false, 960.5f, 540.5f, 1, 0, 0, 960, 540, kPoint,
         62914560, 35389440, kU, kU, kU},
        {"reverse at the centre", MapReverse, false, 960.5f, 540.5f, 1, 0, 0, 960, 540, kPoint,
         62914560, 35389440, kU, kU, kU},
        {"reverse (1500, 540)", MapReverse, false, 960, 540, 1, 0, 0, 1500, 540, kPoint, 93748046,
         35385225, kU, kU, kU},
        {"reverse next to the centre", MapReverse, false, 960, 540, 1, 0, 0, 960, 540, kPoint,
         62914559, 35389439, kU, kU, kU},
        {"reverse with origin", MapReverse, false, 960, 540, 1, 100, 50, 1600, 590, kPoint,
         93748046, 35385225, kU, kU, kU},
        {"forward optimal (1500, 540)", MapForwardOptimal, false, 960, 540, 1, 0, 0, 1500, 540,
         kArea, 96060854, 35387364, 44534, 32768, 89068},
        {"forward optimal next to the centre", MapForwardOptimal, false, 960, 540, 1, 0, 0, 960,
         540, kPoint, 62908940, 35383820, kU, kU, kU},
        {"forward optimal (0, 0)", MapForwardOptimal, false, 960, 540, 1, 0, 0, 0, 0, kArea,
         -103989898, -58470609, 0, 0, 0},
        {"reverse optimal (1500, 540)", MapReverseOptimal, true, 960, 540, 1, 0, 0, 1500, 540,
         kPoint, 103819440, 35394542, kU, kU, kU},
        {"reverse optimal with origin", MapReverseOptimal, true, 960, 540, 1, -20, 30, 1480, 570,
         kPoint, 103819440, 35394542, kU, kU, kU},
    };
    // clang-format on
    for (const MappingCase& c : cases) {
        SCOPED_TRACE(c.name);
        LensTestHost host;
        host.request.quality = c.quality;
        BuiltLens lens(host, MakeSettings(90.0, c.center_x, c.center_y, c.reverse));
        // The origin is set after the build, which leaves it alone, and before the mapping reads
        // it.
        lens.sampler.model.origin_x = c.origin_x;
        lens.sampler.model.origin_y = c.origin_y;
        int32_t x = c.in_x;
        int32_t y = c.in_y;
        SampleRequest footprint = UntouchedFootprint();
        // x and y are both input and output: they go in as whole pixels and come back as 16.16
        // source positions, so they cannot be passed on to a second mapping without conversion.
        EXPECT_EQ(c.map(lens.sampler, x, y, footprint), c.result);
        EXPECT_EQ(x, c.x);
        EXPECT_EQ(y, c.y);
        // Zero can mark an unchecked footprint because no real radius is below 32768. Point
        // samples and outside pixels take this branch too, comparing against the untouched marker.
        if (c.x_radius != 0) {
            EXPECT_EQ(footprint.x_radius, c.x_radius);
            EXPECT_EQ(footprint.y_radius, c.y_radius);
            EXPECT_EQ(footprint.area, c.area);
        } else {
            EXPECT_GE(footprint.x_radius, 32768);
            EXPECT_GE(footprint.y_radius, 32768);
            EXPECT_GE(footprint.area, 65536);
        }
    }
}

TEST(Mappings, PointMappings) {
    LensTestHost host;
    BuiltLens introduced(host, MakeSettings(90.0, 960.0f, 540.0f, false));
    BuiltLens removed(host, MakeSettings(90.0, 960.0f, 540.0f, true));
    double x = -5.0;
    double y = -5.0;
    EXPECT_TRUE(MapPointForward(introduced.sampler, 1500.0, 540.0, x, y));
    EXPECT_NEAR(x, 1613.50796, 1e-5);
    EXPECT_NEAR(y, 540.10500, 1e-5);
    // The per-pixel mapping delivers exactly this position in 16.16.
    EXPECT_EQ(ToFixed(x), 105742857);
    EXPECT_EQ(ToFixed(y), 35396321);

    // The scale for removed distortion is 1.522, so the offset 540.5 becomes 822.6 before the
    // forward step. The factor there is 960 / sqrt(960^2 - 822.6^2) = 1.94, and 959.5 + 1595.86 =
    // 2555.36.
    EXPECT_TRUE(MapPointForwardOptimal(removed.sampler, 1500.0, 540.0, x, y));
    EXPECT_NEAR(x, 2555.3577, 1e-4);
    EXPECT_NEAR(y, 540.9763, 1e-4);

    // Both outputs are preset again because the calls above have overwritten them; a point outside
    // the lens must leave them alone.
    x = y = -5.0;
    // The horizontal offset of -960.5 alone exceeds the focal length of 960, so the point lies
    // outside even before scaling enlarges it.
    EXPECT_FALSE(MapPointForward(introduced.sampler, -1.0, -1.0, x, y));
    EXPECT_FALSE(MapPointForwardOptimal(removed.sampler, -1.0, -1.0, x, y));
    EXPECT_EQ(x, -5.0);
    EXPECT_EQ(y, -5.0);
}

TEST(Mappings, FootprintClamps) {
    // Just inside the lens edge the footprint is wide: on the horizontal axis the x radius is
    // held at 60 pixels and the y radius at 0.5; on the diagonal both are held at 60.
    // clang-format off
    const struct {
        int32_t x;
        int32_t y;
        int32_t x_radius;
        int32_t y_radius;
        // With both radii at 60 pixels the area is 4 * 60 * 60 = 14400 pixels, 943718400 in 16.16,
        // which still fits in 32 bits. With y held at 0.5 it is 4 * 60 * 0.5 = 120 pixels.
        int32_t area;
    } cases[] = {
        {1918, 540, 3932160, 32768, 4 * (3932160 / 2)},
        {1637, 1217, 3932160, 3932160, 943718400},
        {1000, 540, 32768, 32768, 65536},
    };
    // clang-format on
    LensTestHost host;
    BuiltLens lens(host, MakeSettings(90.0, 960.0f, 540.0f));
    // The diagonal case has offsets of 677.5 on both axes, a radius of 958.1 inside the 960 rim,
    // though row 1217 lies below the layer. The mapping tests against the lens, not against the
    // layer's size.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x);
        int32_t x = c.x;
        int32_t y = c.y;
        SampleRequest footprint = UntouchedFootprint();
        ASSERT_EQ(MapForward(lens.sampler, x, y, footprint), MapResult::AreaSample);
        EXPECT_EQ(footprint.x_radius, c.x_radius);
        EXPECT_EQ(footprint.y_radius, c.y_radius);
        EXPECT_EQ(footprint.area, c.area);
    }
}

// -0.3 * 65536 is -19660.8 and becomes -19660, where rounding down would give -19661. Converting
// an out-of-range or NaN double to an integer is undefined in C++, so such input has to be caught
// before the cast; it yields INT32_MIN. That is also the regular value of exactly -32768 pixels,
// so a reader cannot tell the two apart.
TEST(Mappings, ToFixedTruncatesTowardZero) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // clang-format off
    const struct {
        double pixels;
        int32_t fixed;
    } cases[] = {
        {-0.3, -19660},
        {-1.5, -98304},
        {0.3, 19660},
        {1.5, 98304},
        {960.0, 62914560},
        {32767.99999, 2147483647},
        {-32768.0, INT32_MIN},
        {-32767.99999, -2147483647},
        {32768.0, INT32_MIN},
        {-32768.00001, INT32_MIN},
        {1e12, INT32_MIN},
        {-1e300, INT32_MIN},
        {inf, INT32_MIN},
        {-inf, INT32_MIN},
        {nan, INT32_MIN},
    };
    // clang-format on
    for (const auto& c : cases) {
        EXPECT_EQ(ToFixed(c.pixels), c.fixed) << c.pixels;
    }
}

TEST(Mappings, SourcesBeyondThe16Dot16RangeBecomeFarOutside) {
    // On the first model a few hundred pixels just inside the lens edge have a source more than
    // 32768 pixels out; each such coordinate is delivered as INT32_MIN, every other one agrees
    // with the double point mapping.
    LensTestHost host;
    // Draft quality makes the forward mapping return point samples without working out footprints,
    // which this test does not look at.
    host.request.quality = ZR_QUALITY_DRAFT;
    BuiltLens lens(host, MakeSettings(90.0, 960.0f, 540.0f));
    int far = 0;
    for (int32_t row = 0; row < 1080; ++row) {
        for (int32_t col = 0; col < 1920; ++col) {
            int32_t x = col;
            int32_t y = row;
            SampleRequest footprint{};
            if (MapForward(lens.sampler, x, y, footprint) == MapResult::Outside) {
                continue;
            }
            double px = 0.0;
            double py = 0.0;
            // The double mapping must accept each pixel the integer one accepts; otherwise px and
            // py would stay 0 and the comparison would mean nothing.
            ASSERT_TRUE(MapPointForward(lens.sampler, col, row, px, py));
            // The axes are judged separately: a source can be far out in x and still have an
            // ordinary y. The offset is r * 960 / sqrt(960^2 - r^2), so passing 32768 takes a
            // radius within about half a pixel of the rim.
            const bool x_far = std::fabs(px) >= 32768.0;
            const bool y_far = std::fabs(py) >= 32768.0;
            if (x_far || y_far) {
                ++far;
            }
            ASSERT_EQ(x, x_far ? INT32_MIN : ToFixed(px)) << col << ", " << row;
            ASSERT_EQ(y, y_far ? INT32_MIN : ToFixed(py)) << col << ", " << row;
        }
    }
    // The lower bound proves that the loop really met far sources, and the upper one that they
    // stay a thin ring at the rim.
    EXPECT_GT(far, 100);
    EXPECT_LT(far, 1000);
    RecordProperty("far_pixels", far);
}

TEST(Mappings, ReverseOriginNeverOverflows) {
    // The origin is subtracted in 64 bits: an origin of INT32_MIN moves a pixel by 2^31 exactly.
    LensTestHost host;
    BuiltLens lens(host, MakeSettings(90.0, 960.0f, 540.0f));
    for (Mapping map : {MapReverse, MapReverseOptimal}) {
        // The reference is taken with a zero origin. The loop leaves other origins behind in the
        // shared lens, so each round has to set its own.
        lens.sampler.model.origin_x = 0;
        lens.sampler.model.origin_y = 0;
        int32_t ref_x = 1500;
        int32_t ref_y = 540;
        SampleRequest footprint{};
        map(lens.sampler, ref_x, ref_y, footprint);

        lens.sampler.model.origin_x = INT32_MIN;
        lens.sampler.model.origin_y = INT32_MIN;
        int32_t x = INT32_MIN + 1500;
        int32_t y = INT32_MIN + 540;
        EXPECT_EQ(map(lens.sampler, x, y, footprint), MapResult::PointSample);
        EXPECT_EQ(x, ref_x);
        EXPECT_EQ(y, ref_y);

        // 2^32 - 1 pixels right of and below the layer: removed distortion shows the source at
        // the lens rim in that direction, not what a wrapped difference (-1, -1) would show.
        lens.sampler.model.origin_x = INT32_MIN;
        lens.sampler.model.origin_y = INT32_MIN;
        x = INT32_MAX;
        y = INT32_MAX;
        map(lens.sampler, x, y, footprint);
        // Far away, the cosine mapping tends to a distance of 960 from the centre. Along the
        // diagonal that is 960 / sqrt(2) = 678.8 per axis, well above the 480 required here, while
        // an offset of (-1, -1) would give a source near the layer's top left corner.
        EXPECT_GT(x / 65536.0, 959.5 + 0.5 * 960.0);
        EXPECT_GT(y / 65536.0, 539.5 + 0.5 * 960.0);

        // With the largest origin the difference is negative: (INT32_MAX - 1500) - INT32_MAX =
        // -1500. It must match pixel (-1500, -540) mapped with a zero origin.
        lens.sampler.model.origin_x = INT32_MAX;
        lens.sampler.model.origin_y = INT32_MAX;
        x = INT32_MAX - 1500;
        y = INT32_MAX - 540;
        map(lens.sampler, x, y, footprint);
        int32_t mirrored_x = -1500;
        int32_t mirrored_y = -540;
        // The origin goes back to zero only after the mapping above has used the large one.
        lens.sampler.model.origin_x = 0;
        lens.sampler.model.origin_y = 0;
        map(lens.sampler, mirrored_x, mirrored_y, footprint);
        EXPECT_EQ(x, mirrored_x);
        EXPECT_EQ(y, mirrored_y);
    }
}

TEST(Mappings, ZeroSizedLayerShowsNothingForward) {
    LensTestHost host(0, 0);
    BuiltLens lens(host, MakeSettings(90.0, 0.0f, 0.0f));
    ASSERT_EQ(lens.sampler.model.focal_sq, 0.0);
    // The centre is (-0.5, -0.5), so pixel (0, 0) has a squared distance of 0.5. That is not below
    // the squared focal length of 0, so the pixel is rejected before any division by a root.
    for (Mapping map : {MapForward, MapForwardOptimal}) {
        int32_t x = 0;
        int32_t y = 0;
        SampleRequest footprint = UntouchedFootprint();
        EXPECT_EQ(map(lens.sampler, x, y, footprint), MapResult::Outside);
    }
    // Every reverse sample comes from the lens centre.
    for (Mapping map : {MapReverse, MapReverseOptimal}) {
        int32_t x = 100;
        int32_t y = -40;
        SampleRequest footprint{};
        // With a focal length of 0 the angle atan2(r, 0) is 90 degrees and its cosine practically
        // 0, so any offset shrinks to nothing and the source is the centre. Unlike forward,
        // reverse has no outside case here.
        EXPECT_EQ(map(lens.sampler, x, y, footprint), MapResult::PointSample);
        EXPECT_NEAR(x / 65536.0, -0.5, 1e-3);
        EXPECT_NEAR(y / 65536.0, -0.5, 1e-3);
    }
}

// Pins the cost of each mapping in host math calls. Pixels outside are rejected by comparing
// squared distances, so they take no root at all. A forward footprint costs a second root, which
// draft quality saves; the optimal forward mapping takes two roots at either quality. Reverse uses
// one root for the distance, then atan2 and cos.
TEST(Mappings, HostMathCallsPerPixel) {
    // clang-format off
    const struct {
        const char* name;
        Mapping map;
        int32_t quality;
        int32_t x;
        int32_t y;
        MapResult result;
        MathCalls calls;
    } cases[] = {
        {"forward outside", MapForward, 1, 0, 0, kOut, {0, 0, 0, 0}},
        {"forward draft", MapForward, 0, 1500, 540, kPoint, {1, 0, 0, 0}},
        {"forward at the centre", MapForward, 1, 959, 539, kArea, {2, 0, 0, 0}},
        {"forward with footprint", MapForward, 1, 1500, 540, kArea, {2, 0, 0, 0}},
        {"reverse", MapReverse, 1, 1500, 540, kPoint, {1, 0, 1, 1}},
        {"forward optimal outside", MapForwardOptimal, 1, -2000, 0, kOut, {0, 0, 0, 0}},
        {"forward optimal", MapForwardOptimal, 1, 1500, 540, kArea, {2, 0, 0, 0}},
        {"forward optimal draft", MapForwardOptimal, 0, 1500, 540, kPoint, {2, 0, 0, 0}},
        {"reverse optimal", MapReverseOptimal, 1, 1500, 540, kPoint, {1, 0, 1, 1}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LensTestHost host;
        host.request.quality = c.quality;
        BuiltLens lens(host, MakeSettings(90.0, 960.0f, 540.0f));
        int32_t x = c.x;
        int32_t y = c.y;
        SampleRequest footprint{};
        // Building the lens calls host math as well, so the reset has to follow it.
        HostMathCalls().Reset();
        EXPECT_EQ(c.map(lens.sampler, x, y, footprint), c.result);
        EXPECT_EQ(HostMathCalls().sqrt, c.calls.sqrt);
        EXPECT_EQ(HostMathCalls().tan, c.calls.tan);
        EXPECT_EQ(HostMathCalls().atan2, c.calls.atan2);
        EXPECT_EQ(HostMathCalls().cos, c.calls.cos);
    }
    LensTestHost host;
    BuiltLens lens(host, MakeSettings(90.0, 960.0f, 540.0f));
    double x = 0.0;
    double y = 0.0;
    HostMathCalls().Reset();
    MapPointForward(lens.sampler, 1500.0, 540.0, x, y);
    EXPECT_EQ(HostMathCalls().sqrt, 1);
    MapPointForwardOptimal(lens.sampler, 1500.0, 540.0, x, y);
    // The counter is not reset between the two calls, so this is 1 from the first plus 2 from the
    // second. The total of 3 then shows that neither called tan, atan2 or cos.
    EXPECT_EQ(HostMathCalls().sqrt, 3);
    EXPECT_EQ(HostMathCalls().Total(), 3);
}

}  // namespace
}  // namespace lentora::test
