// SPDX-License-Identifier: Apache-2.0
// The host's pixel-world library as the effect links it: typed views over a layer's pixels and the
// depth query.
#pragma once

#include <cstdint>

#include "host/host_api.h"

/// Bits per channel of layer (8, 16 or 32). Throws std::invalid_argument for a null layer.
int ZRp_WorldDepth(const ZR_LayerDef* layer, bool deep);

/// A typed view over a layer's pixels, alive only while the effect works on the layer (the effect
/// constructs it for its lifetime alone).
template <typename Pixel>
class ZR_WorldX {
public:
    ZR_WorldX(const ZR_LayerDef* layer, bool deep);
    ~ZR_WorldX();
    ZR_WorldX(const ZR_WorldX&) = delete;
    ZR_WorldX& operator=(const ZR_WorldX&) = delete;

private:
    const ZR_LayerDef* layer_;
};

extern template class ZR_WorldX<ZR_Pixel8>;
extern template class ZR_WorldX<ZR_Pixel16>;
extern template class ZR_WorldX<ZR_PixelFloat>;
