// Iteration services: run a kernel over every pixel of the output through the host, the float
// depth through the named "ZR iterateFloat Suite".
#pragma once

#include "host/errors.h"
#include "host/host_api.h"

namespace lentora {

class Sampler;

ZR_Err IteratePixels8(const HostRequest* request, int32_t progress_base, int32_t progress_final,
                      const ZR_LayerDef* source, const ZR_Rect* area, Sampler* sampler,
                      ZR_Kernel8 kernel, ZR_LayerDef* output);
ZR_Err IteratePixels16(const HostRequest* request, int32_t progress_base, int32_t progress_final,
                       const ZR_LayerDef* source, const ZR_Rect* area, Sampler* sampler,
                       ZR_Kernel16 kernel, ZR_LayerDef* output);
ZR_Err IteratePixelsFloat(const HostRequest* request, int32_t progress_base, int32_t progress_final,
                          const ZR_LayerDef* source, const ZR_Rect* area, Sampler* sampler,
                          ZR_KernelFloat kernel, ZR_LayerDef* output);

}  // namespace lentora
