// SPDX-License-Identifier: Apache-2.0
// The radial mappings as pure functions of the lens model and the host math. Each per-pixel
// mapping carries an output pixel through the lens model to a 16.16 source position and decides
// between no sample, a point sample and an area sample; the point mappings do the forward geometry
// in double for the expanded bounds. They run once per output pixel: no allocation, no virtual
// calls, and only the host math that the result needs. They are defined here, inline, so that the
// adapters over the Sampler (lens/mappings.h) compile to the same code as one function would.
#pragma once

#include <cmath>
#include <cstdint>

#include "host/host_api.h"
#include "lens/lens_math.h"
#include "lens/lens_model.h"

namespace lentora {

/// What a per-pixel mapping asks of the kernel.
enum class MapResult : int16_t { Outside = 0, PointSample = 1, AreaSample = 2 };

/// A source coordinate in pixels as 16.16 fixed point, truncated toward zero; a value outside the
/// signed 32-bit range, or NaN, becomes INT32_MIN.
inline int32_t ToFixed(double pixels) {
    const double fixed = pixels * 65536.0;
    // Every value in (-2^31 - 1, 2^31) truncates into range; anything else, NaN included, is far
    // outside the layer and gets the one position the conversion reserves for that.
    if (fixed > -2147483649.0 && fixed < 2147483648.0) {
        return static_cast<int32_t>(fixed);
    }
    return INT32_MIN;
}

namespace mapping_detail {

constexpr double kTwoPi = 6.283185307179586;
/// Added to a radius before it divides or enters the arc tangent, so the centre stays finite.
constexpr double kRadiusBias = 0.00001;
constexpr double kFixedScale = 65536.0;
constexpr double kMinRadius = 0.5;
constexpr double kMaxRadius = 60.0;

/// Offset of a position from the lens centre, and its squared radius with the pixel aspect
/// applied to the horizontal offset.
struct Offset {
    double dx;
    double dy;
    double r2;
};

inline Offset OffsetFrom(const LensModel& model, double x, double y) {
    Offset o{x - model.center_x, y - model.center_y, 0.0};
    const double ax = o.dx * model.pixel_aspect;
    o.r2 = o.dy * o.dy + ax * ax;
    return o;
}

inline Offset ScaledOffsetFrom(const LensModel& model, double x, double y) {
    Offset o{(x - model.center_x) * model.scale, (y - model.center_y) * model.scale, 0.0};
    const double ax = o.dx * model.pixel_aspect;
    o.r2 = o.dy * o.dy + ax * ax;
    return o;
}

/// A footprint radius in pixels held within [0.5, 60]; NaN (from a degenerate model) takes the
/// lower bound so that the 16.16 conversion is always defined.
inline double ClampRadius(double radius) {
    if (!(radius > kMinRadius)) {
        return kMinRadius;
    }
    return radius > kMaxRadius ? kMaxRadius : radius;
}

/// Writes the area footprint for the displacement factor times the angular width.
inline void WriteFootprint(double factor, const Offset& o, SampleRequest& footprint) {
    const double rx = ClampRadius(std::fabs(factor * o.dx));
    const double ry = ClampRadius(std::fabs(factor * o.dy));
    const int32_t x_radius = static_cast<int32_t>(rx * kFixedScale);
    const int32_t y_radius = static_cast<int32_t>(ry * kFixedScale);
    // The product of two radii of up to 60 pixels overflows 32 bits; it is exact in double.
    const double product = static_cast<double>(x_radius) * static_cast<double>(y_radius);
    footprint.x_radius = x_radius;
    footprint.y_radius = y_radius;
    footprint.area = 4 * static_cast<int32_t>(product * (1.0 / kFixedScale));
}

/// The output position fed to a reverse mapping: the pixel moved by the output origin. The
/// difference is taken in 64 bits, so no origin a host sends can overflow it.
inline double LessOrigin(int32_t v, int32_t origin) {
    return static_cast<double>(static_cast<int64_t>(v) - static_cast<int64_t>(origin));
}

}  // namespace mapping_detail

/// Per-pixel mappings over the model and the math: x, y in (output pixel position), out (16.16
/// source position); the footprint fields of `footprint` are written only for AreaSample, which
/// only the forward mappings at high quality ask for.
inline MapResult MapForwardCore(const LensModel& model, const LensMath& math, bool high_quality,
                                int32_t& x, int32_t& y, SampleRequest& footprint) {
    const double x0 = x;
    const double y0 = y;
    const mapping_detail::Offset o = mapping_detail::OffsetFrom(model, x0, y0);
    if (!(o.r2 < model.focal_sq)) {
        return MapResult::Outside;
    }
    const double k = model.focal / math.sqrt(model.focal_sq - o.r2) - 1.0;
    x = ToFixed(k * o.dx + x0);
    y = ToFixed(k * o.dy + y0);
    if (!high_quality || !(k > 0.0)) {
        return MapResult::PointSample;
    }
    const double angular = mapping_detail::kTwoPi / (math.sqrt(o.r2) + mapping_detail::kRadiusBias);
    mapping_detail::WriteFootprint(k * angular, o, footprint);
    return MapResult::AreaSample;
}

inline MapResult MapReverseCore(const LensModel& model, const LensMath& math, int32_t& x,
                                int32_t& y, SampleRequest&) {
    const double px = mapping_detail::LessOrigin(x, model.origin_x);
    const double py = mapping_detail::LessOrigin(y, model.origin_y);
    const mapping_detail::Offset o = mapping_detail::OffsetFrom(model, px, py);
    const double r = math.sqrt(o.r2);
    const double k = math.cos(math.atan2(r + mapping_detail::kRadiusBias, model.focal)) - 1.0;
    x = ToFixed(k * o.dx + px);
    y = ToFixed(k * o.dy + py);
    return MapResult::PointSample;
}

inline MapResult MapForwardOptimalCore(const LensModel& model, const LensMath& math,
                                       bool high_quality, int32_t& x, int32_t& y,
                                       SampleRequest& footprint) {
    const mapping_detail::Offset o = mapping_detail::ScaledOffsetFrom(model, x, y);
    if (!(o.r2 < model.focal_sq)) {
        return MapResult::Outside;
    }
    const double inv = 1.0 / (math.sqrt(o.r2) + mapping_detail::kRadiusBias);
    const double m = math.sqrt((model.focal_sq * o.r2) / (model.focal_sq - o.r2)) * inv;
    x = ToFixed(m * o.dx + model.center_x);
    y = ToFixed(m * o.dy + model.center_y);
    if (!high_quality) {
        return MapResult::PointSample;
    }
    const double g = (m - 1.0) * model.scale;
    if (!(g > 0.0)) {
        return MapResult::PointSample;
    }
    mapping_detail::WriteFootprint(g * (inv * mapping_detail::kTwoPi), o, footprint);
    return MapResult::AreaSample;
}

inline MapResult MapReverseOptimalCore(const LensModel& model, const LensMath& math, int32_t& x,
                                       int32_t& y, SampleRequest&) {
    const mapping_detail::Offset o =
        mapping_detail::ScaledOffsetFrom(model, mapping_detail::LessOrigin(x, model.origin_x),
                                         mapping_detail::LessOrigin(y, model.origin_y));
    const double r = math.sqrt(o.r2);
    const double q = math.cos(math.atan2(r + mapping_detail::kRadiusBias, model.focal));
    x = ToFixed(q * o.dx + model.center_x);
    y = ToFixed(q * o.dy + model.center_y);
    return MapResult::PointSample;
}

/// Point mappings: false (outputs untouched) when the point lies outside the lens.
inline bool MapPointForwardCore(const LensModel& model, const LensMath& math, double x, double y,
                                double& out_x, double& out_y) {
    const mapping_detail::Offset o = mapping_detail::OffsetFrom(model, x, y);
    if (!(o.r2 < model.focal_sq)) {
        return false;
    }
    const double k = model.focal / math.sqrt(model.focal_sq - o.r2) - 1.0;
    out_x = k * o.dx + x;
    out_y = k * o.dy + y;
    return true;
}

inline bool MapPointForwardOptimalCore(const LensModel& model, const LensMath& math, double x,
                                       double y, double& out_x, double& out_y) {
    const mapping_detail::Offset o = mapping_detail::ScaledOffsetFrom(model, x, y);
    if (!(o.r2 < model.focal_sq)) {
        return false;
    }
    const double inv = 1.0 / (math.sqrt(o.r2) + mapping_detail::kRadiusBias);
    const double m = math.sqrt((model.focal_sq * o.r2) / (model.focal_sq - o.r2)) * inv;
    out_x = m * o.dx + model.center_x;
    out_y = m * o.dy + model.center_y;
    return true;
}

}  // namespace lentora
