// SPDX-License-Identifier: Apache-2.0
// The global block behind a request.
#include "host/global_block.h"

namespace lentora {

GlobalBlock* GlobalBlockOf(const HostRequest& request) {
    if (request.global_handle == nullptr || *request.global_handle == nullptr) {
        return nullptr;
    }
    return static_cast<GlobalBlock*>(*request.global_handle);
}

}  // namespace lentora
