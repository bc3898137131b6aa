// SPDX-License-Identifier: Apache-2.0
// PluginDataEntryFunction: builds the registration record of the module's one effect and hands
// each entry to the host's callback. Nothing but the return value leaves it.
#include "entry/registration.h"

#include <exception>
#include <new>
#include <utility>

#include "entry/entry.h"
#include "host/errors.h"

namespace lentora {
namespace {

/// The two numbers the host receives with every entry, after the kind code.
constexpr int32_t kRegistrationMajor = 13;
constexpr int32_t kRegistrationMinor = 21;

/// Builds the record and registers it; every exception becomes an error code here.
ZR_Err RegisterModule(void* host_context, ZR_RegisterCallback callback) noexcept {
    try {
        const RegistrationRecord record = BuildRegistrationRecord();
        return Register(record, host_context, callback);
    } catch (const std::bad_alloc&) {
        return kErrOutOfMemory;
    } catch (...) {
        return kErrBadCall;
    }
}

}  // namespace

RegistrationRecord BuildRegistrationRecord() {
    RegistrationRecord record;
    RegistrationEntry entry;
    entry.name = "$$$/VX/Effect/Name/Lentora=Lentora";
    entry.unique_name = "VELK Lentora";
    entry.category = "$$$/Talveno/FiltersAndEffects/Category/Distort=Distort";
    entry.entry_point = "FilterMain";
    entry.value = 0;
    record.entries.push_back(std::move(entry));
    return record;
}

ZR_Err Register(const RegistrationRecord& record, void* host_context,
                ZR_RegisterCallback callback) {
    // The first nonzero code ends the registration; the remaining entries are passed over.
    for (const RegistrationEntry& entry : record.entries) {
        if (callback == nullptr) {
            return kErrBadCall;
        }
        if (const ZR_Err err =
                callback(host_context, entry.name.c_str(), entry.unique_name.c_str(),
                         entry.category.c_str(), entry.entry_point.c_str(), ZR_KIND_EFFECT,
                         kRegistrationMajor, kRegistrationMinor, entry.value);
            err != 0) {
            return err;
        }
    }
    return 0;
}

}  // namespace lentora

extern "C" ZR_Err PluginDataEntryFunction(void* host_context, ZR_RegisterCallback callback) {
    return lentora::RegisterModule(host_context, callback);
}
