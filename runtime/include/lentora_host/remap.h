// SPDX-License-Identifier: Apache-2.0
// An ST-map applied to an image: every output pixel takes the source at the position the map
// holds for it, point-sampled with the host's filters, as the effect's own render samples.
//
// The map's convention is the one `lentora stmap` writes and Nuke, Natron and Blender read: red
// holds u = (x + 0.5) / W and green v = 1 - (y + 0.5) / H of the source position (x, y), in
// pixels of a source frame of W x H whose pixel centres lie at whole numbers plus one half.
// Alpha is the coverage of the source at that position: where the effect samples across the edge
// of the frame, the map holds the nearest position inside it and the fraction covered, and the
// sample is weighted by it; alpha 0 has no source (transparent black). A map without alpha is
// opaque.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "lentora_host/image.h"
#include "lentora_host/render_options.h"

namespace lentora::host {

/// The source frame a map's positions are given in, and where it lies in the source image.
struct StMapFrame {
    int32_t width = 0;   ///< W of the u coordinate
    int32_t height = 0;  ///< H of the v coordinate
    int32_t left = 0;    ///< the source image's column of the frame's column 0
    int32_t top = 0;     ///< the source image's row of the frame's row 0
};

/// A map turned into the 16.16 source positions the host's sampling takes, once, so that a
/// sequence through one map decodes it once.
class StMap {
public:
    StMap() = default;
    /// Decodes map, a host image at float depth (alpha first). colour_premultiplied: its red and
    /// green were multiplied by alpha when it was read (a file with straight alpha), and are
    /// divided again. Positions that are not finite, or lie 32768 pixels or more from the
    /// source's pixel 0, have no source; alpha above 1 counts as 1. Throws HostError for a map
    /// that is not float or a frame that is empty.
    StMap(const Image& map, const StMapFrame& frame, bool colour_premultiplied = false);

    int32_t Width() const { return width_; }
    int32_t Height() const { return height_; }

    /// The source position of map pixel (x, y) in 16.16 pixels of the source image, x then y;
    /// both are INT32_MIN where the pixel has no source.
    const int32_t* Position(int32_t x, int32_t y) const {
        return positions_.data() + 2 * (static_cast<size_t>(y) * width_ + x);
    }
    /// The coverage of map pixel (x, y), 0 to 1.
    float Coverage(int32_t x, int32_t y) const {
        return coverage_[static_cast<size_t>(y) * width_ + x];
    }
    /// True when row y has a pixel of partial coverage (above 0, below 1).
    bool PartialRow(int32_t y) const { return partial_rows_[y] != 0; }

    /// The source seen through the map: an image of the map's size at the source's depth, each
    /// pixel the host's point sample of source under filter at its position (transparent black
    /// beyond the source's edges, blended at them, as the effect's render samples). Rows run in
    /// parallel on threads (0: all cores). A set cancel flag stops it with HostError
    /// kErrCancelled. Throws HostError when the output cannot be had.
    Image Apply(const Image& source, Filter filter, int32_t threads = 0,
                const std::atomic<bool>* cancel = nullptr) const;

private:
    int32_t width_ = 0;
    int32_t height_ = 0;
    std::vector<int32_t> positions_;
    std::vector<float> coverage_;
    std::vector<uint8_t> partial_rows_;
};

}  // namespace lentora::host
