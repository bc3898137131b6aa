// SPDX-License-Identifier: Apache-2.0
// The effect's localized string table: static key=default texts that the host loads at start-up.
#pragma once

#include <cstdint>

#include "host/host_api.h"

namespace lentora {

/// Indices of the string table entries.
enum StringIndex : int32_t {
    kStrAbout = 0,
    kStrReverseLabel = 1,
    kStrOptimalLabel = 2,
    kStrOrientationChoices = 3,
    kStrResizeChoices = 4,
    kStrFovName = 5,
    kStrReverseName = 6,
    kStrOrientationName = 7,
    kStrCenterName = 8,
    kStrOptimalName = 9,
    kStrResizeName = 10,
    kStrAcquireFailed = 11,
    kStrReleaseFailed = 12,
    kStrCount = 13,  ///< texts; the table holds one closing entry more
};

/// The table's name as the host sees it.
inline constexpr const char* kStringTableName = "VELK_Lentora";

/// The descriptor handed to LoadStringTable; static data that lives while the module is loaded.
ZR_StringTable* StringTableDescriptor();

}  // namespace lentora
