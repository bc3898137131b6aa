// SPDX-License-Identifier: Apache-2.0
// The effect's own error codes, in one place. Codes that host operations return are passed on
// as they come and are not listed here.
#pragma once

#include "host/host_api.h"

namespace lentora {

/// The output's pixel depth is none of 8, 16 and 32.
inline constexpr ZR_Err kErrBadDepth = 3;
/// Memory is exhausted.
inline constexpr ZR_Err kErrOutOfMemory = 4;
/// A named host service for the float iteration is missing.
inline constexpr ZR_Err kErrMissingService = 13;
/// Acquiring a named service failed, or releasing one failed for want of a service table.
inline constexpr ZR_Err kErrSuite = 516;
/// A command that needs the started effect (about, parameter declaration) arrived while no
/// global block exists.
inline constexpr ZR_Err kErrNotStarted = 517;
/// A registration that cannot be made: no callback, or an unexpected exception.
inline constexpr ZR_Err kErrBadCall = 518;

}  // namespace lentora
