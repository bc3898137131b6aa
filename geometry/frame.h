// SPDX-License-Identifier: Apache-2.0
// Sizing of the output: frame preparation on the classic path (command 10) and render-region
// negotiation on the region-based path (command 23).
#pragma once

#include "host/host_api.h"

namespace lentora {

/// Command 10: writes the output size and the input's origin in it into the reply.
ZR_Err PrepareFrame(HostRequest& request, HostReply& reply, ParamRecord** params);

/// Command 23: requests the input and reports the produced and reachable output rectangles.
ZR_Err NegotiateRegion(HostRequest& request, HostReply& reply, RenderExtra* extra);

}  // namespace lentora
