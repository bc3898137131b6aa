// SPDX-License-Identifier: Apache-2.0
// The module's two exported entry points, for a host that links the effect instead of loading it.
#pragma once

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
