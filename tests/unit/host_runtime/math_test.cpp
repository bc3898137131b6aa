// SPDX-License-Identifier: Apache-2.0
// The host's math operations: every result within 1 ulp of the correctly rounded one (taken from
// the x87 long double functions, 11 more bits), over the arguments the lens mappings use and far
// beyond them, and the C library's results for special arguments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <thread>
#include <vector>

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

/// Distance of got from the exact result (the long double reference, 11 bits beyond double),
/// in units in the last place of the double nearest to it: fractional, unlike UlpsFromRounded.
double UlpsFromExact(double got, long double reference) {
    const double rounded = static_cast<double>(reference);
    const double ulp = std::nextafter(std::fabs(rounded), INFINITY) - std::fabs(rounded);
    return static_cast<double>(std::fabs(static_cast<long double>(got) - reference) / ulp);
}

/// Worst error found over a set of arguments, where, and how many results were not the
/// correctly rounded ones.
struct Worst {
    double ulps = 0.0;
    double y = 0.0;
    double x = 0.0;
    int64_t not_rounded = 0;

    void Add(double got, long double reference, double arg_y, double arg_x) {
        const double ulps_exact = UlpsFromExact(got, reference);
        if (got != static_cast<double>(reference)) ++not_rounded;
        if (ulps_exact > ulps) {
            ulps = ulps_exact;
            y = arg_y;
            x = arg_x;
        }
    }
};

/// The arguments of the reverse mappings, dense: atan2(y, x) for y, x > 0 with the quotient
/// y / x spread log-uniformly over [2^-40, 2^40] (a radius over a focal length at every field of
/// view the control accepts) and uniformly over [0, 4], and cos of angles spread uniformly over
/// [0, pi/2] and densely in the last 2^-20 below pi/2. Runs count points of each function on up
/// to 8 threads and returns the worst of each.
void MeasureMappingDomain(int64_t count, Worst& worst_atan2, Worst& worst_cos) {
    const int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
    std::vector<Worst> atan2_worst(threads);
    std::vector<Worst> cos_worst(threads);
    auto run = [&](int thread) {
        // SplitMix64: a fixed sequence per thread, cheap next to the references.
        uint64_t state = 0x9E3779B97F4A7C15ull * (thread + 1);
        auto next = [&state] {
            uint64_t z = (state += 0x9E3779B97F4A7C15ull);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            return z ^ (z >> 31);
        };
        auto unit = [&next] { return static_cast<double>(next() >> 11) * 0x1p-53; };
        const double pio2 = 1.5707963267948966;
        for (int64_t i = thread; i < count; i += threads) {
            const double q = (i & 1) != 0 ? std::exp2(80.0 * unit() - 40.0) : 4.0 * unit();
            const double x = std::ldexp(0.5 + 0.5 * unit(), static_cast<int>(next() % 60) - 30);
            const double y = q * x;
            atan2_worst[thread].Add(Utils().Atan2(y, x), atan2l(y, x), y, x);
            const double angle = (i & 3) == 3 ? pio2 - 0x1p-20 * unit() : pio2 * unit();
            cos_worst[thread].Add(Utils().Cos(angle), cosl(angle), angle, 0.0);
        }
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back(run, t);
    run(0);
    for (std::thread& thread : pool) thread.join();
    worst_atan2 = Worst{};
    worst_cos = Worst{};
    for (int t = 0; t < threads; ++t) {
        worst_atan2.not_rounded += atan2_worst[t].not_rounded;
        worst_cos.not_rounded += cos_worst[t].not_rounded;
        if (atan2_worst[t].ulps > worst_atan2.ulps) {
            atan2_worst[t].not_rounded = worst_atan2.not_rounded;
            worst_atan2 = atan2_worst[t];
        }
        if (cos_worst[t].ulps > worst_cos.ulps) {
            cos_worst[t].not_rounded = worst_cos.not_rounded;
            worst_cos = cos_worst[t];
        }
    }
}

TEST(HostMathTest, MappingDomainIsWithinOneUlpOverDenseArguments) {
    // 10^8 arguments per function take a few seconds on 8 threads; LENTORA_MATH_POINTS changes
    // the count.
    int64_t count = 100000000;
    if (const char* points = std::getenv("LENTORA_MATH_POINTS")) count = std::atoll(points);
    Worst atan2_worst;
    Worst cos_worst;
    MeasureMappingDomain(count, atan2_worst, cos_worst);
    std::printf(
        "%lld points each. atan2: worst %.4f ulp from the exact result at atan2(%a, %a), "
        "%lld not correctly rounded. cos: worst %.4f ulp at cos(%a), %lld not correctly "
        "rounded.\n",
        static_cast<long long>(count), atan2_worst.ulps, atan2_worst.y, atan2_worst.x,
        static_cast<long long>(atan2_worst.not_rounded), cos_worst.ulps, cos_worst.y,
        static_cast<long long>(cos_worst.not_rounded));
    EXPECT_LT(atan2_worst.ulps, 1.0);
    EXPECT_LT(cos_worst.ulps, 1.0);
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
