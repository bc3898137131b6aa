// SPDX-License-Identifier: Apache-2.0
// The module's two exported entry points and the handlers of the commands that concern no pixels.
#pragma once

#include <cstdint>

#include "entry/exports.h"
#include "host/errors.h"
#include "host/global_block.h"
#include "host/host_api.h"

namespace lentora {

ZR_Err HandleAbout(HostRequest& request, HostReply& reply);
ZR_Err HandleStartup(HostRequest& request, HostReply& reply);
ZR_Err HandleShutdown(HostRequest& request, HostReply& reply);

}  // namespace lentora
