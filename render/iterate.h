// Iteration services: run a kernel over every pixel of the output through the host, the float
// depth through the named "ZR iterateFloat Suite".
#pragma once

#include "host/host_api.h"

namespace lentora {

class Sampler;

/// Error code of a missing float iteration service.
inline constexpr ZR_Err kErrMissingService = 13;
/// Error code of exhausted memory.
inline constexpr ZR_Err kErrOutOfMemory = 4;

ZR_Err IteratePixels8(const HostRequest* request, int32_t progress_base, int32_t progress_final,
                      const ZR_LayerDef* source, const ZR_Rect* area, Sampler* sampler,
                      ZR_Kernel8 kernel, ZR_LayerDef* output);
ZR_Err IteratePixels16(const HostRequest* request, int32_t progress_base, int32_t progress_final,
                       const ZR_LayerDef* source, const ZR_Rect* area, Sampler* sampler,
                       ZR_Kernel16 kernel, ZR_LayerDef* output);
ZR_Err IteratePixelsFloat(const HostRequest* request, int32_t progress_base,
                          int32_t progress_final, const ZR_LayerDef* source, const ZR_Rect* area,
                          Sampler* sampler, ZR_KernelFloat kernel, ZR_LayerDef* output);

}  // namespace lentora
