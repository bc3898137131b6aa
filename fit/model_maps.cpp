// SPDX-License-Identifier: Apache-2.0
// ST-maps of lens models, and the inverse of a model's map.
#include "fit/model_maps.h"

#include <algorithm>
#include <cmath>

#include "lentora_host/pixels.h"

namespace lentora::cli {
namespace {

constexpr int kMostSteps = 50;
constexpr double kTolerance = 1e-6;  ///< pixels
constexpr double kStep = 1e-3;       ///< pixels, for the numeric Jacobian

/// Coverage of a source along one axis of pixel centres 0 to last: whole inside, falling to 0
/// one pixel beyond (the bilinear sample's share of the frame).
double Cover(double p, double last) {
    if (p < 0.0) return std::max(0.0, 1.0 + p);
    if (p > last) return std::max(0.0, 1.0 - (p - last));
    return 1.0;
}

}  // namespace

std::optional<Point2> InverseOf(const std::function<Point2(Point2)>& map, Point2 target) {
    Point2 p = target;
    for (int i = 0; i < kMostSteps; ++i) {
        const Point2 f = map(p);
        const double ex = f.x - target.x;
        const double ey = f.y - target.y;
        if (!std::isfinite(ex) || !std::isfinite(ey)) return std::nullopt;
        if (std::hypot(ex, ey) < kTolerance) return p;
        const Point2 fx = map({p.x + kStep, p.y});
        const Point2 fy = map({p.x, p.y + kStep});
        const double a = (fx.x - f.x) / kStep, b = (fy.x - f.x) / kStep;
        const double c = (fx.y - f.y) / kStep, d = (fy.y - f.y) / kStep;
        const double det = a * d - b * c;
        if (!(std::fabs(det) > 1e-12)) return std::nullopt;
        p.x -= (d * ex - b * ey) / det;
        p.y -= (a * ey - c * ex) / det;
    }
    return std::nullopt;
}

host::Image StMapOf(Size frame, const std::function<std::optional<Point2>(Point2)>& source_of) {
    host::Image map(frame.width, frame.height, host::PixelDepth::kFloat);
    const double w = frame.width;
    const double h = frame.height;
    host::ForEachRow(frame.height, [&](int32_t y) {
        ZR_PixelFloat* row = map.Row<ZR_PixelFloat>(y);
        for (int32_t x = 0; x < frame.width; ++x) {
            const std::optional<Point2> s = source_of({x + 0.5, y + 0.5});
            // Pixel-centre coordinates of the source.
            const double sx = s ? s->x - 0.5 : -2.0;
            const double sy = s ? s->y - 0.5 : -2.0;
            const double c = Cover(sx, w - 1) * Cover(sy, h - 1);
            if (!(c > 0.0)) {
                row[x] = {0.0f, 0.0f, 0.0f, 0.0f};
                continue;
            }
            const double cx = std::clamp(sx, 0.0, w - 1);
            const double cy = std::clamp(sy, 0.0, h - 1);
            row[x] = {static_cast<float>(c), static_cast<float>((cx + 0.5) / w),
                      static_cast<float>(1.0 - (cy + 0.5) / h), 0.0f};
        }
    });
    return map;
}

}  // namespace lentora::cli
