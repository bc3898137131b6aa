// SPDX-License-Identifier: Apache-2.0
/* A module whose registration names a command entry point that it does not export: loading it
 * must fail with a message that names the missing entry point. */
#include "host/host_api.h"

__attribute__((visibility("default"))) ZR_Err PluginDataEntryFunction(
    void* host_context, ZR_RegisterCallback callback) {
    return callback(host_context, "$$$/VX/Effect/Name/Broken=Broken", "VELK Broken",
                    "$$$/Talveno/FiltersAndEffects/Category/Distort=Distort", "FilterMain",
                    ZR_KIND_EFFECT, 13, 21, 0);
}
