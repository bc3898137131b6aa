// The render driver: commands 11 (classic) and 24 (region-based) end in RenderDistortion, which
// copies, clears, or lets the host iterate a lens kernel over the output.
#pragma once

#include "host/errors.h"
#include "host/host_api.h"

namespace lentora {

ZR_Err RenderFrame(HostRequest& request, HostReply& reply, ParamRecord** params,
                   ZR_LayerDef* output);
ZR_Err RenderRegion(HostRequest& request, HostReply& reply, RenderExtra* extra);
ZR_Err RenderDistortion(HostRequest& request, HostReply& reply, const ZR_LayerDef* input,
                        ZR_LayerDef* output);

}  // namespace lentora
