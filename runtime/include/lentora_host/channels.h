// SPDX-License-Identifier: Apache-2.0
// Channel order between interleaved pixels as callers hold them (grey, grey + alpha, RGB, RGBA)
// and the host's layout (alpha first, colour premultiplied), converted in place inside an image.
//
// The caller puts its channels into each four-channel pixel at fixed slots (RgbaSlot), then
// ToHostOrder moves them into the host's order; ToFileOrder moves a result back to the same
// slots. Integer depths premultiply and divide by alpha with rounding to nearest, so that every
// host (the program's file reader and writer, the Python module) gives the same bytes.
#pragma once

#include "lentora_host/image.h"

namespace lentora::host {

/// Which of grey, RGB and alpha a caller's pixels hold; the value is the channel count.
enum class ChannelLayout { kGrey = 1, kGreyAlpha = 2, kRgb = 3, kRgba = 4 };

/// True for the layouts with an alpha channel.
inline bool HasAlpha(ChannelLayout layout) {
    return layout == ChannelLayout::kRgba || layout == ChannelLayout::kGreyAlpha;
}

/// The slot of each pixel where a caller's first channel goes (and comes back from): RGBA and
/// grey + alpha start at slot 0, RGB and grey at slot 1; the channels follow one per slot.
inline int RgbaSlot(ChannelLayout layout) {
    return layout == ChannelLayout::kRgb || layout == ChannelLayout::kGrey ? 1 : 0;
}

/// Moves the channels placed at RgbaSlot into the host's order: alpha, red, green, blue. Grey
/// fills all three colours, a layout without alpha becomes opaque, and with straight alpha
/// (premultiply) colour is multiplied by alpha on the way.
void ToHostOrder(Image& image, ChannelLayout layout, bool premultiply);

/// Moves the host's channels back to the slots of layout (alpha dropped where the layout has
/// none, colour staying premultiplied). With unpremultiply, colour is divided by alpha (0 where
/// alpha is 0), rounded and clamped at integer depths.
void ToFileOrder(Image& image, ChannelLayout layout, bool unpremultiply);

}  // namespace lentora::host
