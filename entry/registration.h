// SPDX-License-Identifier: Apache-2.0
// The registration record that PluginDataEntryFunction hands to the host, one entry per effect.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/host_api.h"

namespace lentora {

struct RegistrationEntry {
    std::string name;
    std::string unique_name;
    std::string category;
    std::string entry_point;
    int32_t value = 0;
};

struct RegistrationRecord {
    std::vector<RegistrationEntry> entries;
};

/// The record of this module: one entry, the Lentora effect.
RegistrationRecord BuildRegistrationRecord();

/// Hands each entry to callback in order until one returns nonzero; returns that code, or 0.
ZR_Err Register(const RegistrationRecord& record, void* host_context, ZR_RegisterCallback callback);

}  // namespace lentora
