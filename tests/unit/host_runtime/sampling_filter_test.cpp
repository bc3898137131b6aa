// SPDX-License-Identifier: Apache-2.0
// Point samples under the cubic, lanczos3 and Mitchell filters: the weights against their
// formulas, samples against a direct double sum of those formulas (transparent black outside,
// rounded and clamped at 8 and 16 bits, unclamped in float), constants and ramps reproduced,
// pixel centres exact for the interpolating filters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "lentora_host/host_tables.h"
#include "lentora_host/image.h"
#include "lentora_host/sampling.h"

namespace lentora::host {
namespace {

constexpr int32_t kOne = 65536;
constexpr Filter kAllFilters[] = {Filter::kBilinear, Filter::kCubic, Filter::kLanczos3,
                                  Filter::kMitchell};
constexpr Filter kSharpFilters[] = {Filter::kCubic, Filter::kLanczos3, Filter::kMitchell};

const HostTables& Tables() {
    static const HostTables tables = StandardHostTables();
    return tables;
}

/// The kernels as textbooks write them, at distance x.
double Formula(Filter filter, double x) {
    const double a = std::fabs(x);
    switch (filter) {
        case Filter::kBilinear:
            return a < 1.0 ? 1.0 - a : 0.0;
        case Filter::kCubic:  // Keys, a = -1/2
            if (a < 1.0) return 1.5 * a * a * a - 2.5 * a * a + 1.0;
            if (a < 2.0) return -0.5 * a * a * a + 2.5 * a * a - 4.0 * a + 2.0;
            return 0.0;
        case Filter::kMitchell:  // B = C = 1/3
            if (a < 1.0) return (7.0 * a * a * a - 12.0 * a * a + 16.0 / 3.0) / 6.0;
            if (a < 2.0)
                return (-7.0 / 3.0 * a * a * a + 12.0 * a * a - 20.0 * a + 32.0 / 3.0) / 6.0;
            return 0.0;
        case Filter::kLanczos3: {
            if (a == 0.0) return 1.0;
            if (a >= 3.0) return 0.0;
            const double pi_x = M_PI * a;
            return 3.0 * std::sin(pi_x) * std::sin(pi_x / 3.0) / (pi_x * pi_x);
        }
    }
    return 0.0;
}

/// The normalised formula weights of the taps for a sample at fraction t past a pixel centre.
std::vector<double> FormulaWeights(Filter filter, double t) {
    const int taps = FilterTaps(filter);
    std::vector<double> w(static_cast<size_t>(taps));
    double sum = 0.0;
    for (int i = 0; i < taps; ++i)
        sum += w[static_cast<size_t>(i)] = Formula(filter, t + taps / 2 - 1 - i);
    for (double& v : w) v /= sum;
    return w;
}

TEST(FilterWeightsTest, AreTheNormalisedKernelFormulas) {
    EXPECT_EQ(FilterTaps(Filter::kBilinear), 2);
    EXPECT_EQ(FilterTaps(Filter::kCubic), 4);
    EXPECT_EQ(FilterTaps(Filter::kMitchell), 4);
    EXPECT_EQ(FilterTaps(Filter::kLanczos3), 6);
    std::mt19937 rng(23);
    std::vector<uint32_t> fractions = {0,     1,     2,     255,   16384, 21845,
                                       32768, 43691, 49152, 65534, 65535};
    for (int i = 0; i < 200; ++i) fractions.push_back(rng() % kOne);
    for (const Filter filter : kAllFilters) {
        for (const uint32_t fraction : fractions) {
            double got[kMaxFilterTaps];
            FilterWeights(filter, fraction, got);
            const std::vector<double> want = FormulaWeights(filter, fraction / 65536.0);
            double sum = 0.0;
            for (int i = 0; i < FilterTaps(filter); ++i) {
                EXPECT_NEAR(got[i], want[static_cast<size_t>(i)], 1e-13)
                    << FilterName(filter) << " fraction " << fraction << " tap " << i;
                sum += got[i];
            }
            EXPECT_NEAR(sum, 1.0, 1e-14) << FilterName(filter) << " fraction " << fraction;
            for (int i = FilterTaps(filter); i < kMaxFilterTaps; ++i) EXPECT_EQ(got[i], 0.0);
        }
    }
    // On a pixel centre the interpolating filters take that pixel alone, exactly.
    for (const Filter filter : {Filter::kCubic, Filter::kLanczos3}) {
        double w[kMaxFilterTaps];
        FilterWeights(filter, 0, w);
        for (int i = 0; i < FilterTaps(filter); ++i)
            EXPECT_EQ(w[i], i == FilterTaps(filter) / 2 - 1 ? 1.0 : 0.0);
    }
}

SampleRequest RequestFor(const ZR_LayerDef* layer) {
    SampleRequest request{};
    request.source_layer = layer;
    return request;
}

template <typename Pixel>
ZR_Err PointOp(const SampleRequest& r, int32_t x, int32_t y, Pixel* out) {
    if constexpr (std::is_same_v<Pixel, ZR_Pixel8>) {
        return Tables().utils.PointSample8(nullptr, x, y, &r, out);
    } else if constexpr (std::is_same_v<Pixel, ZR_Pixel16>) {
        return Tables().utils.PointSample16(nullptr, x, y, &r, out);
    } else {
        return Tables().sampling_float.PointSampleFloat(nullptr, x, y, &r, out);
    }
}

template <typename Pixel>
Pixel Sample(const SamplingSource& source, int64_t x, int64_t y) {
    const SampleRequest request = RequestFor(source.Layer());
    Pixel out{};
    EXPECT_EQ(PointOp(request, static_cast<int32_t>(x), static_cast<int32_t>(y), &out), 0);
    return out;
}

template <typename Pixel>
void Channels(const Pixel& p, double (&c)[4]) {
    c[0] = p.alpha;
    c[1] = p.red;
    c[2] = p.green;
    c[3] = p.blue;
}

/// The unrounded sample as the formulas define it: every tap's pixel (transparent black outside
/// the layer) times the product of the axes' normalised weights.
template <typename Pixel>
void DirectSum(const Image& image, Filter filter, int64_t x, int64_t y, double (&sum)[4]) {
    const int taps = FilterTaps(filter);
    const std::vector<double> wx =
        FormulaWeights(filter, static_cast<double>(x & 0xFFFF) / 65536.0);
    const std::vector<double> wy =
        FormulaWeights(filter, static_cast<double>(y & 0xFFFF) / 65536.0);
    const int64_t x0 = (x >> 16) - taps / 2 + 1;
    const int64_t y0 = (y >> 16) - taps / 2 + 1;
    std::fill(std::begin(sum), std::end(sum), 0.0);
    for (int j = 0; j < taps; ++j) {
        for (int i = 0; i < taps; ++i) {
            const int64_t col = x0 + i;
            const int64_t row = y0 + j;
            if (col < 0 || row < 0 || col >= image.Width() || row >= image.Height()) continue;
            double c[4];
            Channels(image.Row<Pixel>(static_cast<int32_t>(row))[col], c);
            for (int k = 0; k < 4; ++k)
                sum[k] += wx[static_cast<size_t>(i)] * wy[static_cast<size_t>(j)] * c[k];
        }
    }
}

/// Random pixels with many steps from 0 to the maximum (the worst case for ringing), sampled
/// inside, across the border and outside: integer samples are the direct sum rounded and
/// clamped (within one code for sums that lie on a rounding boundary), float samples the sum.
template <typename Pixel>
void ExpectDirectSum(PixelDepth depth, double max_value) {
    std::mt19937 rng(2323);
    Image image(11, 7, depth);
    for (int32_t y = 0; y < image.Height(); ++y) {
        for (int32_t x = 0; x < image.Width(); ++x) {
            double c[4];
            for (double& v : c)
                v = rng() % 3 == 0 ? 0.0
                    : rng() % 3 == 0
                        ? max_value
                        : std::floor(static_cast<double>(rng() % 1000) / 999.0 * max_value);
            using C = decltype(Pixel{}.alpha);
            image.Row<Pixel>(y)[x] = Pixel{static_cast<C>(c[0]), static_cast<C>(c[1]),
                                           static_cast<C>(c[2]), static_cast<C>(c[3])};
        }
    }
    for (const Filter filter : kSharpFilters) {
        const SamplingSource source(image, 0, 0, filter);
        bool above = false;
        bool below = false;
        for (int n = 0; n < 20000; ++n) {
            int64_t x = static_cast<int64_t>(rng() % (17 * kOne)) - 3 * kOne;
            int64_t y = static_cast<int64_t>(rng() % (13 * kOne)) - 3 * kOne;
            if (n % 4 == 0) x &= ~int64_t{0xFFFF};
            if (n % 6 == 0) y &= ~int64_t{0xFFFF};
            const Pixel out = Sample<Pixel>(source, x, y);
            double got[4];
            Channels(out, got);
            double sum[4];
            DirectSum<Pixel>(image, filter, x, y, sum);
            for (int c = 0; c < 4; ++c) {
                if constexpr (std::is_same_v<Pixel, ZR_PixelFloat>) {
                    ASSERT_NEAR(got[c], sum[c], 1e-4 * max_value) << FilterName(filter);
                } else {
                    above = above || sum[c] > max_value + 0.5;
                    below = below || sum[c] < -0.5;
                    const double want = std::clamp(std::floor(sum[c] + 0.5), 0.0, max_value);
                    ASSERT_LE(std::fabs(got[c] - want),
                              std::fabs(sum[c] - std::round(sum[c])) > 0.4999 ? 1.0 : 0.0)
                        << FilterName(filter) << " at " << static_cast<double>(x) / 65536.0 << ","
                        << static_cast<double>(y) / 65536.0 << " channel " << c << ": " << got[c]
                        << ", sum " << sum[c];
                }
            }
        }
        // The case must ring past both ends, else it shows nothing of the clamp (Mitchell's
        // negative lobes are small, but these steps still take it past them).
        if constexpr (!std::is_same_v<Pixel, ZR_PixelFloat>) {
            EXPECT_TRUE(above) << FilterName(filter);
            EXPECT_TRUE(below) << FilterName(filter);
        }
    }
}

TEST(FilteredSampleTest, IsTheDirectSumRoundedAndClampedAtEveryDepth) {
    ExpectDirectSum<ZR_Pixel8>(PixelDepth::k8, 255.0);
    ExpectDirectSum<ZR_Pixel16>(PixelDepth::k16, 65535.0);
    ExpectDirectSum<ZR_PixelFloat>(PixelDepth::kFloat, 1.0);
}

/// Positions whose taps all lie inside a w x h layer under every filter, integer and fractional.
std::vector<std::pair<int64_t, int64_t>> InnerPositions(int32_t w, int32_t h, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::pair<int64_t, int64_t>> positions;
    for (int n = 0; n < 2000; ++n) {
        int64_t x = 2 * kOne + static_cast<int64_t>(rng() % ((w - 5) * kOne));
        int64_t y = 2 * kOne + static_cast<int64_t>(rng() % ((h - 5) * kOne));
        if (n % 3 == 0) x &= ~int64_t{0xFFFF};
        if (n % 5 == 0) y &= ~int64_t{0xFFFF};
        if (n % 7 == 0) x |= 0xFFFF;
        positions.emplace_back(x, y);
    }
    return positions;
}

template <typename Pixel>
void ExpectConstantAndRamp(PixelDepth depth, double max_value) {
    using C = decltype(Pixel{}.alpha);
    const int32_t w = 16;
    const int32_t h = 12;
    // Alpha and red constant, green a ramp along x and blue one along y, both from 0 to the
    // maximum (premultiplied: alpha at the maximum).
    Image image(w, h, depth);
    const double constant =
        std::is_same_v<Pixel, ZR_PixelFloat> ? 0.37 : std::floor(0.37 * max_value);
    const double step_x =
        std::is_same_v<Pixel, ZR_PixelFloat> ? 1.0 / (w - 1) : std::floor(max_value / (w - 1));
    const double step_y =
        std::is_same_v<Pixel, ZR_PixelFloat> ? 1.0 / (h - 1) : std::floor(max_value / (h - 1));
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            image.Row<Pixel>(y)[x] = Pixel{static_cast<C>(max_value), static_cast<C>(constant),
                                           static_cast<C>(step_x * x), static_cast<C>(step_y * y)};
        }
    }
    const double tolerance = std::is_same_v<Pixel, ZR_PixelFloat> ? 1e-6 : 0.5 + 1e-9;
    for (const Filter filter : kAllFilters) {
        const SamplingSource source(image, 0, 0, filter);
        // Lanczos reproduces constants (its weights are normalised) but not ramps.
        const bool ramp = filter != Filter::kLanczos3;
        for (const auto& [x, y] : InnerPositions(w, h, 77)) {
            const Pixel out = Sample<Pixel>(source, x, y);
            ASSERT_NEAR(out.alpha, max_value, tolerance) << FilterName(filter);
            ASSERT_NEAR(out.red, constant, tolerance) << FilterName(filter);
            if (ramp) {
                ASSERT_NEAR(out.green, step_x * (static_cast<double>(x) / 65536.0), tolerance)
                    << FilterName(filter) << " at " << static_cast<double>(x) / 65536.0;
                ASSERT_NEAR(out.blue, step_y * (static_cast<double>(y) / 65536.0), tolerance)
                    << FilterName(filter) << " at " << static_cast<double>(y) / 65536.0;
            }
        }
    }
}

TEST(FilteredSampleTest, ConstantsStayConstantAndRampsStayRamps) {
    ExpectConstantAndRamp<ZR_Pixel8>(PixelDepth::k8, 255.0);
    ExpectConstantAndRamp<ZR_Pixel16>(PixelDepth::k16, 65535.0);
    ExpectConstantAndRamp<ZR_PixelFloat>(PixelDepth::kFloat, 1.0);
}

TEST(FilteredSampleTest, InterpolatingFiltersReturnPixelsOnTheirCentresAndKeepNanOut) {
    // Float noise with a NaN and an infinity: on a pixel centre cubic and lanczos3 give that pixel
    // bit for bit, and a non-finite neighbour does not reach it.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> unit(-1.0f, 2.0f);
    Image image(9, 8, PixelDepth::kFloat);
    for (int32_t y = 0; y < image.Height(); ++y) {
        for (int32_t x = 0; x < image.Width(); ++x) {
            image.Row<ZR_PixelFloat>(y)[x] = {unit(rng), unit(rng), unit(rng), unit(rng)};
        }
    }
    image.Row<ZR_PixelFloat>(3)[4].red = std::numeric_limits<float>::quiet_NaN();
    image.Row<ZR_PixelFloat>(5)[5].green = std::numeric_limits<float>::infinity();
    for (const Filter filter : {Filter::kCubic, Filter::kLanczos3}) {
        const SamplingSource source(image, 0, 0, filter);
        for (int32_t y = 0; y < image.Height(); ++y) {
            for (int32_t x = 0; x < image.Width(); ++x) {
                const ZR_PixelFloat out =
                    Sample<ZR_PixelFloat>(source, int64_t{x} * kOne, int64_t{y} * kOne);
                const ZR_PixelFloat& want = image.Row<ZR_PixelFloat>(y)[x];
                EXPECT_EQ(std::memcmp(&out, &want, sizeof out), 0)
                    << FilterName(filter) << " " << x << "," << y;
            }
        }
        // Between centres the NaN enters the samples that weigh it.
        const ZR_PixelFloat beside = Sample<ZR_PixelFloat>(source, 4 * kOne + kOne / 2, 3 * kOne);
        EXPECT_TRUE(std::isnan(beside.red)) << FilterName(filter);
    }
    // 8-bit, with the layer's origin: a centre is the pixel itself, and far outside is black.
    Image small(5, 5, PixelDepth::k8);
    for (int32_t y = 0; y < 5; ++y) {
        for (int32_t x = 0; x < 5; ++x) {
            const auto v = static_cast<uint8_t>(x * 50 + y);
            small.Row<ZR_Pixel8>(y)[x] = {v, v, v, v};
        }
    }
    const SamplingSource shifted(small, -2, 3, Filter::kLanczos3);
    EXPECT_EQ(Sample<ZR_Pixel8>(shifted, (4 - 2) * int64_t{kOne}, (1 + 3) * int64_t{kOne}).red,
              4 * 50 + 1);
    EXPECT_EQ(Sample<ZR_Pixel8>(shifted, -100 * int64_t{kOne}, 0).alpha, 0);
}

TEST(FilteredSampleTest, AreaSamplesStayBoxAveragesAndAZeroFootprintIsAFilteredPoint) {
    std::mt19937 rng(9);
    Image image(10, 10, PixelDepth::k16);
    for (int32_t y = 0; y < 10; ++y) {
        for (int32_t x = 0; x < 10; ++x) {
            const auto v = static_cast<uint16_t>(rng() % 65536);
            image.Row<ZR_Pixel16>(y)[x] = {65535, v, static_cast<uint16_t>(v / 2), 7};
        }
    }
    const SamplingSource bilinear(image);
    const SamplingSource cubic(image, 0, 0, Filter::kCubic);
    SampleRequest box = RequestFor(bilinear.Layer());
    box.x_radius = 3 * kOne / 2;
    box.y_radius = kOne;
    SampleRequest cubic_box = box;
    cubic_box.source_layer = cubic.Layer();
    const int32_t x = 4 * kOne + 1234;
    const int32_t y = 5 * kOne + 40000;
    ZR_Pixel16 a{};
    ZR_Pixel16 b{};
    ASSERT_EQ(Tables().utils.AreaSample16(nullptr, x, y, &box, &a), 0);
    ASSERT_EQ(Tables().utils.AreaSample16(nullptr, x, y, &cubic_box, &b), 0);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    cubic_box.x_radius = 0;
    ASSERT_EQ(Tables().utils.AreaSample16(nullptr, x, y, &cubic_box, &b), 0);
    const ZR_Pixel16 point = Sample<ZR_Pixel16>(cubic, x, y);
    EXPECT_EQ(std::memcmp(&point, &b, sizeof b), 0);
    const ZR_Pixel16 linear = Sample<ZR_Pixel16>(bilinear, x, y);
    EXPECT_NE(std::memcmp(&point, &linear, sizeof b), 0);
}

}  // namespace
}  // namespace lentora::host
