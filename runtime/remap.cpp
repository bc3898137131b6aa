// SPDX-License-Identifier: Apache-2.0
// ST-maps applied with the host's point sampling: the map decoded once into 16.16 positions, then
// bands of rows sampled in parallel.
#include "lentora_host/remap.h"

#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <type_traits>

#include "host_internal.h"
#include "lentora_host/errors.h"
#include "lentora_host/sampling.h"
#include "parallel.h"

namespace lentora::host {
namespace {

constexpr int32_t kNoSource = std::numeric_limits<int32_t>::min();

/// Rows per parallel task: enough work to outweigh the task's cost at any width.
constexpr int32_t kRowsPerBand = 8;

/// A position in pixels as 16.16, rounded to nearest: the map holds the effect's truncated 16.16
/// position to within its float precision, so rounding recovers it where the precision allows.
/// kNoSource for a value that is not finite or not representable.
int32_t ToFixed(double pixels) {
    const double fixed = std::nearbyint(pixels * 65536.0);
    if (!(fixed > static_cast<double>(kNoSource)) ||
        !(fixed <= static_cast<double>(std::numeric_limits<int32_t>::max()))) {
        return kNoSource;
    }
    return static_cast<int32_t>(fixed);
}

/// A channel weighted by a coverage in [0, 1]: integers rounded to nearest.
template <typename T>
inline T Weighted(T value, float coverage) {
    if constexpr (std::is_floating_point_v<T>) {
        return value * coverage;
    } else {
        return static_cast<T>(static_cast<float>(value) * coverage + 0.5f);
    }
}

template <typename Pixel>
void SampleRows(const ZR_LayerDef& layer, const StMap& map, Image& out, int32_t first,
                int32_t end) {
    for (int32_t y = first; y < end; ++y) {
        Pixel* row = out.Row<Pixel>(y);
        detail::PointSamples(layer, map.Position(0, y), map.Width(), row);
        if (!map.PartialRow(y)) continue;
        for (int32_t x = 0; x < map.Width(); ++x) {
            const float c = map.Coverage(x, y);
            if (c >= 1.0f) continue;
            Pixel& p = row[x];
            p.alpha = Weighted(p.alpha, c);
            p.red = Weighted(p.red, c);
            p.green = Weighted(p.green, c);
            p.blue = Weighted(p.blue, c);
        }
    }
}

}  // namespace

StMap::StMap(const Image& map, const StMapFrame& frame, bool colour_premultiplied)
    : width_(map.Width()), height_(map.Height()) {
    if (map.Depth() != PixelDepth::kFloat && !map.Empty()) {
        throw HostError("an ST-map is read at float depth", kErrBadArgument);
    }
    if (frame.width <= 0 || frame.height <= 0) {
        throw HostError("the source frame of an ST-map is empty", kErrBadArgument);
    }
    positions_.resize(2 * static_cast<size_t>(width_) * static_cast<size_t>(height_));
    coverage_.resize(static_cast<size_t>(width_) * static_cast<size_t>(height_));
    partial_rows_.assign(static_cast<size_t>(height_), 0);
    const double w = frame.width;
    const double h = frame.height;
    detail::ParallelFor(height_, nullptr, [&](int64_t row_index) {
        const auto y = static_cast<int32_t>(row_index);
        const ZR_PixelFloat* row = map.Row<ZR_PixelFloat>(y);
        int32_t* out = positions_.data() + 2 * static_cast<size_t>(y) * width_;
        float* covered = coverage_.data() + static_cast<size_t>(y) * width_;
        for (int32_t x = 0; x < width_; ++x) {
            const ZR_PixelFloat& p = row[x];
            double u = p.red;
            double v = p.green;
            // NaN alpha counts as none.
            covered[x] = p.alpha >= 1.0f ? 1.0f : p.alpha > 0.0f ? p.alpha : 0.0f;
            if (covered[x] == 0.0f) {
                out[2 * x] = kNoSource;
                out[2 * x + 1] = kNoSource;
                continue;
            }
            if (covered[x] < 1.0f) partial_rows_[y] = 1;
            if (colour_premultiplied && p.alpha != 0.0f) {
                u /= p.alpha;
                v /= p.alpha;
            }
            const int32_t sx = ToFixed(u * w - 0.5 + frame.left);
            const int32_t sy = ToFixed((1.0 - v) * h - 0.5 + frame.top);
            const bool none = sx == kNoSource || sy == kNoSource;
            if (none) covered[x] = 0.0f;
            out[2 * x] = none ? kNoSource : sx;
            out[2 * x + 1] = none ? kNoSource : sy;
        }
    });
}

Image StMap::Apply(const Image& source, Filter filter, int32_t threads,
                   const std::atomic<bool>* cancel) const {
    Image out(width_, height_, source.Depth());
    if (out.Empty()) return out;
    SamplingSource sampling(source, 0, 0, filter);
    const ZR_LayerDef& layer = *sampling.Layer();
    std::unique_ptr<tbb::task_arena> arena;
    if (threads > 0) arena = std::make_unique<tbb::task_arena>(threads);
    const int64_t bands = (height_ + kRowsPerBand - 1) / kRowsPerBand;
    detail::ParallelFor(bands, arena.get(), [&](int64_t band) {
        if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
            throw HostError("cancelled", kErrCancelled);
        }
        const auto first = static_cast<int32_t>(band * kRowsPerBand);
        const int32_t end = std::min(height_, first + kRowsPerBand);
        switch (source.Depth()) {
            case PixelDepth::k8:
                SampleRows<ZR_Pixel8>(layer, *this, out, first, end);
                break;
            case PixelDepth::k16:
                SampleRows<ZR_Pixel16>(layer, *this, out, first, end);
                break;
            case PixelDepth::kFloat:
                SampleRows<ZR_PixelFloat>(layer, *this, out, first, end);
                break;
        }
    });
    return out;
}

}  // namespace lentora::host
