// SPDX-License-Identifier: Apache-2.0
// The effect's lasting state between commands: the global block, held by the host in a memory
// handle that the request's global handle points to.
#pragma once

#include "host/host_api.h"

namespace lentora {

/// The effect's only lasting state, held by the host in a memory handle.
struct GlobalBlock {
    ZR_StringTableRef string_table;
};
static_assert(sizeof(GlobalBlock) == 8, "the global block is 8 bytes");

/// The global block behind the request's global handle, or null when the effect is not started.
GlobalBlock* GlobalBlockOf(const HostRequest& request);

}  // namespace lentora
