// SPDX-License-Identifier: Apache-2.0
// Pictures the demo makes without any input: the test chart (a grid with circles, on which
// distortion is easy to see) and a side-by-side comparison of several images with labels.
#pragma once

#include <string>
#include <vector>

#include "lentora_host/image.h"

namespace lentora::cli {

/// An opaque 8-bit test chart: a light background, a fine and a coarse grid, concentric circles
/// about the middle, coloured discs on the coarse grid and a frame along the border. Edges are
/// antialiased.
host::Image MakeTestChart(int32_t width, int32_t height);

/// One image beside the next, each scaled to height rows (area-averaged), on a dark background
/// that shows transparent parts, with a gap between them and each one's label (letters A to Z,
/// digits, spaces) above it. 8-bit, opaque.
host::Image SideBySide(const std::vector<const host::Image*>& images,
                       const std::vector<std::string>& labels, int32_t height);

}  // namespace lentora::cli
