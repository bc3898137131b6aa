// SPDX-License-Identifier: Apache-2.0
// Invariants of the lens geometry over many random models, extreme ones included: layers near
// the 32-bit limit, centres far outside the layer, fields of view a step below 180 or tiny,
// degenerate ratios. Run under the address and undefined-behaviour sanitizers as well.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>

#include "geometry/bounds.h"
#include "lens/mappings.h"
#include "tests/support/lens_test_host.h"

namespace lentora::test {
namespace {

constexpr int kModels = 20000;

/// A random model description, biased toward the edges of what a host can send.
struct RandomModel {
    int32_t width;
    int32_t height;
    ZR_Ratio downsample_x;
    ZR_Ratio downsample_y;
    ZR_Ratio pixel_aspect;
    LensSettings settings;
    int32_t origin_x;
    int32_t origin_y;
    int32_t resize;
    bool sane;  ///< square-ish ratios, finite positive focal: the round trip is checked
};

class Generator {
public:
    explicit Generator(uint32_t seed) : rng_(seed) {}

    RandomModel Next() {
        RandomModel m{};
        m.sane = true;
        m.width = Size();
        m.height = Size();
        m.downsample_x = Downsample(m.sane);
        m.downsample_y = Downsample(m.sane);
        m.pixel_aspect = Aspect(m.sane);
        m.settings.fov_degrees = Fov(m.sane);
        m.settings.reverse = Coin();
        m.settings.optimal = Coin();
        m.settings.orientation = Pick({1, 2, 3, 1, 2, 3, 0, 4, -7});
        m.settings.center_x = Centre(m.width);
        m.settings.center_y = Centre(m.height);
        m.origin_x = Origin();
        m.origin_y = Origin();
        m.resize = Pick({1, 2, 3, 4, 2, 3, 4, 0, 9});
        return m;
    }

    int32_t Int(int32_t lo, int32_t hi) {
        return std::uniform_int_distribution<int32_t>(lo, hi)(rng_);
    }
    double Real(double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(rng_);
    }
    bool Coin() { return Int(0, 1) == 1; }

    template <typename T>
    T Pick(std::initializer_list<T> values) {
        return values.begin()[Int(0, static_cast<int32_t>(values.size()) - 1)];
    }

private:
    int32_t Size() {
        switch (Int(0, 9)) {
            case 0:
                return Pick<int32_t>({0, 1, 2, INT32_MAX, INT32_MAX - 3, 1 << 30, 40000, 29999});
            case 1:
                return Int(INT32_MAX / 2, INT32_MAX);
            default:
                return Int(1, 8192);
        }
    }

    ZR_Ratio Downsample(bool& sane) {
        switch (Int(0, 9)) {
            case 0:
                sane = false;
                return Pick<ZR_Ratio>({{0, 1}, {1, 0}, {0, 0}, {-1, 2}, {INT32_MAX, 1}});
            case 1:
                return Pick<ZR_Ratio>({{1, 2}, {1, 3}, {2, 3}, {1, 4}});
            default:
                return ZR_Ratio{1, 1};
        }
    }

    ZR_Ratio Aspect(bool& sane) {
        switch (Int(0, 9)) {
            case 0:
                sane = false;
                return Pick<ZR_Ratio>(
                    {{0, 1}, {1, 0}, {INT32_MAX, 1}, {1, UINT32_MAX}, {-2, 1}, {INT32_MIN, 3}});
            case 1:
            case 2:
                return Pick<ZR_Ratio>({{2, 1}, {10, 11}, {4, 3}, {1, 2}});
            default:
                return ZR_Ratio{1, 1};
        }
    }

    double Fov(bool& sane) {
        switch (Int(0, 9)) {
            case 0: {
                const double fov = Pick<double>({179.99998474121094, std::nextafter(180.0, 0.0),
                                                 1.0 / 65536.0, 1e-9, 1e-300, 0.0, 180.0, -1.0});
                // Near 180 the lens is a speck; near 0 its focal length reaches 1e300.
                sane = sane && fov > 1e-6 && fov < 179.0;
                return fov;
            }
            default:
                return Real(0.5, 170.0);
        }
    }

    float Centre(int32_t size) {
        switch (Int(0, 9)) {
            case 0:
                return Pick<float>({-1e9f, 1e9f, -3e38f, 3e38f, 0.0f, -100000.0f});
            default:
                return static_cast<float>(Real(-0.25, 1.25) * static_cast<double>(size));
        }
    }

    int32_t Origin() {
        switch (Int(0, 9)) {
            case 0:
                return Pick<int32_t>({INT32_MIN, INT32_MAX, -1, 1 << 30});
            default:
                return Int(-4000, 4000);
        }
    }

    std::mt19937 rng_;
};

void ApplyTo(const RandomModel& m, LensTestHost& host) {
    host.request.width = m.width;
    host.request.height = m.height;
    host.request.downsample_x = m.downsample_x;
    host.request.downsample_y = m.downsample_y;
    host.request.pixel_aspect = m.pixel_aspect;
    host.layer.width = m.width;
    host.layer.height = m.height;
}

/// Checks a footprint that a mapping asked an area sample for.
void CheckFootprint(const SampleRequest& f) {
    ASSERT_GE(f.x_radius, 32768);
    ASSERT_LE(f.x_radius, 3932160);
    ASSERT_GE(f.y_radius, 32768);
    ASSERT_LE(f.y_radius, 3932160);
    ASSERT_GE(f.area, 65536);
    ASSERT_LE(f.area, 943718400);
}

TEST(LensProperties, RandomModels) {
    Generator gen(20240917u);
    int round_trips = 0;
    int contained = 0;
    for (int i = 0; i < kModels; ++i) {
        const RandomModel m = gen.Next();
        SCOPED_TRACE(::testing::Message()
                     << "model " << i << ": " << m.width << "x" << m.height << " fov "
                     << m.settings.fov_degrees << " orientation " << m.settings.orientation
                     << " centre " << m.settings.center_x << "," << m.settings.center_y
                     << " aspect " << m.pixel_aspect.num << "/" << m.pixel_aspect.den);
        LensTestHost host;
        ApplyTo(m, host);
        host.request.quality = gen.Coin() ? ZR_QUALITY_HIGH : ZR_QUALITY_DRAFT;
        BuiltLens lens(host, m.settings);
        ASSERT_EQ(lens.result, 0);
        const double fov = m.settings.fov_degrees;
        if (!(fov > 0.0 && fov < 180.0)) {
            continue;
        }
        lens.sampler.model.origin_x = m.origin_x;
        lens.sampler.model.origin_y = m.origin_y;

        // Bounds: never wider or higher than 30000; covering the input whenever as large as it.
        const PixelRect r =
            ComputeExpandedBounds(lens.sampler, m.width, m.height, m.settings.optimal, m.resize);
        const int64_t span_x = int64_t{r.right} - r.left;
        const int64_t span_y = int64_t{r.bottom} - r.top;
        ASSERT_GE(span_x, 0);
        ASSERT_GE(span_y, 0);
        ASSERT_LE(span_x, 30000);
        ASSERT_LE(span_y, 30000);
        if (span_x >= m.width && span_y >= m.height) {
            ASSERT_LE(r.left, 0);
            ASSERT_LE(r.top, 0);
            ASSERT_GE(r.right, m.width);
            ASSERT_GE(r.bottom, m.height);
            ++contained;
        }

        // Every per-pixel mapping at random pixels: a defined result, a valid footprint.
        for (int p = 0; p < 8; ++p) {
            const int32_t px = gen.Coin() ? gen.Int(INT32_MIN, INT32_MAX) : gen.Int(-100, 9000);
            const int32_t py = gen.Coin() ? gen.Int(INT32_MIN, INT32_MAX) : gen.Int(-100, 9000);
            for (auto map : {MapForward, MapReverse, MapForwardOptimal, MapReverseOptimal}) {
                int32_t x = px;
                int32_t y = py;
                SampleRequest footprint{};
                const MapResult result = map(lens.sampler, x, y, footprint);
                ASSERT_TRUE(result == MapResult::Outside || result == MapResult::PointSample ||
                            result == MapResult::AreaSample);
                if (result == MapResult::AreaSample) {
                    CheckFootprint(footprint);
                }
            }
        }

        // Forward, then reverse (optimal off), of a pixel inside the lens returns to it, within
        // the rounding of the forward source to a whole output pixel.
        const LensModel& model = lens.sampler.model;
        if (!m.sane || !(model.focal > 1.0) || !(model.focal < 1e7) ||
            std::fabs(model.center_x) > 1e6 || std::fabs(model.center_y) > 1e6) {
            continue;
        }
        const double a = model.pixel_aspect;
        const double angle = gen.Real(0.0, 6.283185307179586);
        const double radius = gen.Real(0.0, 0.97) * model.focal;
        const double ux = std::cos(angle) * radius;
        const double uy = std::sin(angle) * radius;
        const auto x0 = static_cast<int32_t>(std::lround(model.center_x + ux / a));
        const auto y0 = static_cast<int32_t>(std::lround(model.center_y + uy));
        int32_t sx = x0;
        int32_t sy = y0;
        SampleRequest footprint{};
        // Positions from 32768 pixels on have no 16.16 form, so the way back cannot show them.
        if (std::abs(x0) >= 32000 || std::abs(y0) >= 32000 ||
            MapForward(lens.sampler, sx, sy, footprint) == MapResult::Outside || sx == INT32_MIN ||
            sy == INT32_MIN) {
            continue;
        }
        // The forward source, as a whole pixel of the output of removed distortion.
        const int64_t out_x = std::llround(sx / 65536.0) + model.origin_x;
        const int64_t out_y = std::llround(sy / 65536.0) + model.origin_y;
        if (out_x < INT32_MIN || out_x > INT32_MAX || out_y < INT32_MIN || out_y > INT32_MAX) {
            continue;
        }
        int32_t bx = static_cast<int32_t>(out_x);
        int32_t by = static_cast<int32_t>(out_y);
        ASSERT_EQ(MapReverse(lens.sampler, bx, by, footprint), MapResult::PointSample);
        // The rounding moves the output by at most half a pixel per axis; the reverse mapping
        // contracts distances in the aspect-corrected metric.
        const double ex = (bx / 65536.0 - x0) * a;
        const double ey = by / 65536.0 - y0;
        const double allowed = std::sqrt(0.25 * a * a + 0.25) + 1e-3;
        ASSERT_LE(std::sqrt(ex * ex + ey * ey), allowed)
            << "pixel " << x0 << "," << y0 << " source " << sx / 65536.0 << "," << sy / 65536.0;
        ++round_trips;
    }
    RecordProperty("round_trips", round_trips);
    RecordProperty("contained", contained);
    EXPECT_GT(round_trips, kModels / 4);
    EXPECT_GT(contained, kModels / 4);
}

}  // namespace
}  // namespace lentora::test
