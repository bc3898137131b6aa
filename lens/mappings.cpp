// The radial mappings. Each per-pixel mapping carries an output pixel through the lens model to a
// 16.16 source position and decides between no sample, a point sample and an area sample; the
// point mappings do the forward geometry in double for the expanded bounds. They run once per
// output pixel: no allocation, no virtual calls, and only the host math that the result needs.
#include "lens/mappings.h"

#include <cmath>
#include <cstdint>

#include "render/sampler.h"

namespace lentora {
namespace {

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

}  // namespace

int32_t ToFixed(double pixels) {
    const double fixed = pixels * kFixedScale;
    // Every value in (-2^31 - 1, 2^31) truncates into range; anything else, NaN included, is far
    // outside the layer and gets the one position the conversion reserves for that.
    if (fixed > -2147483649.0 && fixed < 2147483648.0) {
        return static_cast<int32_t>(fixed);
    }
    return INT32_MIN;
}

MapResult MapForward(const Sampler& sampler, int32_t& x, int32_t& y, SampleRequest& footprint) {
    const LensModel& model = sampler.model;
    const double x0 = x;
    const double y0 = y;
    const Offset o = OffsetFrom(model, x0, y0);
    if (!(o.r2 < model.focal_sq)) {
        return MapResult::Outside;
    }
    const ZR_UtilityTable& utils = *sampler.request->utils;
    const double k = model.focal / utils.Sqrt(model.focal_sq - o.r2) - 1.0;
    x = ToFixed(k * o.dx + x0);
    y = ToFixed(k * o.dy + y0);
    if (sampler.request->quality != ZR_QUALITY_HIGH || !(k > 0.0)) {
        return MapResult::PointSample;
    }
    const double angular = kTwoPi / (utils.Sqrt(o.r2) + kRadiusBias);
    WriteFootprint(k * angular, o, footprint);
    return MapResult::AreaSample;
}

MapResult MapReverse(const Sampler& sampler, int32_t& x, int32_t& y, SampleRequest&) {
    const LensModel& model = sampler.model;
    const double px = LessOrigin(x, model.origin_x);
    const double py = LessOrigin(y, model.origin_y);
    const Offset o = OffsetFrom(model, px, py);
    const ZR_UtilityTable& utils = *sampler.request->utils;
    const double r = utils.Sqrt(o.r2);
    const double k = utils.Cos(utils.Atan2(r + kRadiusBias, model.focal)) - 1.0;
    x = ToFixed(k * o.dx + px);
    y = ToFixed(k * o.dy + py);
    return MapResult::PointSample;
}

MapResult MapForwardOptimal(const Sampler& sampler, int32_t& x, int32_t& y,
                            SampleRequest& footprint) {
    const LensModel& model = sampler.model;
    const Offset o = ScaledOffsetFrom(model, x, y);
    if (!(o.r2 < model.focal_sq)) {
        return MapResult::Outside;
    }
    const ZR_UtilityTable& utils = *sampler.request->utils;
    const double inv = 1.0 / (utils.Sqrt(o.r2) + kRadiusBias);
    const double m = utils.Sqrt((model.focal_sq * o.r2) / (model.focal_sq - o.r2)) * inv;
    x = ToFixed(m * o.dx + model.center_x);
    y = ToFixed(m * o.dy + model.center_y);
    if (sampler.request->quality != ZR_QUALITY_HIGH) {
        return MapResult::PointSample;
    }
    const double g = (m - 1.0) * model.scale;
    if (!(g > 0.0)) {
        return MapResult::PointSample;
    }
    WriteFootprint(g * (inv * kTwoPi), o, footprint);
    return MapResult::AreaSample;
}

MapResult MapReverseOptimal(const Sampler& sampler, int32_t& x, int32_t& y, SampleRequest&) {
    const LensModel& model = sampler.model;
    const Offset o =
        ScaledOffsetFrom(model, LessOrigin(x, model.origin_x), LessOrigin(y, model.origin_y));
    const ZR_UtilityTable& utils = *sampler.request->utils;
    const double r = utils.Sqrt(o.r2);
    const double q = utils.Cos(utils.Atan2(r + kRadiusBias, model.focal));
    x = ToFixed(q * o.dx + model.center_x);
    y = ToFixed(q * o.dy + model.center_y);
    return MapResult::PointSample;
}

bool MapPointForward(const Sampler& sampler, double x, double y, double& out_x, double& out_y) {
    const LensModel& model = sampler.model;
    const Offset o = OffsetFrom(model, x, y);
    if (!(o.r2 < model.focal_sq)) {
        return false;
    }
    const double k = model.focal / sampler.request->utils->Sqrt(model.focal_sq - o.r2) - 1.0;
    out_x = k * o.dx + x;
    out_y = k * o.dy + y;
    return true;
}

bool MapPointForwardOptimal(const Sampler& sampler, double x, double y, double& out_x,
                            double& out_y) {
    const LensModel& model = sampler.model;
    const Offset o = ScaledOffsetFrom(model, x, y);
    if (!(o.r2 < model.focal_sq)) {
        return false;
    }
    const ZR_UtilityTable& utils = *sampler.request->utils;
    const double inv = 1.0 / (utils.Sqrt(o.r2) + kRadiusBias);
    const double m = utils.Sqrt((model.focal_sq * o.r2) / (model.focal_sq - o.r2)) * inv;
    out_x = m * o.dx + model.center_x;
    out_y = m * o.dy + model.center_y;
    return true;
}

}  // namespace lentora
