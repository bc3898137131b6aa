// SPDX-License-Identifier: Apache-2.0
// Acquisition and release of named host services, with the user-visible failure messages.
#include "host/suites.h"

namespace lentora {
namespace {

constexpr const char* kAcquireFallback = "Not able to acquire VUDE Suite.";
constexpr const char* kReleaseFallback = "Not able to release VUDE Suite.";

}  // namespace

void ReportError(const HostRequest& request, HostReply& reply, const char* message) {
    reply.out_flags |= ZR_OUT_FLAG_DISPLAY_ERROR;
    // Printed as it stands: with no arguments FormatText copies the text without interpreting
    // any "%" in it.
    request.utils->FormatText(reply.message, ZR_MESSAGE_CAPACITY, message, 0, nullptr);
}

ZR_Err AcquireSuite(const HostRequest& request, HostReply& reply, const char* name, int32_t version,
                    const char* message, const void** slot) {
    *slot = nullptr;
    if (request.services != nullptr) {
        (void)request.services->AcquireService(name, version, slot);
        if (*slot != nullptr) {
            return 0;
        }
    }
    ReportError(request, reply, message != nullptr ? message : kAcquireFallback);
    return kErrSuite;
}

ZR_Err ReleaseSuite(const HostRequest& request, HostReply& reply, const char* name, int32_t version,
                    const char* message) {
    if (request.services == nullptr) {
        ReportError(request, reply, message != nullptr ? message : kReleaseFallback);
        return kErrSuite;
    }
    (void)request.services->ReleaseService(name, version);
    return 0;
}

}  // namespace lentora
