// The host's math operations: every result within 1 ulp of the correctly rounded one (taken from
// the x87 long double functions, 11 more bits), over the arguments the lens mappings use and far
// beyond them, and the C library's results for special arguments.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <random>

#include "lentora_host/host_tables.h"

namespace lentora::host {
namespace {

const ZR_UtilityTable& Utils() {
    static const HostTables tables = StandardHostTables();
    return tables.utils;
}

/// Distance of got from the double nearest to reference, in units in the last place of the
/// latter.
double UlpsFromRounded(double got, long double reference) {
    const double rounded = static_cast<double>(reference);
    if (got == rounded) return 0.0;
    const double ulp = std::nextafter(std::fabs(rounded), INFINITY) - std::fabs(rounded);
    return std::fabs(got - rounded) / ulp;
}

/// Arguments drawn per range: a lower and upper bound of |value| and whether signs vary.
struct Range {
    double low;
    double high;
    bool signs;
};

TEST(HostMathTest, Atan2IsWithinOneUlpOfTheRoundedResult) {
    // Quotients y / x: the mappings' (radius over focal length, 0 to about 10^6), the bounds
    // between the reduction intervals, and wide magnitudes in all four quadrants.
    const Range quotients[] = {{0.0, 0.44, false}, {0.43, 0.45, true}, {0.68, 0.70, true},
                               {1.18, 1.20, true}, {2.0, 2.44, true},  {2.43, 2.45, true},
                               {2.4, 1e3, true},   {1e3, 1e20, true},  {1e-20, 1e-3, true},
                               {0.0, 1e6, false}};
    std::mt19937_64 rng(20240611);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (const Range& range : quotients) {
        double worst = 0.0;
        double worst_y = 0.0;
        double worst_x = 0.0;
        for (int i = 0; i < 200000; ++i) {
            const double q = range.low + (range.high - range.low) * unit(rng);
            double x = std::ldexp(0.5 + unit(rng), static_cast<int>(unit(rng) * 400) - 200);
            double y = q * x;
            if (range.signs && (i & 1)) x = -x;
            if (range.signs && (i & 2)) y = -y;
            const double ulps = UlpsFromRounded(Utils().Atan2(y, x), atan2l(y, x));
            if (ulps > worst) {
                worst = ulps;
                worst_y = y;
                worst_x = x;
            }
        }
        EXPECT_LE(worst, 1.0) << "quotients " << range.low << " to " << range.high
                              << ", worst at atan2(" << worst_y << ", " << worst_x << ")";
    }
}

TEST(HostMathTest, CosIsWithinOneUlpOfTheRoundedResult) {
    // The mappings' angles (0 to pi/2), every quadrant, tiny angles, and large arguments that
    // need the long reductions.
    const Range angles[] = {{0.0, 1.5708, false}, {0.0, 7.0, true}, {1e-12, 1e-6, true},
                            {1e3, 1e6, true},     {1e6, 1e9, true}, {1e9, 1e300, true}};
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (const Range& range : angles) {
        double worst = 0.0;
        double worst_x = 0.0;
        for (int i = 0; i < 200000; ++i) {
            const double t = unit(rng);
            // Log-uniform over wide ranges, uniform over narrow ones.
            double x = range.high / range.low > 1e3
                           ? range.low * std::pow(range.high / range.low, t)
                           : range.low + (range.high - range.low) * t;
            if (range.signs && (i & 1)) x = -x;
            const double ulps = UlpsFromRounded(Utils().Cos(x), cosl(x));
            if (ulps > worst) {
                worst = ulps;
                worst_x = x;
            }
        }
        EXPECT_LE(worst, 1.0) << "angles " << range.low << " to " << range.high << ", worst at cos("
                              << worst_x << ")";
    }
}

TEST(HostMathTest, SpecialArgumentsGiveTheCLibrarysResults) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Zeros, infinities, NaN and subnormals, against each other and against ordinary values.
    const double specials[] = {0.0, -0.0, inf, -inf, nan, 1e-310, -1e-310};
    const double ordinary[] = {1.0,      -1.0,   DBL_MIN, -DBL_MIN, DBL_MAX,
                               -DBL_MAX, 1e-200, 1e200,   -2.5};
    auto same = [](double a, double b) {
        return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
    };
    for (const double s : specials) {
        for (const double t : specials) {
            EXPECT_TRUE(same(Utils().Atan2(s, t), std::atan2(s, t))) << s << ", " << t;
        }
        for (const double v : ordinary) {
            EXPECT_TRUE(same(Utils().Atan2(s, v), std::atan2(s, v))) << s << ", " << v;
            EXPECT_TRUE(same(Utils().Atan2(v, s), std::atan2(v, s))) << v << ", " << s;
        }
        EXPECT_TRUE(same(Utils().Cos(s), std::cos(s))) << "cos(" << s << ")";
        EXPECT_TRUE(same(Utils().Sqrt(s), std::sqrt(s))) << "sqrt(" << s << ")";
    }
}

}  // namespace
}  // namespace lentora::host
