// SPDX-License-Identifier: Apache-2.0
// Layer operations of the utility table: CopyLayer and ClearLayer, by layer coordinates (a
// layer's column c lies at c + origin_x of its frame), converting between depths as needed.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "host_internal.h"
#include "lentora_host/pixels.h"

namespace lentora::host::detail {

namespace {

bool KnownDepth(const ZR_LayerDef* layer) {
    return layer != nullptr &&
           (layer->depth == ZR_DEPTH_8 || layer->depth == ZR_DEPTH_16 ||
            layer->depth == ZR_DEPTH_FLOAT) &&
           ValidLayer(layer, layer->depth);
}

/// The layer's own rectangle in its frame.
ZR_Rect FrameRect(const ZR_LayerDef& layer) {
    return ZR_Rect{layer.origin_x, layer.origin_y, layer.origin_x + layer.width,
                   layer.origin_y + layer.height};
}

ZR_Err CopyLayerOp(void*, const ZR_LayerDef* source, ZR_LayerDef* output,
                   const ZR_Rect* source_rect, const ZR_Rect* output_rect) {
    if (!KnownDepth(source) || !KnownDepth(output)) {
        return kErrBadArgument;
    }
    // Output positions written: output_rect (or the whole output) within the output. Each takes
    // the source pixel at the same frame position, shifted by the rectangles' top-left corners
    // when both are given; a position outside source_rect or the source is transparent black.
    const ZR_Rect src_limit =
        source_rect != nullptr ? Clip(*source_rect, FrameRect(*source)) : FrameRect(*source);
    const ZR_Rect dst =
        Clip(output_rect != nullptr ? *output_rect : FrameRect(*output), FrameRect(*output));
    int32_t shift_x = 0;
    int32_t shift_y = 0;
    if (source_rect != nullptr && output_rect != nullptr) {
        shift_x = source_rect->left - output_rect->left;
        shift_y = source_rect->top - output_rect->top;
    }
    const bool same_depth = source->depth == output->depth;
    const int32_t pixel_bytes = PixelBytes(static_cast<PixelDepth>(output->depth));
    for (int32_t y = dst.top; y < dst.bottom; ++y) {
        uint8_t* out_row = PixelAddress(*output, 0, y - output->origin_y);
        const int32_t sy = y + shift_y;
        const bool row_inside = sy >= src_limit.top && sy < src_limit.bottom;
        // Columns [lo, hi) of the output frame have a source pixel on this row.
        int32_t lo = std::max(dst.left, src_limit.left - shift_x);
        int32_t hi = std::min(dst.right, src_limit.right - shift_x);
        if (!row_inside || hi < lo) {
            lo = hi = dst.left;
        }
        auto clear = [&](int32_t from, int32_t to) {
            if (to > from) {
                std::memset(out_row + static_cast<int64_t>(from - output->origin_x) * pixel_bytes,
                            0, static_cast<size_t>(to - from) * pixel_bytes);
            }
        };
        clear(dst.left, lo);
        clear(hi, dst.right);
        if (hi <= lo) {
            continue;
        }
        const uint8_t* src_row =
            PixelAddress(*source, lo + shift_x - source->origin_x, sy - source->origin_y);
        uint8_t* dst_px = out_row + static_cast<int64_t>(lo - output->origin_x) * pixel_bytes;
        if (same_depth) {
            std::memmove(dst_px, src_row, static_cast<size_t>(hi - lo) * pixel_bytes);
        } else {
            const int32_t src_bytes = PixelBytes(static_cast<PixelDepth>(source->depth));
            for (int32_t x = lo; x < hi; ++x) {
                StoreNormalized(dst_px, static_cast<PixelDepth>(output->depth),
                                LoadNormalized(src_row, static_cast<PixelDepth>(source->depth)));
                dst_px += pixel_bytes;
                src_row += src_bytes;
            }
        }
    }
    return 0;
}

ZR_Err ClearLayerOp(void*, const ZR_PixelFloat* color, const ZR_Rect* rect, ZR_LayerDef* output) {
    if (!KnownDepth(output)) {
        return kErrBadArgument;
    }
    const ZR_Rect dst = Clip(rect != nullptr ? *rect : FrameRect(*output), FrameRect(*output));
    const int32_t pixel_bytes = PixelBytes(static_cast<PixelDepth>(output->depth));
    uint8_t fill[16] = {};
    if (color != nullptr) {
        StoreNormalized(fill, static_cast<PixelDepth>(output->depth),
                        {color->alpha, color->red, color->green, color->blue});
    }
    for (int32_t y = dst.top; y < dst.bottom; ++y) {
        uint8_t* px = PixelAddress(*output, dst.left - output->origin_x, y - output->origin_y);
        for (int32_t x = dst.left; x < dst.right; ++x, px += pixel_bytes) {
            std::memcpy(px, fill, static_cast<size_t>(pixel_bytes));
        }
    }
    return 0;
}

}  // namespace

void FillLayerOps(ZR_UtilityTable& utils) {
    utils.CopyLayer = &CopyLayerOp;
    utils.ClearLayer = &ClearLayerOp;
}

}  // namespace lentora::host::detail
