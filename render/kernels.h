// SPDX-License-Identifier: Apache-2.0
// The twelve pixel kernels: one procedure over mapping and pixel type, instantiated per family and
// depth, and the table that picks one.
#pragma once

#include "host/host_api.h"

namespace lentora {

ZR_Err KernelForward8(void* refcon, int32_t x, int32_t y, const ZR_Pixel8*, ZR_Pixel8* out);
ZR_Err KernelForward16(void* refcon, int32_t x, int32_t y, const ZR_Pixel16*, ZR_Pixel16* out);
ZR_Err KernelForwardFloat(void* refcon, int32_t x, int32_t y, const ZR_PixelFloat*,
                          ZR_PixelFloat* out);
ZR_Err KernelReverse8(void* refcon, int32_t x, int32_t y, const ZR_Pixel8*, ZR_Pixel8* out);
ZR_Err KernelReverse16(void* refcon, int32_t x, int32_t y, const ZR_Pixel16*, ZR_Pixel16* out);
ZR_Err KernelReverseFloat(void* refcon, int32_t x, int32_t y, const ZR_PixelFloat*,
                          ZR_PixelFloat* out);
ZR_Err KernelForwardOptimal8(void* refcon, int32_t x, int32_t y, const ZR_Pixel8*, ZR_Pixel8* out);
ZR_Err KernelForwardOptimal16(void* refcon, int32_t x, int32_t y, const ZR_Pixel16*,
                              ZR_Pixel16* out);
ZR_Err KernelForwardOptimalFloat(void* refcon, int32_t x, int32_t y, const ZR_PixelFloat*,
                                 ZR_PixelFloat* out);
ZR_Err KernelReverseOptimal8(void* refcon, int32_t x, int32_t y, const ZR_Pixel8*, ZR_Pixel8* out);
ZR_Err KernelReverseOptimal16(void* refcon, int32_t x, int32_t y, const ZR_Pixel16*,
                              ZR_Pixel16* out);
ZR_Err KernelReverseOptimalFloat(void* refcon, int32_t x, int32_t y, const ZR_PixelFloat*,
                                 ZR_PixelFloat* out);

/// A family of three kernels, one per depth, with the site number its depth check reports.
struct KernelFamily {
    ZR_Kernel8 kernel8;
    ZR_Kernel16 kernel16;
    ZR_KernelFloat kernel_float;
    int32_t site;
};

/// The family for the optimal and reverse flags.
const KernelFamily& ChooseKernelFamily(bool optimal, bool reverse);

}  // namespace lentora
