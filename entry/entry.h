// The module's two exported entry points and the handlers of the commands that concern no pixels.
#pragma once

#include <cstdint>

#include "host/errors.h"
#include "host/global_block.h"
#include "host/host_api.h"

extern "C" {
/// Command entry of the effect; exported undecorated.
__attribute__((visibility("default"))) ZR_Err FilterMain(int32_t command, HostRequest* request,
                                                         HostReply* reply, ParamRecord** params,
                                                         ZR_LayerDef* output, RenderExtra* extra);

/// Registration entry of the module; exported undecorated.
__attribute__((visibility("default"))) ZR_Err PluginDataEntryFunction(void* host_context,
                                                                      ZR_RegisterCallback callback);
}

namespace lentora {

ZR_Err HandleAbout(HostRequest& request, HostReply& reply);
ZR_Err HandleStartup(HostRequest& request, HostReply& reply);
ZR_Err HandleShutdown(HostRequest& request, HostReply& reply);

}  // namespace lentora
