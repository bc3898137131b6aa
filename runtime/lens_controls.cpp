// SPDX-License-Identifier: Apache-2.0
// Lentora's controls as hosts address them, and the ST-map's coordinate image.
#include "lentora_host/lens_controls.h"

#include <vector>

namespace lentora::host {

const LensControlSlot* MissingLensControl(const Effect& effect) {
    const std::vector<ControlInfo>& controls = effect.Controls();
    for (const LensControlSlot& slot : kLensControls) {
        if (static_cast<size_t>(slot.index) > controls.size() ||
            controls[slot.index - 1].kind != slot.kind) {
            return &slot;
        }
    }
    return nullptr;
}

Image StmapCoordinates(int32_t width, int32_t height) {
    Image image(width, height, PixelDepth::kFloat);
    for (int32_t y = 0; y < height; ++y) {
        ZR_PixelFloat* row = image.Row<ZR_PixelFloat>(y);
        const float v = static_cast<float>(1.0 - (y + 0.5) / height);
        for (int32_t x = 0; x < width; ++x) {
            row[x] = {1.0f, static_cast<float>((x + 0.5) / width), v, 0.0f};
        }
    }
    return image;
}

void StmapFromRender(Image& map) {
    for (int32_t y = 0; y < map.Height(); ++y) {
        ZR_PixelFloat* row = map.Row<ZR_PixelFloat>(y);
        for (int32_t x = 0; x < map.Width(); ++x) {
            ZR_PixelFloat& p = row[x];
            if (p.alpha > 0.0f) {
                p.red /= p.alpha;
                p.green /= p.alpha;
                p.blue = 0.0f;
            } else {
                p = {0.0f, 0.0f, 0.0f, 0.0f};
            }
        }
    }
}

}  // namespace lentora::host
