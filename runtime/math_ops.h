// SPDX-License-Identifier: Apache-2.0
// The host's two-argument arc tangent and cosine: accurate scalar implementations with a short
// dependency chain. The reverse mappings call square root, arc tangent and cosine in a row for
// every pixel, so their latency, not their throughput, sets the speed of a render.
#pragma once

namespace lentora::host::detail {

/// atan2(y, x) with the C library's semantics, within 1 ulp of the exact result (measured: at
/// most 0.91 ulp). Arguments that are zero, infinite, NaN, subnormal, of a magnitude beyond
/// 2^+-500, or whose quotient lies beyond 2^+-60 are handed to std::atan2.
double Atan2(double y, double x);

/// cos(x) with the C library's semantics, within 1 ulp of the exact result (measured: at most
/// 0.77 ulp). |x| of 2^20 * pi / 2 and more, infinities and NaN are handed to std::cos.
double Cos(double x);

}  // namespace lentora::host::detail
