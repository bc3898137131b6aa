// SPDX-License-Identifier: Apache-2.0
// The largest valid rectangle of an aspect ratio: for each width (in pixel steps, binary search,
// since a rectangle that fits holds every smaller one of the same ratio) a summed table of
// invalid pixels tells in constant time whether a placement is all valid.
#include "programs/lentora/crop_valid.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lentora::cli {
namespace {

/// Counts of invalid pixels above and left of each grid point: (rows + 1) x (columns + 1).
struct InvalidTable {
    int32_t columns = 0;
    int32_t rows = 0;
    std::vector<int64_t> sums;

    InvalidTable(const std::vector<uint8_t>& valid, int32_t c, int32_t r)
        : columns(c), rows(r), sums(static_cast<size_t>(c + 1) * static_cast<size_t>(r + 1), 0) {
        for (int32_t y = 0; y < rows; ++y) {
            int64_t row_sum = 0;
            for (int32_t x = 0; x < columns; ++x) {
                row_sum += valid[static_cast<size_t>(y) * columns + x] ? 0 : 1;
                At(x + 1, y + 1) = At(x + 1, y) + row_sum;
            }
        }
    }
    int64_t& At(int32_t x, int32_t y) { return sums[static_cast<size_t>(y) * (columns + 1) + x]; }
    int64_t Get(int32_t x, int32_t y) const {
        return sums[static_cast<size_t>(y) * (columns + 1) + x];
    }
    /// True when columns [x, x + w) and rows [y, y + h) are all valid.
    bool AllValid(int32_t x, int32_t y, int32_t w, int32_t h) const {
        return Get(x + w, y + h) - Get(x, y + h) - Get(x + w, y) + Get(x, y) == 0;
    }
};

/// Rows of pixel centres a rectangle of width steps needs: its height in steps rounded up.
int32_t RowSteps(int32_t width_steps, double aspect) {
    return static_cast<int32_t>(std::ceil(width_steps / aspect - 1e-9));
}

/// The placement of a rectangle of width steps nearest the grid's middle, if any.
std::optional<CentreRect> Place(const InvalidTable& table, int32_t steps, double aspect) {
    const int32_t row_steps = RowSteps(steps, aspect);
    const int32_t w = steps + 1;
    const int32_t h = row_steps + 1;
    if (w > table.columns || h > table.rows) return std::nullopt;
    std::optional<CentreRect> best;
    double best_distance = std::numeric_limits<double>::infinity();
    const double mid_x = (table.columns - w) / 2.0;
    const double mid_y = (table.rows - h) / 2.0;
    for (int32_t y = 0; y + h <= table.rows; ++y) {
        for (int32_t x = 0; x + w <= table.columns; ++x) {
            if (!table.AllValid(x, y, w, h)) continue;
            const double d = (x - mid_x) * (x - mid_x) + (y - mid_y) * (y - mid_y);
            if (d < best_distance) {
                best_distance = d;
                const double height = steps / aspect;
                best = CentreRect{static_cast<double>(x), y + (row_steps - height) / 2.0,
                                  static_cast<double>(steps), height};
            }
        }
    }
    return best;
}

/// The map's position at a pixel-centre coordinate (x, y) inside valid pixels, bilinearly.
ZR_PixelFloat Interpolate(const host::Image& map, double x, double y) {
    const auto x0 = std::clamp(static_cast<int32_t>(std::floor(x)), 0, map.Width() - 1);
    const auto y0 = std::clamp(static_cast<int32_t>(std::floor(y)), 0, map.Height() - 1);
    const int32_t x1 = std::min(x0 + 1, map.Width() - 1);
    const int32_t y1 = std::min(y0 + 1, map.Height() - 1);
    const double fx = std::clamp(x - x0, 0.0, 1.0);
    const double fy = std::clamp(y - y0, 0.0, 1.0);
    const ZR_PixelFloat* r0 = map.Row<ZR_PixelFloat>(y0);
    const ZR_PixelFloat* r1 = map.Row<ZR_PixelFloat>(y1);
    auto mix = [&](float a, float b, float c, float d) {
        const double top = a + (b - a) * fx;
        const double bottom = c + (d - c) * fx;
        return static_cast<float>(top + (bottom - top) * fy);
    };
    return {1.0f, mix(r0[x0].red, r0[x1].red, r1[x0].red, r1[x1].red),
            mix(r0[x0].green, r0[x1].green, r1[x0].green, r1[x1].green), 0.0f};
}

}  // namespace

std::optional<CentreRect> LargestValidRect(const std::vector<uint8_t>& valid, int32_t columns,
                                           int32_t rows, double aspect) {
    if (columns < 2 || rows < 2 || !(aspect > 0.0)) return std::nullopt;
    const InvalidTable table(valid, columns, rows);
    // The widest in steps that fits: at most columns - 1, and its rows within the grid.
    int32_t lo = 0;  // fits (a rectangle of 0 steps is any valid pixel; checked below)
    int32_t hi = columns;
    while (hi > 1 && RowSteps(hi - 1, aspect) + 1 > rows) --hi;
    if (!Place(table, 1, aspect)) return std::nullopt;
    lo = 1;
    // Invariant: lo fits, hi does not (or lies beyond the grid).
    while (hi - lo > 1) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (Place(table, mid, aspect)) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return Place(table, lo, aspect);
}

std::optional<host::Image> CropValid(const host::Image& map, Size frame, CentreRect& chosen) {
    std::vector<uint8_t> valid(static_cast<size_t>(map.Width()) * map.Height());
    for (int32_t y = 0; y < map.Height(); ++y) {
        const ZR_PixelFloat* row = map.Row<ZR_PixelFloat>(y);
        for (int32_t x = 0; x < map.Width(); ++x) {
            valid[static_cast<size_t>(y) * map.Width() + x] = row[x].alpha >= 1.0f ? 1 : 0;
        }
    }
    // A map of the frame whose every pixel has its source is the frame itself: no zoom.
    if (map.Width() == frame.width && map.Height() == frame.height &&
        std::all_of(valid.begin(), valid.end(), [](uint8_t v) { return v != 0; })) {
        chosen = CentreRect{-0.5, -0.5, static_cast<double>(frame.width),
                            static_cast<double>(frame.height)};
        return map.Clone();
    }
    const double aspect = static_cast<double>(frame.width) / frame.height;
    const std::optional<CentreRect> rect =
        LargestValidRect(valid, map.Width(), map.Height(), aspect);
    if (!rect) return std::nullopt;
    chosen = *rect;
    host::Image out(frame.width, frame.height, host::PixelDepth::kFloat);
    for (int32_t y = 0; y < frame.height; ++y) {
        ZR_PixelFloat* row = out.Row<ZR_PixelFloat>(y);
        const double my = rect->top + (y + 0.5) * rect->height / frame.height;
        for (int32_t x = 0; x < frame.width; ++x) {
            const double mx = rect->left + (x + 0.5) * rect->width / frame.width;
            row[x] = Interpolate(map, mx, my);
        }
    }
    return out;
}

}  // namespace lentora::cli
