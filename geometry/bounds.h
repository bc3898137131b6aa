// SPDX-License-Identifier: Apache-2.0
// Output geometry: the expanded rectangle that removed distortion needs, limited by the resize
// choice, and the rectangle helpers shared by frame preparation and region negotiation.
#pragma once

#include <cstdint>

#include "lens/lens_math.h"
#include "lens/lens_model.h"

namespace lentora {

class Sampler;

/// A rectangle in input-layer pixels; right and bottom exclusive.
struct PixelRect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;

    bool Empty() const { return right <= left || bottom <= top; }
    friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

/// Floor of x for every x in the 32-bit range, returned as a whole f64.
double IntFloor(double x);

/// Union: second if first is empty (empty or not), else first if second is empty, else the
/// bounding box.
PixelRect UnionRect(const PixelRect& first, const PixelRect& second);

/// The rectangle the output must cover when distortion is removed, for an input of w x h, from
/// the lens model and the math alone.
PixelRect ComputeExpandedBounds(const LensModel& model, const LensMath& math, int32_t w, int32_t h,
                                bool optimal, int32_t resize);

/// The same with the Sampler's model and the host's math.
PixelRect ComputeExpandedBounds(const Sampler& sampler, int32_t w, int32_t h, bool optimal,
                                int32_t resize);

}  // namespace lentora
