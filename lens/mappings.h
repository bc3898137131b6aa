// SPDX-License-Identifier: Apache-2.0
// The radial mappings as the render side calls them: per-pixel mappings from an output pixel to
// its 16.16 source position, and point mappings in double precision for the expanded bounds. Each
// reads the lens model and the host math through the Sampler's request and hands them to the pure
// arithmetic of lens/mapping_math.h; they are defined with the Sampler, in render/.
#pragma once

#include <cstdint>

#include "host/host_api.h"
#include "lens/mapping_math.h"

namespace lentora {

class Sampler;

/// Per-pixel mappings: x, y in (output pixel position), out (16.16 source position); the
/// footprint fields of `footprint` are written only for AreaSample.
MapResult MapForward(const Sampler& sampler, int32_t& x, int32_t& y, SampleRequest& footprint);
MapResult MapReverse(const Sampler& sampler, int32_t& x, int32_t& y, SampleRequest& footprint);
MapResult MapForwardOptimal(const Sampler& sampler, int32_t& x, int32_t& y,
                            SampleRequest& footprint);
MapResult MapReverseOptimal(const Sampler& sampler, int32_t& x, int32_t& y,
                            SampleRequest& footprint);

/// Point mappings: false (outputs untouched) when the point lies outside the lens.
bool MapPointForward(const Sampler& sampler, double x, double y, double& out_x, double& out_y);
bool MapPointForwardOptimal(const Sampler& sampler, double x, double y, double& out_x,
                            double& out_y);

}  // namespace lentora
