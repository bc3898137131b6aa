// SPDX-License-Identifier: Apache-2.0
// Sampling: bilinear point samples in integer arithmetic (exact, rounded, never wrapped), box
// averages with partial coverage through the summed-area table (checked against a direct sum),
// transparent black outside, the layer origin, and a table built once under concurrent use.
#include "lentora_host/sampling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "lentora_host/host_tables.h"
#include "lentora_host/image.h"

namespace lentora::host {
namespace {

// 1.0 in the 16.16 fixed point used for positions, radii and areas. In an int32_t that leaves
// whole coordinates from -32768 to 32767.
constexpr int32_t kOne = 65536;

// The tables are built on the first call. C++ initialises a local static under a guard, so the
// threads of the concurrency test may call this as well.
const HostTables& Tables() {
    static const HostTables tables = StandardHostTables();
    return tables;
}

// The radii are half the box's width and height in pixels, hence the factor 4 in the area: rx 1
// and ry 0.5 make a 2 x 1 box, area 2.0 or 131072. The casts truncate, unlike Fixed. Tests that
// set the radii by hand afterwards leave area at 0.
SampleRequest RequestFor(const ZR_LayerDef* layer, double rx = 0.0, double ry = 0.0) {
    SampleRequest request{};
    request.source_layer = layer;
    request.x_radius = static_cast<int32_t>(rx * kOne);
    request.y_radius = static_cast<int32_t>(ry * kOne);
    request.area = static_cast<int32_t>(4.0 * rx * ry * kOne);
    return request;
}

// Rounds to the nearest 1/65536, so 0.99998 becomes 65535, the largest fraction below one pixel.
// The value must lie within the int32_t range of 16.16, about -32768 to 32768.
int32_t Fixed(double v) { return static_cast<int32_t>(std::lround(v * kOne)); }

/// A 2 x 2 8-bit image with one value per channel and pixel.
Image Quad8(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    Image image(2, 2, PixelDepth::k8);
    // a and b form the upper row, c and d the lower one. The channels of a pixel are equal, so a
    // test can check whichever it likes.
    image.Row<ZR_Pixel8>(0)[0] = {a, a, a, a};
    image.Row<ZR_Pixel8>(0)[1] = {b, b, b, b};
    image.Row<ZR_Pixel8>(1)[0] = {c, c, c, c};
    image.Row<ZR_Pixel8>(1)[1] = {d, d, d, d};
    return image;
}

// Positions are in pixels, in the layer's frame. The output starts at 1, 2, 3, 4, so a call that
// reports success without writing it cannot pass for transparent black. The check is EXPECT
// because ASSERT cannot be used in a function that returns a value.
ZR_Pixel8 Point8(const SamplingSource& source, double x, double y) {
    const SampleRequest request = RequestFor(source.Layer());
    ZR_Pixel8 out{1, 2, 3, 4};
    EXPECT_EQ(Tables().utils.PointSample8(nullptr, Fixed(x), Fixed(y), &request, &out), 0);
    return out;
}

TEST(PointSampleTest, BilinearAtPixelIndexPositionsRounded) {
    const Image image = Quad8(0, 100, 200, 255);
    const SamplingSource source(image);
    struct Case {
        double x, y;
        uint8_t expected;
    };
    // Whole coordinates fall on the pixels themselves. At (1, 1) the neighbours to the right and
    // below lie outside the image but weigh 0, so 255 comes back undimmed.
    const Case cases[] = {
        {0.0, 0.0, 0},   {1.0, 0.0, 100},  {0.0, 1.0, 200}, {1.0, 1.0, 255},
        {0.5, 0.0, 50},  {0.25, 0.0, 25},  {0.5, 1.0, 228},  // 227.5 rounds up
        {0.5, 0.5, 139},                                     // (0 + 100 + 200 + 255) / 4 = 138.75
        {0.0, 0.5, 100}, {1.0, 0.75, 216},                   // 100 + 0.75 * 155 = 216.25
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Point8(source, c.x, c.y).red, c.expected) << c.x << "," << c.y;
    }
}

TEST(PointSampleTest, NeverWrapsAtFullScale) {
    const Image full8 = Quad8(255, 255, 255, 255);
    const SamplingSource source8(full8);
    EXPECT_EQ(Point8(source8, 0.3, 0.7).alpha, 255);
    Image full16(2, 2, PixelDepth::k16);
    for (int y = 0; y < 2; ++y) {
        // Alpha and red sit at the maximum, green at 0 and blue at the smallest step. As the
        // pixels are all alike, whatever the fractions are, the mix must give the same values
        // back: one code too many would wrap 65535 to 0, one too few would lose the 1.
        for (int x = 0; x < 2; ++x) full16.Row<ZR_Pixel16>(y)[x] = {65535, 65535, 0, 1};
    }
    const SamplingSource source16(full16);
    const SampleRequest request = RequestFor(source16.Layer());
    ZR_Pixel16 out{};
    // The last value becomes fraction 65535, where nearly all the weight is on the far neighbours.
    // The positions stay between pixels 0 and 1, so no transparent black from outside mixes in.
    for (double f : {0.0, 0.1, 0.5, 0.99998}) {
        ASSERT_EQ(Tables().utils.PointSample16(nullptr, Fixed(f), Fixed(f), &request, &out), 0);
        EXPECT_EQ(out.alpha, 65535) << f;
        EXPECT_EQ(out.green, 0);
        EXPECT_EQ(out.blue, 1);
    }
    // Half of 1 between 0 and 1 is 0.5: rounded to nearest, up.
    full16.Row<ZR_Pixel16>(0)[0] = {0, 0, 0, 0};
    const SamplingSource mixed(full16);
    const SampleRequest mixed_request = RequestFor(mixed.Layer());
    // With y at 0 the lower row weighs nothing, so only the cleared pixel and its right neighbour
    // enter, half each.
    ASSERT_EQ(Tables().utils.PointSample16(nullptr, Fixed(0.5), 0, &mixed_request, &out), 0);
    EXPECT_EQ(out.blue, 1);
    EXPECT_EQ(out.alpha, 32768);  // 65535 / 2 = 32767.5
}

/// The bilinear sample of an integer layer as exact arithmetic defines it: the four pixels
/// (transparent black outside) weighted by 16.16 coverage, the sum over 2^32 rounded half up.
template <typename Pixel>
Pixel ExactBilinear(const Image& image, int64_t px, int64_t py) {
    // The shift rounds down and the mask below keeps the rest, so the fraction is never negative:
    // -0.5 is -32768, which splits into pixel -1 and fraction 32768.
    const int64_t ix = px >> 16;
    const int64_t iy = py >> 16;
    const uint64_t fx = static_cast<uint64_t>(px & 0xFFFF);
    const uint64_t fy = static_cast<uint64_t>(py & 0xFFFF);
    // The bounds are checked in 64 bits before the row is narrowed to int32_t, so pixel indices of
    // -1 or one past the edge are fine here and read as 0.
    auto at = [&](int64_t x, int64_t y, int c) -> uint64_t {
        if (x < 0 || y < 0 || x >= image.Width() || y >= image.Height()) return 0;
        const Pixel& p = image.Row<Pixel>(static_cast<int32_t>(y))[x];
        const decltype(p.alpha) channels[] = {p.alpha, p.red, p.green, p.blue};
        return channels[c];
    };
    decltype(Pixel{}.alpha) result[4];
    for (int c = 0; c < 4; ++c) {
        // The four weights add up to exactly 2^32. With 16-bit channels the sum stays below 2^48,
        // so uint64_t holds it without loss.
        const uint64_t sum = (at(ix, iy, c) * (kOne - fx) + at(ix + 1, iy, c) * fx) * (kOne - fy) +
                             (at(ix, iy + 1, c) * (kOne - fx) + at(ix + 1, iy + 1, c) * fx) * fy;
        // Adding 2^31, half the divisor, rounds half up. For 65535 and 0 at equal weight the sum
        // is 65535 * 2^31; adding 2^31 gives 2^47, and the shift leaves 32768.
        result[c] = static_cast<decltype(Pixel{}.alpha)>((sum + (uint64_t{1} << 31)) >> 32);
    }
    return Pixel{result[0], result[1], result[2], result[3]};
}

template <typename Pixel>
void ExpectExactAtRandomPositions(PixelDepth depth, uint32_t max_value,
                                  ZR_Err (*sample)(void*, int32_t, int32_t, const SampleRequest*,
                                                   Pixel*)) {
    // Random channels with the extremes over-represented, on a small layer with an origin, at
    // positions inside, across the border and outside, with fractions including 0 and 65535.
    std::mt19937 rng(12345);
    Image image(9, 6, depth);
    for (int32_t y = 0; y < image.Height(); ++y) {
        for (int32_t x = 0; x < image.Width(); ++x) {
            auto value = [&] {
                const uint32_t r = rng() % 8;
                return static_cast<decltype(Pixel{}.alpha)>(r == 0   ? 0
                                                            : r == 1 ? max_value
                                                                     : rng() % (max_value + 1));
            };
            image.Row<Pixel>(y)[x] = Pixel{value(), value(), value(), value()};
        }
    }
    const SamplingSource source(image, -3, 2);
    const SampleRequest request = RequestFor(source.Layer());
    for (int i = 0; i < 200000; ++i) {
        const int64_t px = static_cast<int64_t>(rng() % (13 * kOne)) - 2 * kOne;
        const int64_t py = static_cast<int64_t>(rng() % (10 * kOne)) - 2 * kOne;
        const int64_t fx = i % 5 == 0 ? 0 : i % 5 == 1 ? 0xFFFF : px & 0xFFFF;
        const int64_t fy = i % 7 == 0 ? 0 : i % 7 == 1 ? 0xFFFF : py & 0xFFFF;
        const int64_t x = (px & ~int64_t{0xFFFF}) | fx;
        const int64_t y = (py & ~int64_t{0xFFFF}) | fy;
        Pixel out{};
        ASSERT_EQ(sample(nullptr, static_cast<int32_t>(x - 3 * kOne),
                         static_cast<int32_t>(y + 2 * kOne), &request, &out),
                  0);
        const Pixel expected = ExactBilinear<Pixel>(image, x, y);
        ASSERT_EQ(std::memcmp(&out, &expected, sizeof out), 0)
            << "at " << static_cast<double>(x) / 65536.0 << ", " << static_cast<double>(y) / 65536.0
            << ": " << +out.alpha << " " << +out.red << " " << +out.green << " " << +out.blue
            << ", expected " << +expected.alpha << " " << +expected.red << " " << +expected.green
            << " " << +expected.blue;
    }
}

TEST(PointSampleTest, FloatIsTheDoubleMixWithNonFiniteNeighboursLeftOutAtWeightZero) {
    // A float layer with NaN and infinities among ordinary values: every sample equals the mix
    // in double, term by term, in which a neighbour of weight 0 does not enter at all.
    std::mt19937 rng(777);
    std::uniform_real_distribution<float> unit(-2.0f, 2.0f);
    Image image(7, 5, PixelDepth::kFloat);
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), 3e38f};
    for (int32_t y = 0; y < image.Height(); ++y) {
        for (int32_t x = 0; x < image.Width(); ++x) {
            float c[4];
            // About one channel in nine is special, drawn for each channel separately, so a pixel
            // can mix ordinary and non-finite values.
            for (float& v : c) v = rng() % 9 == 0 ? specials[rng() % 4] : unit(rng);
            image.Row<ZR_PixelFloat>(y)[x] = {c[0], c[1], c[2], c[3]};
        }
    }
    // The zero case needs its own branch because infinity or NaN times 0 is NaN. The other end
    // needs none: a fraction is at most 65535/65536, so the weight of a never reaches 0.
    auto term = [](double a, double b, double w) { return w == 0.0 ? a : a * (1.0 - w) + b * w; };
    const SamplingSource source(image);
    const SampleRequest request = RequestFor(source.Layer());
    for (int i = 0; i < 100000; ++i) {
        // ix is at most 5 and iy at most 3, so the right and lower neighbours still lie inside the
        // 7 x 5 image. The lookup below has no bounds check and relies on this.
        const int64_t ix = static_cast<int64_t>(rng() % 6);
        const int64_t iy = static_cast<int64_t>(rng() % 4);
        const uint32_t fx = i % 3 == 0 ? 0 : rng() % kOne;
        const uint32_t fy = i % 5 == 0 ? 0 : rng() % kOne;
        ZR_PixelFloat out{};
        ASSERT_EQ(Tables().sampling_float.PointSampleFloat(
                      nullptr, static_cast<int32_t>(ix * kOne + fx),
                      static_cast<int32_t>(iy * kOne + fy), &request, &out),
                  0);
        const double wx = fx / 65536.0;
        const double wy = fy / 65536.0;
        float expected[4];
        for (int c = 0; c < 4; ++c) {
            auto at = [&](int64_t x, int64_t y) {
                const ZR_PixelFloat& p = image.Row<ZR_PixelFloat>(static_cast<int32_t>(y))[x];
                const float v[] = {p.alpha, p.red, p.green, p.blue};
                return static_cast<double>(v[c]);
            };
            // The order matters for a bit-exact match: first along x in both rows, then along y,
            // with one rounding to float at the end. When wy is 0 the lower row's result is
            // dropped even if it is NaN.
            expected[c] =
                static_cast<float>(term(term(at(ix, iy), at(ix + 1, iy), wx),
                                        term(at(ix, iy + 1), at(ix + 1, iy + 1), wx), wy));
        }
        const float got[] = {out.alpha, out.red, out.green, out.blue};
        for (int c = 0; c < 4; ++c) {
            // NaNs can differ in their bits, so two NaNs count as equal. Other values must agree
            // exactly, down to the sign of a zero.
            ASSERT_TRUE(std::memcmp(&got[c], &expected[c], sizeof(float)) == 0 ||
                        (std::isnan(got[c]) && std::isnan(expected[c])))
                << "channel " << c << " at " << ix << "+" << fx << ", " << iy << "+" << fy << ": "
                << got[c] << ", expected " << expected[c];
        }
    }
}

TEST(PointSampleTest, IntegerDepthsAreTheExactRoundedMixAtEveryPosition) {
    ExpectExactAtRandomPositions<ZR_Pixel8>(PixelDepth::k8, 255, Tables().utils.PointSample8);
    ExpectExactAtRandomPositions<ZR_Pixel16>(PixelDepth::k16, 65535, Tables().utils.PointSample16);
}

TEST(PointSampleTest, OutsideIsTransparentBlackAndEdgesBlendWithIt) {
    // With every pixel at 200, a sample is 200 times the share of its weight that falls inside. At
    // (1.5, 1.5) only pixel (1, 1) counts, with weight 0.25, which gives 50.
    const Image image = Quad8(200, 200, 200, 200);
    const SamplingSource source(image);
    EXPECT_EQ(Point8(source, -1.0, 0.0).alpha, 0);
    EXPECT_EQ(Point8(source, 2.0, 1.0).alpha, 0);
    EXPECT_EQ(Point8(source, 0.0, -5000.0).alpha, 0);
    EXPECT_EQ(Point8(source, -0.5, 0.0).alpha, 100);  // half pixel 0, half outside
    EXPECT_EQ(Point8(source, 1.5, 1.5).alpha, 50);    // a quarter inside
    const SampleRequest request = RequestFor(source.Layer());
    ZR_Pixel8 out{};
    // At the ends of the int32_t range the position plus one pixel, or minus an origin, no longer
    // fits 32 bits. The call must still succeed and give transparent black.
    EXPECT_EQ(Tables().utils.PointSample8(nullptr, INT32_MIN, INT32_MIN, &request, &out), 0);
    EXPECT_EQ(out.alpha, 0);
    EXPECT_EQ(Tables().utils.PointSample8(nullptr, INT32_MAX, INT32_MAX, &request, &out), 0);
    EXPECT_EQ(out.alpha, 0);
}

TEST(PointSampleTest, PositionsAreInTheLayersFrame) {
    const Image image = Quad8(10, 20, 30, 40);
    const SamplingSource source(image, 100, -7);
    // (101, -6) less the origin (100, -7) is image pixel (1, 1), the last of the four. The layer's
    // own (0, 0) is image position (-100, 7), far outside.
    EXPECT_EQ(Point8(source, 101.0, -6.0).red, 40);
    EXPECT_EQ(Point8(source, 0.0, 0.0).red, 0);
}

TEST(PointSampleTest, FloatIsLinearAndNearestPicksTheClosestCentre) {
    Image ramp(8, 4, PixelDepth::kFloat);
    for (int y = 0; y < 4; ++y) {
        // Red holds the column and green the row, so a linear mix must return the sample position
        // itself.
        for (int x = 0; x < 8; ++x) ramp.Row<ZR_PixelFloat>(y)[x] = {1.0f, float(x), float(y), 0};
    }
    const SamplingSource source(ramp);
    const SampleRequest request = RequestFor(source.Layer());
    ZR_PixelFloat out{};
    const int32_t x = 3 * kOne + 12345;
    const int32_t y = 2 * kOne + 54321;
    ASSERT_EQ(Tables().sampling_float.PointSampleFloat(nullptr, x, y, &request, &out), 0);
    EXPECT_FLOAT_EQ(out.red, static_cast<float>(x / 65536.0));
    EXPECT_FLOAT_EQ(out.green, static_cast<float>(y / 65536.0));
    EXPECT_FLOAT_EQ(out.alpha, 1.0f);
    // 3.49 is nearest to column 3. In y, 2.5 lies midway between two centres and goes up to row 3.
    ASSERT_EQ(Tables().sampling_float.NearestSampleFloat(nullptr, Fixed(3.49), Fixed(2.5), &request,
                                                         &out),
              0);
    EXPECT_EQ(out.red, 3.0f);
    EXPECT_EQ(out.green, 3.0f);
}

TEST(PointSampleTest, RefusesMissingOrMismatchedLayers) {
    const Image image(4, 4, PixelDepth::k16);
    const SamplingSource source(image);
    const SampleRequest request = RequestFor(source.Layer());
    ZR_Pixel8 out8{};
    // The layer is 16-bit, so the 8-bit entry points must return an error instead of reading its
    // pixels at the wrong size.
    EXPECT_NE(Tables().utils.PointSample8(nullptr, 0, 0, &request, &out8), 0);
    EXPECT_NE(Tables().utils.AreaSample8(nullptr, 0, 0, &request, &out8), 0);
    // From here one thing is missing at a time, first the request, then its layer, then the
    // output, while the other arguments fit the depth or the request is absent altogether.
    EXPECT_NE(Tables().utils.PointSample8(nullptr, 0, 0, nullptr, &out8), 0);
    const SampleRequest no_layer = RequestFor(nullptr);
    ZR_Pixel16 out16{};
    EXPECT_NE(Tables().utils.PointSample16(nullptr, 0, 0, &no_layer, &out16), 0);
    EXPECT_NE(Tables().utils.PointSample16(nullptr, 0, 0, &request, nullptr), 0);
}

/// An image of deterministic noise, premultiplied.
template <typename Pixel>
Image Noise(int32_t w, int32_t h, PixelDepth depth, uint32_t seed) {
    Image image(w, h, depth);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const float a = u(rng);
            // Each colour is a fraction of the pixel's alpha, so none exceeds it: alpha 0.5 and a
            // draw of 0.4 give 0.2. Braces evaluate from left to right, which keeps the order of
            // the draws fixed for a seed.
            image.SetNormalized(x, y, {a, a * u(rng), a * u(rng), a * u(rng)});
        }
    }
    return image;
}

// Picks the area sampler by pixel type so that the templates below can call one name. The general
// form has no body, so another pixel type needs its own specialisation to link.
template <typename Pixel>
ZR_Err Area(const SampleRequest& r, int32_t x, int32_t y, Pixel* out);
template <>
ZR_Err Area(const SampleRequest& r, int32_t x, int32_t y, ZR_Pixel8* out) {
    return Tables().utils.AreaSample8(nullptr, x, y, &r, out);
}
template <>
ZR_Err Area(const SampleRequest& r, int32_t x, int32_t y, ZR_Pixel16* out) {
    return Tables().utils.AreaSample16(nullptr, x, y, &r, out);
}
template <>
ZR_Err Area(const SampleRequest& r, int32_t x, int32_t y, ZR_PixelFloat* out) {
    return Tables().sampling_float.AreaSampleFloat(nullptr, x, y, &r, out);
}

template <typename Pixel>
void ExpectTableMatchesDirectSum(PixelDepth depth) {
    const Image image = Noise<Pixel>(37, 23, depth, 7);
    const SamplingSource source(image);
    // The same layer without host data: the host averages by visiting every covered pixel.
    ZR_LayerDef bare = *source.Layer();
    // Only the copy loses its host data. The layer that source hands out is untouched, so both
    // ways of averaging can be compared on the same pixels.
    bare.host_data = nullptr;
    std::mt19937 rng(11);
    // Centres reach about six pixels past each side of the 37-wide image, and with radii up to 9
    // many boxes straddle a border or miss the layer.
    std::uniform_int_distribution<int32_t> pos(-6 * kOne, 43 * kOne);
    std::uniform_int_distribution<int32_t> radius(kOne / 2, 9 * kOne);
    int mismatches = 0;
    for (int i = 0; i < 3000; ++i) {
        SampleRequest fast = RequestFor(source.Layer());
        fast.x_radius = radius(rng);
        fast.y_radius = radius(rng);
        // Copied after the radii are set, so both requests describe the same box and differ only
        // in the layer.
        SampleRequest direct = fast;
        direct.source_layer = &bare;
        const int32_t x = pos(rng);
        // The remainder keeps the sign, so y runs from -6 to just under 29, again six pixels
        // beyond the 23 rows. Draws above 29 fold back to the top: 40 becomes 11.
        const int32_t y = pos(rng) % (29 * kOne);
        Pixel a{};
        Pixel b{};
        ASSERT_EQ(Area(fast, x, y, &a), 0);
        ASSERT_EQ(Area(direct, x, y, &b), 0);
        // In float the two ways add in a different order and may round differently, hence a
        // tolerance. Integer results must be equal, and their differences are counted so that a
        // break gives one total instead of thousands of messages.
        if constexpr (std::is_same_v<Pixel, ZR_PixelFloat>) {
            EXPECT_NEAR(a.alpha, b.alpha, 1e-5f);
            EXPECT_NEAR(a.red, b.red, 1e-5f);
            EXPECT_NEAR(a.blue, b.blue, 1e-5f);
        } else {
            mismatches +=
                a.alpha != b.alpha || a.red != b.red || a.green != b.green || a.blue != b.blue;
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(AreaSampleTest, SummedAreaTableEqualsTheDirectAverageAtEveryDepth) {
    ExpectTableMatchesDirectSum<ZR_Pixel8>(PixelDepth::k8);
    ExpectTableMatchesDirectSum<ZR_Pixel16>(PixelDepth::k16);
    ExpectTableMatchesDirectSum<ZR_PixelFloat>(PixelDepth::kFloat);
}

TEST(AreaSampleTest, HugeFinitePixelsStayWithinTheBoxesThatCoverThem) {
    // A flat 0.5 plate with two fireflies, one of them near the largest float. Boxes that miss
    // them average 0.5 exactly; boxes that cover them give the direct average.
    Image plate(64, 48, PixelDepth::kFloat);
    for (int32_t y = 0; y < plate.Height(); ++y) {
        for (int32_t x = 0; x < plate.Width(); ++x) {
            plate.Row<ZR_PixelFloat>(y)[x] = {0.5f, 0.5f, 0.5f, 0.5f};
        }
    }
    // A plain running sum in double would lose the plate here: near 1e20 neighbouring doubles are
    // 16384 apart, so adding 0.5 changes nothing. Boxes further right and down, taken as
    // differences of such sums, would then come out wrong although they do not cover this pixel.
    plate.Row<ZR_PixelFloat>(10)[12] = {1e20f, 1e20f, 1e20f, 1e20f};
    // The channels differ on purpose: red and blue are huge with opposite signs, alpha is ordinary
    // and green equals the plate.
    plate.Row<ZR_PixelFloat>(30)[40] = {1.0f, -3e38f, 0.5f, 3e38f};
    const SamplingSource source(plate);
    ZR_LayerDef bare = *source.Layer();
    bare.host_data = nullptr;
    int64_t wrong = 0;
    for (int32_t y = 0; y < plate.Height(); ++y) {
        for (int32_t x = 0; x < plate.Width(); ++x) {
            // The height is 1.5 times the width, so the boxes are 1 x 1.5 and 4.5 x 6.75 pixels,
            // with partly covered rows in both.
            for (const double radius : {0.5, 2.25}) {
                SampleRequest request = RequestFor(source.Layer(), radius, radius * 1.5);
                SampleRequest direct_request = request;
                direct_request.source_layer = &bare;
                ZR_PixelFloat got{};
                ZR_PixelFloat direct{};
                ASSERT_EQ(Area(request, x * kOne, y * kOne, &got), 0);
                ASSERT_EQ(Area(direct_request, x * kOne, y * kOne, &direct), 0);
                const float g[] = {got.alpha, got.red, got.green, got.blue};
                const float d[] = {direct.alpha, direct.red, direct.green, direct.blue};
                for (int c = 0; c < 4; ++c) {
                    // Written as a negated <= so that a NaN, which fails every comparison, counts
                    // as wrong. The tolerance is 1e-6 up to magnitude 1 and relative above it: a
                    // direct average of 1e20 allows 1e14.
                    if (!(std::fabs(g[c] - d[c]) <= 1e-6f * std::max(1.0f, std::fabs(d[c])))) {
                        // Only the first five differences are printed. The total is checked after
                        // the loops.
                        if (++wrong <= 5) {
                            ADD_FAILURE()
                                << "box at " << x << ", " << y << " radius " << radius
                                << " channel " << c << ": " << g[c] << ", direct " << d[c];
                        }
                    }
                }
            }
        }
    }
    EXPECT_EQ(wrong, 0);
}

TEST(AreaSampleTest, AveragesTheBoxWithPartialCoverage) {
    // Columns alternate 0 and 200 (8-bit).
    Image stripes(6, 3, PixelDepth::k8);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 6; ++x) {
            const uint8_t v = x % 2 ? 200 : 0;
            stripes.Row<ZR_Pixel8>(y)[x] = {v, v, v, v};
        }
    }
    const SamplingSource source(stripes);
    auto sample = [&](double x, double y, double rx, double ry) {
        const SampleRequest request = RequestFor(source.Layer(), rx, ry);
        ZR_Pixel8 out{};
        EXPECT_EQ(Tables().utils.AreaSample8(nullptr, Fixed(x), Fixed(y), &request, &out), 0);
        return out.alpha;
    };
    // Pixel i covers i - 0.5 to i + 0.5, so radius 0.5 around a centre is that pixel alone.
    EXPECT_EQ(sample(1.0, 1.0, 0.5, 0.5), 200);  // exactly pixel 1
    EXPECT_EQ(sample(2.0, 1.0, 0.5, 0.5), 0);
    EXPECT_EQ(sample(2.0, 1.0, 1.0, 0.5), 100);   // half of 1, all of 2, half of 3
    EXPECT_EQ(sample(1.0, 1.0, 0.75, 0.5), 133);  // 200 * 1 / 1.5 = 133.3
    // The box spans 1.5 to 3.5, exactly columns 2 and 3, so it averages 0 and 200.
    EXPECT_EQ(sample(2.5, 1.0, 1.0, 1.0), 100);
    // Beyond the layer the box averages transparent black in.
    EXPECT_EQ(sample(5.0, 1.0, 1.0, 0.5), 100);  // half of 4, all of 5, half outside
    // The box spans rows 1 to 3 but the layer ends at 2.5, so 1.5 of 2 rows count: 200 * 0.75 =
    // 150.
    EXPECT_EQ(sample(5.0, 2.0, 0.5, 1.0), 150);  // a quarter of the box below the layer
    EXPECT_EQ(sample(-3.0, 1.0, 1.0, 1.0), 0);
    // A box without extent is a point.
    EXPECT_EQ(sample(1.5, 1.0, 0.0, 0.0), 100);
}

TEST(AreaSampleTest, FullScaleBoxesRoundWithoutWrapping) {
    Image white(64, 64, PixelDepth::k16);
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) white.Row<ZR_Pixel16>(y)[x] = {65535, 65535, 65535, 65535};
    }
    const SamplingSource source(white);
    // Even the largest box, 62 x 62 around (32.1, 31.9), stays inside the layer, so its average
    // must be full white. The odd radii give edges with partial coverage, whose weights must still
    // add up to the whole box.
    for (double r : {0.5, 1.3, 7.77, 31.0}) {
        const SampleRequest request = RequestFor(source.Layer(), r, r);
        ZR_Pixel16 out{};
        ASSERT_EQ(Tables().utils.AreaSample16(nullptr, Fixed(32.1), Fixed(31.9), &request, &out),
                  0);
        EXPECT_EQ(out.alpha, 65535) << r;
    }
}

TEST(AreaSampleTest, TableIsBuiltOnceWhileManyThreadsSample) {
    const Image image = Noise<ZR_Pixel8>(300, 200, PixelDepth::k8, 3);
    std::vector<ZR_Pixel8> serial(4000);
    std::vector<ZR_Pixel8> parallel(4000);
    auto sample = [&](const SamplingSource& source, int i, ZR_Pixel8* out) {
        // Radii and position follow from i alone, so the serial and the threaded run ask for the
        // same boxes. The products below are int: at i = 3999 the larger is 418811271, and about
        // 20500 samples would be the limit before it overflows.
        SampleRequest request = RequestFor(source.Layer(), 1.0 + i % 7, 2.0 + i % 5);
        ASSERT_EQ(Tables().utils.AreaSample8(nullptr, (i * 7919) % (300 * kOne),
                                             (i * 104729) % (200 * kOne), &request, out),
                  0);
    };
    {
        const SamplingSource source(image);
        // One thread and a source of its own give the reference results.
        for (int i = 0; i < 4000; ++i) sample(source, i, &serial[i]);
    }
    // No sample has been taken from this source yet, so the threads meet its first use together.
    const SamplingSource fresh(image);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Thread t takes samples t, t + 8, t + 16 and so on, so no two threads write the same
        // element and the results need no lock. t is captured by value because the loop goes on
        // changing it.
        threads.emplace_back([&, t] {
            for (int i = t; i < 4000; i += 8) sample(fresh, i, &parallel[i]);
        });
    }
    // All threads must finish before the results are read, and before the locals they hold by
    // reference go away.
    for (std::thread& thread : threads) thread.join();
    for (int i = 0; i < 4000; ++i) {
        ASSERT_EQ(std::memcmp(&serial[i], &parallel[i], sizeof(ZR_Pixel8)), 0) << i;
    }
}

}  // namespace
}  // namespace lentora::host
