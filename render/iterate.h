// SPDX-License-Identifier: Apache-2.0
// Iteration services: run a kernel over every pixel of the output through the host, the float
// depth through the named "ZR iterateFloat Suite".
#pragma once

#include "host/errors.h"
#include "host/host_api.h"

namespace lentora {

class Sampler;

/// Lets the host run kernel over every pixel of area (null: the whole output) at 8 bits through
/// the utility table's Iterate8, with sampler as the kernel's reference; progress runs from
/// progress_base to progress_final. Returns the host's result.
ZR_Err IteratePixels8(const HostRequest* request, int32_t progress_base, int32_t progress_final,
                      const ZR_LayerDef* source, const ZR_Rect* area, Sampler* sampler,
                      ZR_Kernel8 kernel, ZR_LayerDef* output);
/// The same at 16 bits, through the utility table's Iterate16.
ZR_Err IteratePixels16(const HostRequest* request, int32_t progress_base, int32_t progress_final,
                       const ZR_LayerDef* source, const ZR_Rect* area, Sampler* sampler,
                       ZR_Kernel16 kernel, ZR_LayerDef* output);
/// The same at float depth, through the named float iteration service, acquired for this call
/// and given back before it returns. Returns kErrMissingService (13) when the host does not hand
/// the service out, kErrOutOfMemory (4) when the iteration runs out of memory, the code of an
/// int the host throws, else the host's result; other exceptions pass on.
ZR_Err IteratePixelsFloat(const HostRequest* request, int32_t progress_base, int32_t progress_final,
                          const ZR_LayerDef* source, const ZR_Rect* area, Sampler* sampler,
                          ZR_KernelFloat kernel, ZR_LayerDef* output);

}  // namespace lentora
