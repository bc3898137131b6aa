// SPDX-License-Identifier: Apache-2.0
// The twelve pixel kernels. One procedure, LensKernel, written over the mapping and the pixel type;
// each named kernel is one instantiation of it, and ChooseKernelFamily picks a family from a table.
#include "render/kernels.h"

#include <type_traits>

#include "lens/mappings.h"
#include "render/sampler.h"

namespace lentora {
namespace {

/// A per-pixel mapping of lens/mappings.h.
using PixelMapping = MapResult (*)(const Sampler& sampler, int32_t& x, int32_t& y,
                                   SampleRequest& footprint);

/// The Sampler's sampling group for pixels of type Pixel.
template <typename Pixel>
const SamplingGroup<Pixel>& GroupFor(const Sampler& sampler) {
    if constexpr (std::is_same_v<Pixel, ZR_Pixel8>) {
        return sampler.sampling8;
    } else if constexpr (std::is_same_v<Pixel, ZR_Pixel16>) {
        return sampler.sampling16;
    } else {
        static_assert(std::is_same_v<Pixel, ZR_PixelFloat>, "a pixel type of the host interface");
        return sampler.sampling_float;
    }
}

/// One output pixel: maps (x, y) through the lens with Map and samples the input there with a
/// point or an area sample of the depth's group, or, outside the lens, clears the first channel
/// (alpha) and samples nothing. Reads the Sampler only: every call works on its own copy of the
/// template, so calls for different pixels may run at the same time.
template <PixelMapping Map, typename Pixel>
ZR_Err LensKernel(void* refcon, int32_t x, int32_t y, Pixel* out) {
    const Sampler& sampler = *static_cast<const Sampler*>(refcon);
    SampleRequest request = sampler.sample_template;
    int32_t source_x = x;
    int32_t source_y = y;
    const MapResult result = Map(sampler, source_x, source_y, request);
    const SamplingGroup<Pixel>& group = GroupFor<Pixel>(sampler);
    switch (result) {
        case MapResult::Outside:
            out->alpha = {};
            return 0;
        case MapResult::AreaSample:
            return group.area_sample(sampler.effect_handle, source_x, source_y, &request, out);
        default:
            return group.point_sample(sampler.effect_handle, source_x, source_y, &request, out);
    }
}

}  // namespace

ZR_Err KernelForward8(void* refcon, int32_t x, int32_t y, const ZR_Pixel8*, ZR_Pixel8* out) {
    return LensKernel<MapForward, ZR_Pixel8>(refcon, x, y, out);
}
ZR_Err KernelForward16(void* refcon, int32_t x, int32_t y, const ZR_Pixel16*, ZR_Pixel16* out) {
    return LensKernel<MapForward, ZR_Pixel16>(refcon, x, y, out);
}
ZR_Err KernelForwardFloat(void* refcon, int32_t x, int32_t y, const ZR_PixelFloat*,
                          ZR_PixelFloat* out) {
    return LensKernel<MapForward, ZR_PixelFloat>(refcon, x, y, out);
}
ZR_Err KernelReverse8(void* refcon, int32_t x, int32_t y, const ZR_Pixel8*, ZR_Pixel8* out) {
    return LensKernel<MapReverse, ZR_Pixel8>(refcon, x, y, out);
}
ZR_Err KernelReverse16(void* refcon, int32_t x, int32_t y, const ZR_Pixel16*, ZR_Pixel16* out) {
    return LensKernel<MapReverse, ZR_Pixel16>(refcon, x, y, out);
}
ZR_Err KernelReverseFloat(void* refcon, int32_t x, int32_t y, const ZR_PixelFloat*,
                          ZR_PixelFloat* out) {
    return LensKernel<MapReverse, ZR_PixelFloat>(refcon, x, y, out);
}
ZR_Err KernelForwardOptimal8(void* refcon, int32_t x, int32_t y, const ZR_Pixel8*, ZR_Pixel8* out) {
    return LensKernel<MapForwardOptimal, ZR_Pixel8>(refcon, x, y, out);
}
ZR_Err KernelForwardOptimal16(void* refcon, int32_t x, int32_t y, const ZR_Pixel16*,
                              ZR_Pixel16* out) {
    return LensKernel<MapForwardOptimal, ZR_Pixel16>(refcon, x, y, out);
}
ZR_Err KernelForwardOptimalFloat(void* refcon, int32_t x, int32_t y, const ZR_PixelFloat*,
                                 ZR_PixelFloat* out) {
    return LensKernel<MapForwardOptimal, ZR_PixelFloat>(refcon, x, y, out);
}
ZR_Err KernelReverseOptimal8(void* refcon, int32_t x, int32_t y, const ZR_Pixel8*, ZR_Pixel8* out) {
    return LensKernel<MapReverseOptimal, ZR_Pixel8>(refcon, x, y, out);
}
ZR_Err KernelReverseOptimal16(void* refcon, int32_t x, int32_t y, const ZR_Pixel16*,
                              ZR_Pixel16* out) {
    return LensKernel<MapReverseOptimal, ZR_Pixel16>(refcon, x, y, out);
}
ZR_Err KernelReverseOptimalFloat(void* refcon, int32_t x, int32_t y, const ZR_PixelFloat*,
                                 ZR_PixelFloat* out) {
    return LensKernel<MapReverseOptimal, ZR_PixelFloat>(refcon, x, y, out);
}

namespace {

/// The families by [optimal][reverse], with the site number each family's depth check reports.
constexpr KernelFamily kFamilies[2][2] = {
    {
        {KernelForward8, KernelForward16, KernelForwardFloat, 1009},
        {KernelReverse8, KernelReverse16, KernelReverseFloat, 1004},
    },
    {
        {KernelForwardOptimal8, KernelForwardOptimal16, KernelForwardOptimalFloat, 997},
        {KernelReverseOptimal8, KernelReverseOptimal16, KernelReverseOptimalFloat, 992},
    },
};

}  // namespace

const KernelFamily& ChooseKernelFamily(bool optimal, bool reverse) {
    return kFamilies[optimal ? 1 : 0][reverse ? 1 : 0];
}

}  // namespace lentora
