// The radial mappings: per-pixel mappings from an output pixel to its 16.16 source position, and
// point mappings in double precision for the expanded bounds. All host math goes through the
// Sampler's request.
#pragma once

#include <cstdint>

#include "host/host_api.h"

namespace lentora {

class Sampler;

/// What a per-pixel mapping asks of the kernel.
enum class MapResult : int16_t { Outside = 0, PointSample = 1, AreaSample = 2 };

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

/// A source coordinate in pixels as 16.16 fixed point, truncated toward zero; a value outside the
/// signed 32-bit range, or NaN, becomes INT32_MIN.
int32_t ToFixed(double pixels);

}  // namespace lentora
