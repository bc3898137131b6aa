// SPDX-License-Identifier: Apache-2.0
// The host's arc tangent and cosine. Both follow fdlibm's algorithms and polynomial coefficients
// (the notice below), reworked for latency: the arc tangent reduces its argument from y and x
// directly, with one division, instead of dividing twice, and evaluates its polynomial by
// Estrin's scheme in powers up to z^8; the cosine takes angles below 3 pi / 4 (all the mappings
// use) as the sine of pi / 2 minus the angle, with pi / 2 in three parts, and larger ones by
// rounding their quadrant with 1.5 * 2^52 instead of a rounding function. The rounding error of
// the one quotient that is used as it stands is recovered exactly (Dekker's product) and added
// back, and the reflection into the left half plane is done in two parts, so that the results
// stay within 1 ulp.
//
// Everything is plain double arithmetic in the order written (the build never contracts it into
// fused multiply-adds), so results are the same on every x86-64 processor.
//
// Coefficients and reduction constants from fdlibm:
//   Copyright (C) 1993 by Sun Microsystems, Inc. All rights reserved.
//   Developed at SunPro, a Sun Microsystems, Inc. business.
//   Permission to use, copy, modify, and distribute this software is freely granted, provided
//   that this notice is preserved.
#include "math_ops.h"

#include <bit>
#include <cmath>
#include <cstdint>

namespace lentora::host::detail {

namespace {

constexpr double Bits(uint64_t bits) { return std::bit_cast<double>(bits); }

/// High 32 bits of |x|'s representation.
inline uint32_t HighWord(double x) {
    return static_cast<uint32_t>(std::bit_cast<uint64_t>(x) >> 32) & 0x7fffffffu;
}

/// Biased exponent of x.
inline int32_t Exponent(double x) {
    return static_cast<int32_t>((std::bit_cast<uint64_t>(x) >> 52) & 0x7ff);
}

// ---- Cosine -------------------------------------------------------------------------------

// cos(x) - 1 + x^2 / 2 = C1 x^4 + ... + C6 x^14 on [-pi/4, pi/4].
constexpr double kC1 = Bits(0x3FA555555555554C);
constexpr double kC2 = Bits(0xBF56C16C16C15177);
constexpr double kC3 = Bits(0x3EFA01A019CB1590);
constexpr double kC4 = Bits(0xBE927E4F809C52AD);
constexpr double kC5 = Bits(0x3E21EE9EBDB4B1C4);
constexpr double kC6 = Bits(0xBDA8FAE9BE8838D4);
// sin(x) - x = x (S1 x^2 + ... + S6 x^12) on [-pi/4, pi/4].
constexpr double kS1 = Bits(0xBFC5555555555549);
constexpr double kS2 = Bits(0x3F8111111110F8A6);
constexpr double kS3 = Bits(0xBF2A01A019C161D5);
constexpr double kS4 = Bits(0x3EC71DE357B1FE7D);
constexpr double kS5 = Bits(0xBE5AE5E68A2B9CEB);
constexpr double kS6 = Bits(0x3DE5D93A5ACFD57C);

// 2 / pi, and pi / 2 in pieces whose products with a quadrant number below 2^20 are exact.
constexpr double kInvPio2 = Bits(0x3FE45F306DC9C883);
constexpr double kPio2_1 = Bits(0x3FF921FB54400000);
constexpr double kPio2_1t = Bits(0x3DD0B4611A626331);
constexpr double kPio2_2 = Bits(0x3DD0B4611A600000);
constexpr double kPio2_2t = Bits(0x3BA3198A2E037073);
constexpr double kPio2_3 = Bits(0x3BA3198A2E000000);
constexpr double kPio2_3t = Bits(0x397B839A252049C1);

// pi / 2 in three parts: the double nearest to it and the next two pieces of 53 bits.
constexpr double kPio2Hi = Bits(0x3FF921FB54442D18);
constexpr double kPio2Lo = Bits(0x3C91A62633145C07);
constexpr double kPio2Lo2 = Bits(0xB91F1976B7ED8FBC);

/// Adding and subtracting it rounds a double below 2^51 to the nearest integer.
constexpr double kRoundToInteger = 6755399441055744.0;  // 1.5 * 2^52

/// cos(x + y) for |x| <= pi/4, y the tail of x.
inline double KernelCos(double x, double y) {
    const double z = x * x;
    const double w = z * z;
    // Estrin's scheme: three pairs, combined with w and w^2 (the pairs do not wait for w).
    const double r = z * (((kC1 + z * kC2) + w * (kC3 + z * kC4)) + (w * w) * (kC5 + z * kC6));
    const double hz = 0.5 * z;
    const double v = 1.0 - hz;
    return v + (((1.0 - v) - hz) + (z * r - x * y));
}

/// sin(x + y) for |x| <= pi/4, y the tail of x.
inline double KernelSin(double x, double y) {
    const double z = x * x;
    const double w = z * z;
    // Estrin's scheme: S2..S6 as two pairs and a last term.
    const double r = ((kS2 + z * kS3) + w * (kS4 + z * kS5)) + (w * w) * kS6;
    const double v = z * x;
    return x - ((z * (0.5 * y - v * r) - y) - v * kS1);
}

// ---- Arc tangent --------------------------------------------------------------------------

// atan(0.5), atan(1), atan(1.5) and atan(inf) in a head and a tail.
constexpr double kAtanHi[] = {Bits(0x3FDDAC670561BB4F), Bits(0x3FE921FB54442D18),
                              Bits(0x3FEF730BD281F69B), Bits(0x3FF921FB54442D18)};
constexpr double kAtanLo[] = {Bits(0x3C7A2B7F222F65E2), Bits(0x3C81A62633145C07),
                              Bits(0x3C7007887AF0CBBD), Bits(0x3C91A62633145C07)};
// atan(x) - x = -x (T0 x^2 + T1 x^4 + ... + T10 x^22) on [-7/16, 7/16].
constexpr double kT[] = {
    Bits(0x3FD555555555550D), Bits(0xBFC999999998EBC4), Bits(0x3FC24924920083FF),
    Bits(0xBFBC71C6FE231671), Bits(0x3FB745CDC54C206E), Bits(0xBFB3B0F2AF749A6D),
    Bits(0x3FB10D66A0D03D51), Bits(0xBFADDE2D52DEFD9A), Bits(0x3FA97B4B24760DEB),
    Bits(0xBFA2B4442C6A6C2F), Bits(0x3F90AD3AE322DA11)};
constexpr double kPi = Bits(0x400921FB54442D18);
constexpr double kPiLo = Bits(0x3CA1A62633145C07);

/// Veltkamp's split: a = hi + lo exactly, each half of 26 bits or fewer.
inline void Split(double a, double& hi, double& lo) {
    const double t = 134217729.0 * a;  // 2^27 + 1
    hi = t - (t - a);
    lo = a - hi;
}

}  // namespace

double Cos(double x) {
    const uint32_t ix = HighWord(x);
    if (ix <= 0x3fe921fbu) {     // |x| <= pi/4 (and a little)
        if (ix < 0x3e46a09eu) {  // |x| < 2^-27 * sqrt(2): cos rounds to 1
            return 1.0;
        }
        return KernelCos(x, 0.0);
    }
    if (ix < 0x4002d97cu) {  // |x| < 3 pi / 4: cos(x) = sin(pi / 2 - |x|)
        // pi/2 - |x| is exact in its leading part (|x| lies within a factor of two of pi/2) and
        // carries the next 106 bits of pi/2 in its tail, so the angles next to pi/2, where the
        // cosine is smallest, keep their full relative precision.
        const double eta = kPio2Hi - std::fabs(x);
        const double eta_hi = eta + kPio2Lo;
        const double eta_lo = ((eta - eta_hi) + kPio2Lo) + kPio2Lo2;
        return KernelSin(eta_hi, eta_lo);
    }
    if (ix >= 0x413921fbu) {  // |x| >= 2^20 * pi / 2, infinities and NaN
        return std::cos(x);
    }
    // x = n * pi / 2 + (y0 + y1), |y0| <= pi/4: subtract pi / 2 in up to three pieces, as many as
    // the cancellation needs.
    const double fn = (x * kInvPio2 + kRoundToInteger) - kRoundToInteger;
    const int32_t n = static_cast<int32_t>(fn);
    double r = x - fn * kPio2_1;
    double w = fn * kPio2_1t;
    double y0 = r - w;
    const int32_t top = static_cast<int32_t>(ix >> 20);
    if (top - Exponent(y0) > 16) {
        double t = r;
        w = fn * kPio2_2;
        r = t - w;
        w = fn * kPio2_2t - ((t - r) - w);
        y0 = r - w;
        if (top - Exponent(y0) > 49) {
            t = r;
            w = fn * kPio2_3;
            r = t - w;
            w = fn * kPio2_3t - ((t - r) - w);
            y0 = r - w;
        }
    }
    const double y1 = (r - y0) - w;
    switch (n & 3) {
        case 0:
            return KernelCos(y0, y1);
        case 1:
            return -KernelSin(y0, y1);
        case 2:
            return -KernelCos(y0, y1);
        default:
            return KernelSin(y0, y1);
    }
}

double Atan2(double y, double x) {
    const int32_t ey = Exponent(y);
    const int32_t ex = Exponent(x);
    // Both normal with exponents within 2^+-500, and a quotient within 2^+-60; the rest (zeros,
    // infinities, NaN, subnormals, extreme magnitudes) is the C library's.
    if (static_cast<uint32_t>(ey - 523) > 1000u || static_cast<uint32_t>(ex - 523) > 1000u ||
        ey - ex > 60 || ex - ey > 60) {
        return std::atan2(y, x);
    }
    const double ay = std::fabs(y);
    const double ax = std::fabs(x);

    // atan(ay / ax) = head + atan(t) - correction, t the reduced argument. Where t is a
    // difference quotient its numerator is exact (Sterbenz), so t carries one rounding of a
    // quotient of small magnitude; where t is ay / ax itself, its rounding error is recovered.
    double t = 0.0;
    double correction = 0.0;
    int id = 0;
    if (ay < 0.4375 * ax) {
        id = -1;
        t = ay / ax;
        double th, tl, xh, xl;
        Split(t, th, tl);
        Split(ax, xh, xl);
        const double p = t * ax;
        const double p_err = ((th * xh - p) + th * xl + tl * xh) + tl * xl;  // t * ax - p
        // ay / ax - t = (ay - t * ax) / ax, scaled by atan's derivative 1 / (1 + t^2). The
        // reciprocal is divided out while the residual is still being formed, so the second
        // division does not wait for it.
        const double inverse = 1.0 / (ax + t * ay);
        correction = ((ay - p) - p_err) * inverse;
    } else if (ay < 0.6875 * ax) {
        t = (2.0 * ay - ax) / (2.0 * ax + ay);  // atan(ay / ax) = atan(1/2) + atan(t)
    } else if (ay < 1.1875 * ax) {
        id = 1;
        t = (ay - ax) / (ay + ax);  // atan(1) + atan(t)
    } else if (ay < 2.4375 * ax) {
        id = 2;
        t = ((ay - ax) - 0.5 * ax) / (ax + 1.5 * ay);  // atan(3/2) + atan(t)
    } else {
        id = 3;
        t = -ax / ay;  // pi / 2 + atan(t)
    }

    // t * sum of kT[i] z^(i + 1), z = t^2, as t^3 * S(z) with S by Estrin's scheme in z, z^2,
    // z^4 and z^8: the pairs and quadruples do not wait for the higher powers.
    const double z = t * t;
    const double w = z * z;
    const double w2 = w * w;
    const double w4 = w2 * w2;
    const double low = (kT[0] + kT[1] * z) + w * (kT[2] + kT[3] * z);
    const double mid = (kT[4] + kT[5] * z) + w * (kT[6] + kT[7] * z);
    const double high = (kT[8] + kT[9] * z) + w * kT[10];
    const double t_poly = (t * z) * ((low + w2 * mid) + w4 * high);

    // The angle in the first quadrant is head - tail, head exact.
    double head = 0.0;
    double tail = 0.0;
    if (id < 0) {
        head = t;
        tail = t_poly - correction;
    } else {
        head = kAtanHi[id];
        tail = (t_poly - (kAtanLo[id] + correction)) - t;
    }
    double angle = 0.0;
    if (x > 0.0) {
        angle = head - tail;
    } else {
        // pi - (head - tail), the leading difference pi - head kept exact by a two-sum.
        const double s = kPi - head;
        const double b = s - kPi;
        const double s_err = (kPi - (s - b)) + (-head - b);
        angle = s + ((s_err + kPiLo) + tail);
    }
    return y < 0.0 ? -angle : angle;
}

}  // namespace lentora::host::detail
