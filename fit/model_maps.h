// SPDX-License-Identifier: Apache-2.0
// ST-maps of the other tools' lens models (lentora stmap --model): each model's own map, the
// distortion removed as the tool removes it, or introduced by its exact inverse.
#pragma once

#include <functional>
#include <optional>

#include "fit/lens_models.h"
#include "lentora_host/image.h"

namespace lentora::cli {

/// The position p whose image under map is target, by Newton's method from target (a lens map
/// is close to the identity and smooth); none where it does not converge to 1e-6 pixels.
std::optional<Point2> InverseOf(const std::function<Point2(Point2)>& map, Point2 target);

/// The ST-map of frame (float, host order) whose every pixel samples source_of(its centre):
/// alpha the coverage of the source, a source across the frame's edge held at the nearest
/// position inside, all zero where there is none. Rows are computed in parallel.
host::Image StMapOf(Size frame, const std::function<std::optional<Point2>(Point2)>& source_of);

}  // namespace lentora::cli
