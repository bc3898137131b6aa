// SPDX-License-Identifier: Apache-2.0
// The lens model: the geometry of the distortion for one command, derived from the settings and the
// host request. It is the leading part of the Sampler (render/sampler.h); the arithmetic that
// derives it is a pure function of the request, the settings and the host math.
#pragma once

#include <cstdint>

#include "host/host_api.h"
#include "lens/lens_math.h"

namespace lentora {

struct LensSettings;
class Sampler;

/// Geometry read by the radial mappings for every pixel.
struct LensModel {
    double center_x = 0.0;      ///< lens centre, pixel-index units (view centre x - 0.5)
    double center_y = 0.0;      ///< lens centre, pixel-index units (view centre y - 0.5)
    double focal = 0.0;         ///< focal length in pixels
    double focal_sq = 0.0;      ///< focal * focal
    double scale = 0.0;         ///< optimal-pixels offset scale
    double pixel_aspect = 0.0;  ///< pixel width over height
    int32_t origin_x = 0;       ///< where the input's pixel 0 lies in the output, set for rendering
    int32_t origin_y = 0;
};

/// Derives the model from the request (size, downsampling, pixel aspect) and the settings with
/// the math. Returns false, writing nothing, when the field of view is not strictly between 0 and
/// 180. An orientation other than 1, 2 or 3 is taken as horizontal, the control's default.
bool ComputeLensModel(const HostRequest& request, const LensSettings& settings,
                      const LensMath& math, LensModel& model);

/// Fills the model and the host fields of sampler from the request, the settings and the source
/// layer. Writes nothing and succeeds when the field of view is not strictly between 0 and 180.
/// ComputeLensModel with the host's math; defined with the Sampler, in render/.
ZR_Err BuildLensModel(const HostRequest& request, const LensSettings& settings,
                      const ZR_LayerDef* source, Sampler& sampler);

}  // namespace lentora
