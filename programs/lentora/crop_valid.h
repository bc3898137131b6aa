// SPDX-License-Identifier: Apache-2.0
// --crop valid: the largest rectangle of the frame's aspect ratio in which every pixel of a map
// has a source, and the map of the frame seen through it (scaled about it to fill the frame, so
// that the output keeps the frame's size and no pixel is empty).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "lentora_host/image.h"
#include "programs/lentora/parse.h"

namespace lentora::cli {

/// A rectangle of a map's pixel centres: columns left to left + width, rows top to top + height
/// (width and height in pixel steps, so width + 1 columns are covered).
struct CentreRect {
    double left = 0.0;
    double top = 0.0;
    double width = 0.0;
    double height = 0.0;
};

/// The largest rectangle of aspect (width over height) whose every covered pixel is valid, in a
/// grid of columns x rows (valid[row * columns + column]); for ties the one nearest the grid's
/// middle. Its width is a whole number of steps; its height is width / aspect, placed in the
/// middle of the whole rows it needs. None when no two by two block is valid.
std::optional<CentreRect> LargestValidRect(const std::vector<uint8_t>& valid, int32_t columns,
                                           int32_t rows, double aspect);

/// A map (float, host order, alpha the coverage) cropped to its largest valid rectangle of the
/// aspect of frame and scaled to frame: an image of frame's size whose every pixel interpolates
/// the map's positions (bilinearly, between valid pixels only). A map of the frame's size whose
/// every pixel is valid comes back as it is (the rectangle then spans the frame's outer pixel
/// edges, -0.5 to size - 0.5). Where none is valid, none. Throws HostError when the image cannot
/// be had.
std::optional<host::Image> CropValid(const host::Image& map, Size frame, CentreRect& chosen);

}  // namespace lentora::cli
