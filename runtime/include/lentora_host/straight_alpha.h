// SPDX-License-Identifier: Apache-2.0
// Conversion of one channel between straight (unassociated) and premultiplied colour, with the
// rounding every host of the runtime uses, so that the same straight pixels give the same bytes
// whichever host renders them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace lentora::host {

/// Colour times alpha, rounded to nearest at integer depths.
template <typename T>
T Premultiplied(T colour, T alpha) {
    if constexpr (std::is_floating_point_v<T>) {
        return colour * alpha;
    } else {
        constexpr uint32_t max = std::numeric_limits<T>::max();
        return static_cast<T>((static_cast<uint32_t>(colour) * alpha + max / 2) / max);
    }
}

/// Colour divided by alpha, rounded to nearest and clamped at integer depths; 0 where alpha is.
template <typename T>
T Unpremultiplied(T colour, T alpha) {
    if (alpha == T(0)) return T(0);
    if constexpr (std::is_floating_point_v<T>) {
        return colour / alpha;
    } else {
        constexpr uint32_t max = std::numeric_limits<T>::max();
        // Opaque colour is its own straight colour (the formula gives the same): most pixels of
        // most images take this way past the division.
        if (alpha == max) return colour;
        const uint32_t value = (static_cast<uint32_t>(colour) * max + alpha / 2u) / alpha;
        return static_cast<T>(std::min(value, max));
    }
}

}  // namespace lentora::host
