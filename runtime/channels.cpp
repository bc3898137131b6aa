// SPDX-License-Identifier: Apache-2.0
// Channel order and premultiplication between callers' interleaved pixels and the host's layout,
// in place, over bands of rows in parallel.
#include "lentora_host/channels.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "lentora_host/pixels.h"
#include "lentora_host/straight_alpha.h"
#include "parallel.h"

namespace lentora::host {
namespace {

constexpr int32_t kRowsPerTask = 16;

template <typename Body>
void ForEachRow(int32_t rows, const Body& body) {
    const int64_t tasks = (int64_t{rows} + kRowsPerTask - 1) / kRowsPerTask;
    detail::ParallelFor(tasks, nullptr, [&](int64_t task) {
        const auto first = static_cast<int32_t>(task * kRowsPerTask);
        const int32_t last = std::min(rows, first + kRowsPerTask);
        for (int32_t y = first; y < last; ++y) body(y);
    });
}

using host::Premultiplied;
using host::Unpremultiplied;

template <typename T, bool kPremultiply>
void ToHostOrderAt(Image& image, ChannelLayout layout) {
    const int32_t width = image.Width();
    ForEachRow(image.Height(), [&](int32_t y) {
        T* p = static_cast<T*>(image.RowData(y));
        for (int32_t x = 0; x < width; ++x, p += 4) {
            switch (layout) {
                case ChannelLayout::kRgba: {  // R G B A from slot 0
                    const T a = p[3];
                    p[3] = p[2];
                    p[2] = p[1];
                    p[1] = p[0];
                    p[0] = a;
                    break;
                }
                case ChannelLayout::kRgb:  // R G B from slot 1
                    p[0] = OpaqueChannel<T>();
                    break;
                case ChannelLayout::kGrey:  // Y in slot 1
                    p[0] = OpaqueChannel<T>();
                    p[2] = p[1];
                    p[3] = p[1];
                    break;
                case ChannelLayout::kGreyAlpha: {  // Y A from slot 0
                    const T grey = p[0];
                    p[0] = p[1];
                    p[1] = grey;
                    p[2] = grey;
                    p[3] = grey;
                    break;
                }
            }
            if constexpr (kPremultiply) {
                for (int c = 1; c < 4; ++c) p[c] = Premultiplied(p[c], p[0]);
            }
        }
    });
}

template <typename T, bool kUnpremultiply>
void ToFileOrderAt(Image& image, ChannelLayout layout) {
    if (!HasAlpha(layout)) return;  // colour already sits at slots 1 to 3
    const int32_t width = image.Width();
    ForEachRow(image.Height(), [&](int32_t y) {
        T* p = static_cast<T*>(image.RowData(y));
        for (int32_t x = 0; x < width; ++x, p += 4) {
            const T a = p[0];
            if constexpr (kUnpremultiply) {
                for (int c = 1; c < 4; ++c) p[c] = Unpremultiplied(p[c], a);
            }
            if (layout == ChannelLayout::kRgba) {
                p[0] = p[1];
                p[1] = p[2];
                p[2] = p[3];
                p[3] = a;
            } else {
                p[0] = p[1];
                p[1] = a;
            }
        }
    });
}

template <typename T>
void ToHostOrderTyped(Image& image, ChannelLayout layout, bool premultiply) {
    if (premultiply) {
        ToHostOrderAt<T, true>(image, layout);
    } else {
        ToHostOrderAt<T, false>(image, layout);
    }
}

template <typename T>
void ToFileOrderTyped(Image& image, ChannelLayout layout, bool unpremultiply) {
    if (unpremultiply) {
        ToFileOrderAt<T, true>(image, layout);
    } else {
        ToFileOrderAt<T, false>(image, layout);
    }
}

}  // namespace

void ToHostOrder(Image& image, ChannelLayout layout, bool premultiply) {
    switch (image.Depth()) {
        case PixelDepth::k8:
            ToHostOrderTyped<uint8_t>(image, layout, premultiply);
            break;
        case PixelDepth::k16:
            ToHostOrderTyped<uint16_t>(image, layout, premultiply);
            break;
        case PixelDepth::kFloat:
            ToHostOrderTyped<float>(image, layout, premultiply);
            break;
    }
}

void ToFileOrder(Image& image, ChannelLayout layout, bool unpremultiply) {
    switch (image.Depth()) {
        case PixelDepth::k8:
            ToFileOrderTyped<uint8_t>(image, layout, unpremultiply);
            break;
        case PixelDepth::k16:
            ToFileOrderTyped<uint16_t>(image, layout, unpremultiply);
            break;
        case PixelDepth::kFloat:
            ToFileOrderTyped<float>(image, layout, unpremultiply);
            break;
    }
}

}  // namespace lentora::host
