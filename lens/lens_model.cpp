// SPDX-License-Identifier: Apache-2.0
// The lens model: centre, focal length, optimal-pixels scale and pixel aspect, derived once per
// command from the settings and the host request. All transcendental math is the host's, handed in
// as a LensMath.
#include "lens/lens_model.h"

#include <limits>

#include "params/params.h"

namespace lentora {
namespace {

// Divisions by the host's tangent and cosine rely on IEEE arithmetic, which every supported
// compiler provides for double.
static_assert(std::numeric_limits<double>::is_iec559, "the lens arithmetic needs IEEE doubles");

constexpr double kRadiansPerDegree = 0.017453292519943295;

/// A host ratio as a number, num / den. A ratio with a zero numerator or denominator has no
/// meaning (and would divide by zero); it is taken as 1.
double RatioValue(const ZR_Ratio& ratio) {
    if (ratio.num == 0 || ratio.den == 0) {
        return 1.0;
    }
    return static_cast<double>(ratio.num) / static_cast<double>(ratio.den);
}

/// The pixel aspect as 1 / (den / num); the order of the two divisions fixes the last bit.
double PixelAspectValue(const ZR_Ratio& ratio) {
    if (ratio.num == 0 || ratio.den == 0) {
        return 1.0;
    }
    return 1.0 / (static_cast<double>(ratio.den) / static_cast<double>(ratio.num));
}

}  // namespace

bool ComputeLensModel(const HostRequest& request, const LensSettings& settings,
                      const LensMath& math, LensModel& model) {
    const double fov = settings.fov_degrees;
    if (!(fov > 0.0 && fov < 180.0)) {
        return false;
    }

    model.center_x = static_cast<double>(settings.center_x) - 0.5;
    model.center_y = static_cast<double>(settings.center_y) - 0.5;
    const double half_fov = fov * 0.5 * kRadiansPerDegree;
    model.pixel_aspect = PixelAspectValue(request.pixel_aspect);

    // The size of the layer as the host presents it at the current downsampling.
    const double width = RatioValue(request.downsample_x) * static_cast<double>(request.width);
    const double height = RatioValue(request.downsample_y) * static_cast<double>(request.height);
    const double half_diag = math.sqrt(height * height + width * width) * 0.5;

    double half_extent = 0.0;
    switch (settings.orientation) {
        case kVertical:
            half_extent = height * 0.5;
            break;
        case kDiagonal:
            half_extent = math.sqrt(height * height + width * width) * 0.5;
            break;
        case kHorizontal:
        default:
            // Any other value is taken as the control's default, so a model is always usable.
            half_extent = width * 0.5;
            break;
    }
    model.focal = half_extent / math.tan(half_fov);
    model.focal_sq = model.focal * model.focal;

    // The cosine of the angle at which the half diagonal is seen from the focal point.
    const double corner_cos = math.cos(math.atan2(half_diag, model.focal));
    model.scale = settings.reverse ? 1.0 / corner_cos : corner_cos * 0.5 + 0.5;
    return true;
}

}  // namespace lentora
