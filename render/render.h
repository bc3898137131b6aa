// SPDX-License-Identifier: Apache-2.0
// The render driver: commands 11 (classic) and 24 (region-based) end in RenderDistortion, which
// copies, clears, or lets the host iterate a lens kernel over the output.
#pragma once

#include "host/errors.h"
#include "host/host_api.h"

namespace lentora {

/// Command 11: renders the parameter list's input layer into output. Returns what
/// RenderDistortion returns.
ZR_Err RenderFrame(HostRequest& request, HostReply& reply, ParamRecord** params,
                   ZR_LayerDef* output);

/// Command 24: fetches the input and the output pixels through the region render callbacks and
/// renders as RenderDistortion does. A failed fetch returns the host's code and renders nothing.
ZR_Err RenderRegion(HostRequest& request, HostReply& reply, RenderExtra* extra);

/// Renders input into output with the settings read for the request's time: a field of view of
/// 0 or less copies the input, 180 or more clears the output, anything between lets the host
/// iterate the lens kernel of the reverse and optimal choices over the output at its depth.
/// Returns the first failure: of reading the settings, of acquiring the float sampling service
/// (not needed for copy and clear), of the depth query, or of the iteration; an unknown depth is
/// reported as a failed verification and returns kErrBadDepth. 0 on success.
ZR_Err RenderDistortion(HostRequest& request, HostReply& reply, const ZR_LayerDef* input,
                        ZR_LayerDef* output);

}  // namespace lentora
