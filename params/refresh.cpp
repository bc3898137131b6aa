// SPDX-License-Identifier: Apache-2.0
// Commands 13 and 14: shows the resize control enabled while the reverse checkbox is on and
// disabled while it is off, through the host's control-update service.
#include "host/errors.h"
#include "host/global_block.h"
#include "host/strings.h"
#include "host/suites.h"
#include "params/params.h"

namespace lentora {
namespace {

/// UI flags of the resize control's copy: enabled, or shown disabled.
constexpr uint32_t kUiEnabled = 0;
constexpr uint32_t kUiDisabled = 32;
/// Out-flag that the refresh sets on every path.
constexpr uint32_t kRefreshOutFlag = 0x20000;

}  // namespace

ZR_Err RefreshControls(HostRequest& request, HostReply& reply, ParamRecord** params) {
    const GlobalBlock* block = GlobalBlockOf(request);
    if (block == nullptr || params == nullptr || params[kParamReverse] == nullptr ||
        params[kParamResize] == nullptr) {
        // Not started, or no parameters to look at: nothing to refresh.
        return 0;
    }
    const bool on = params[kParamReverse]->u.checkbox.value != 0;
    const ZR_StringOps& strings = *request.strings;

    const char* acquire_failed =
        strings.GetTableString(block->string_table, kStrAcquireFailed, 0, 0);
    const void* slot = nullptr;
    if (AcquireSuite(request, reply, ZR_PARAM_UTILS_SUITE, ZR_PARAM_UTILS_SUITE_VERSION,
                     acquire_failed, &slot) == 0) {
        ParamRecord copy = *params[kParamResize];
        copy.ui_flags = on ? kUiEnabled : kUiDisabled;
        const auto* suite = static_cast<const ZR_ParamUtilsSuite3*>(slot);
        (void)suite->UpdateControl(request.effect_ref, kParamResize, &copy);
    }
    const char* release_failed =
        strings.GetTableString(block->string_table, kStrReleaseFailed, 0, 0);
    (void)ReleaseSuite(request, reply, ZR_PARAM_UTILS_SUITE, ZR_PARAM_UTILS_SUITE_VERSION,
                       release_failed);
    reply.out_flags |= kRefreshOutFlag;
    return 0;
}

}  // namespace lentora
