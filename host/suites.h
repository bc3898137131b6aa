// SPDX-License-Identifier: Apache-2.0
// Acquisition and release of named host services, with the user-visible failure messages.
#pragma once

#include <cstdint>

#include "host/errors.h"
#include "host/host_api.h"

namespace lentora {

/// Acquires service (name, version) into *slot. Returns 0 when *slot holds a service afterwards,
/// otherwise sets the display-error flag, prints message (or the fallback text) into the reply and
/// returns 516.
ZR_Err AcquireSuite(const HostRequest& request, HostReply& reply, const char* name, int32_t version,
                    const char* message, const void** slot);

/// Hands the release of (name, version) to the host and returns 0; without a service table sets
/// the display-error flag, prints message (or the fallback text) and returns 516.
ZR_Err ReleaseSuite(const HostRequest& request, HostReply& reply, const char* name, int32_t version,
                    const char* message);

/// Prints message into the reply's message buffer as it stands and sets the display-error flag.
void ReportError(const HostRequest& request, HostReply& reply, const char* message);

}  // namespace lentora
