// SPDX-License-Identifier: Apache-2.0
// The expanded rectangle of removed distortion: the input's corner probes mapped through the
// forward lens geometry, rounded out, limited by the resize choice and capped at 30000 pixels.
//
// The edges are worked in 64-bit integers: an input near the 32-bit width limit already puts its
// right edge (w + 3) past INT32_MAX, and the resize windows reach 1.5 w and 2.5 w. The final
// rectangle spans at most 30000 pixels and ends at or right of the input's far edge, so it always
// lies within [-30000, 30000] and fits the 32-bit PixelRect.
#include "geometry/bounds.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "lens/mapping_math.h"
#include "params/params.h"
#include "render/sampler.h"

namespace lentora {
namespace {

constexpr double kOutsidePosition = 30000.0;  ///< substitute distance of a probe outside the lens
constexpr int64_t kMaxSpan = 30000;
constexpr int64_t kCappedHalfSpan = 14999;
constexpr double kInt32Min = -2147483648.0;
constexpr double kInt32Max = 2147483647.0;

/// One axis of the rectangle while it is limited and placed.
struct Span {
    int64_t low;
    int64_t high;
};

/// A mapped probe coordinate held within the 32-bit range. A probe just inside the lens edge can
/// land arbitrarily far out (or at infinity); as far as the output is concerned it lies at the
/// end of the 32-bit range in its direction.
double IntoInt32Range(double v) { return std::clamp(v, kInt32Min, kInt32Max); }

/// Floor of a value within [INT32_MIN - 1, INT32_MAX + 3] as a 64-bit integer. For every value in
/// the 32-bit range this is IntFloor.
int64_t Floor64(double v) {
    const auto t = static_cast<int64_t>(v);
    return (v < 0.0 && v != static_cast<double>(t)) ? t - 1 : t;
}

/// Midpoint of an axis, divided toward zero (-3 gives -1, not -2).
int64_t Midpoint(const Span& s) { return (s.low + s.high) / 2; }

/// The resize choice's limit on one axis of input size n.
void LimitByResize(Span& s, int64_t n, int32_t resize) {
    int64_t factor = 0;
    double fixed_low = 0.0;
    double fixed_high = 0.0;
    const double size = static_cast<double>(n);
    if (resize == kResizeMax2x) {
        factor = 2;
        fixed_low = -size * 0.5;
        fixed_high = size * 1.5;
    } else if (resize == kResizeMax4x) {
        factor = 4;
        fixed_low = -size * 1.5;
        fixed_high = size * 2.5;
    } else {
        return;
    }
    if (s.high - s.low <= factor * n) {
        return;
    }
    if (fixed_low > static_cast<double>(s.low) && static_cast<double>(s.high) > fixed_high) {
        s.low = static_cast<int64_t>(fixed_low);
        s.high = static_cast<int64_t>(fixed_high);
    } else {
        // The centred window is 2 n wide under either choice.
        const int64_t mid = Midpoint(s);
        s.low = mid - n;
        s.high = mid + n;
    }
}

/// The cap of every mode: a span above 30000 becomes 29998 about its middle.
void Cap(Span& s) {
    if (s.high - s.low > kMaxSpan) {
        const int64_t mid = Midpoint(s);
        s.low = mid - kCappedHalfSpan;
        s.high = mid + kCappedHalfSpan;
    }
}

/// Moves an axis that ends short of the input's far edge n right to end there.
void Place(Span& s, int64_t n) {
    if (s.high < n) {
        s.low += n - s.high;
        s.high = n;
    }
}

}  // namespace

double IntFloor(double x) {
    // Outside the 32-bit range the truncation would be undefined; such values saturate, and NaN
    // gives 0.
    if (std::isnan(x)) {
        return 0.0;
    }
    if (x < kInt32Min) {
        return kInt32Min;
    }
    if (x >= 2147483648.0) {
        return kInt32Max;
    }
    const auto t = static_cast<int32_t>(x);
    if (x < 0.0 && x != static_cast<double>(t)) {
        return static_cast<double>(t) - 1.0;
    }
    return static_cast<double>(t);
}

PixelRect UnionRect(const PixelRect& first, const PixelRect& second) {
    if (first.Empty()) {
        return second;
    }
    if (second.Empty()) {
        return first;
    }
    return PixelRect{std::min(first.left, second.left), std::min(first.top, second.top),
                     std::max(first.right, second.right), std::max(first.bottom, second.bottom)};
}

PixelRect ComputeExpandedBounds(const LensModel& model, const LensMath& math, int32_t w, int32_t h,
                                bool optimal, int32_t resize) {
    // A negative size is no layer at all; it is worked as an empty one.
    const int64_t width = std::max<int32_t>(w, 0);
    const int64_t height = std::max<int32_t>(h, 0);
    const double fw = static_cast<double>(width);
    const double fh = static_cast<double>(height);

    // The four points one pixel outside the corners, and the direction each lies in.
    struct Probe {
        double x;
        double y;
        double sx;
        double sy;
    };
    const Probe probes[4] = {
        {-1.0, -1.0, -1.0, -1.0}, {fw, -1.0, 1.0, -1.0}, {-1.0, fh, -1.0, 1.0}, {fw, fh, 1.0, 1.0}};

    double min_x = 0.0;
    double max_x = 0.0;
    double min_y = 0.0;
    double max_y = 0.0;
    for (int i = 0; i < 4; ++i) {
        const Probe& p = probes[i];
        double mx = 0.0;
        double my = 0.0;
        const bool inside = optimal ? MapPointForwardOptimalCore(model, math, p.x, p.y, mx, my)
                                    : MapPointForwardCore(model, math, p.x, p.y, mx, my);
        // A probe outside the lens has no image; one that a degenerate model maps to NaN has
        // none either.
        if (!inside || std::isnan(mx) || std::isnan(my)) {
            mx = p.sx * kOutsidePosition;
            my = p.sy * kOutsidePosition;
        }
        mx = IntoInt32Range(mx);
        my = IntoInt32Range(my);
        min_x = i == 0 ? mx : std::min(min_x, mx);
        max_x = i == 0 ? mx : std::max(max_x, mx);
        min_y = i == 0 ? my : std::min(min_y, my);
        max_y = i == 0 ? my : std::max(max_y, my);
    }

    // Rounded out: at least one pixel to spare on the left and top, three on the right and bottom.
    Span x{Floor64(std::min(0.0, min_x) - 1.0), Floor64(std::max(fw, max_x) + 3.0)};
    Span y{Floor64(std::min(0.0, min_y) - 1.0), Floor64(std::max(fh, max_y) + 3.0)};

    LimitByResize(x, width, resize);
    LimitByResize(y, height, resize);
    Cap(x);
    Cap(y);
    Place(x, width);
    Place(y, height);

    // Reported from column and row 0 when it starts right of or below them, its size kept.
    const int64_t left = std::min<int64_t>(x.low, 0);
    const int64_t top = std::min<int64_t>(y.low, 0);
    return PixelRect{static_cast<int32_t>(left), static_cast<int32_t>(top),
                     static_cast<int32_t>(left + (x.high - x.low)),
                     static_cast<int32_t>(top + (y.high - y.low))};
}

PixelRect ComputeExpandedBounds(const Sampler& sampler, int32_t w, int32_t h, bool optimal,
                                int32_t resize) {
    // A Sampler whose model was not built has no request; its zeroed model puts every probe
    // outside the lens, so the math is never reached.
    const HostRequest* request = sampler.request;
    const LensMath math =
        request != nullptr && request->utils != nullptr ? LensMathOf(*request->utils) : LensMath{};
    return ComputeExpandedBounds(sampler.model, math, w, h, optimal, resize);
}

}  // namespace lentora
