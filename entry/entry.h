// The module's two exported entry points and the handlers of the commands that concern no pixels.
#pragma once

#include <cstdint>

#include "host/errors.h"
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

/// The effect's only lasting state, held by the host in a memory handle.
struct GlobalBlock {
    ZR_StringTableRef string_table;
};
static_assert(sizeof(GlobalBlock) == 8, "the global block is 8 bytes");

/// The global block behind the request's global handle, or null when the effect is not started.
GlobalBlock* GlobalBlockOf(const HostRequest& request);

ZR_Err HandleAbout(HostRequest& request, HostReply& reply);
ZR_Err HandleStartup(HostRequest& request, HostReply& reply);
ZR_Err HandleShutdown(HostRequest& request, HostReply& reply);

}  // namespace lentora
