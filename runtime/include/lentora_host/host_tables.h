// SPDX-License-Identifier: Apache-2.0
// The host's tables of operations as plain data, and the counters the host keeps of what it hands
// out. Every Effect holds its own copy of the tables (Effect::Tables()), so that a test can wrap
// or replace any entry, refuse a service or withdraw the service table before a command.
#pragma once

#include <cstdint>
#include <string>

#include "host/host_api.h"

namespace lentora::host {

/// Every table of operations the host hands to an effect.
struct HostTables {
    ZR_ParamOps params{};
    ZR_StringOps strings{};
    ZR_UtilityTable utils{};
    ZR_ServiceTable services{};
    ZR_ParamUtilsSuite3 param_utils{};
    ZR_SamplingFloatSuite1 sampling_float{};
    ZR_IterateFloatSuite1 iterate_float{};
    RegionNegotiateCallbacks negotiate{};
    RegionRenderCallbacks render_callbacks{};

    /// False: requests carry a null service table.
    bool offer_service_table = true;
    /// Per named service: false makes AcquireService refuse it (slot left null, error returned).
    bool offer_param_utils = true;
    bool offer_sampling_float = true;
    bool offer_iterate_float = true;
};

/// The host's standard operations.
HostTables StandardHostTables();

/// What the host counts. "Outstanding" is handed out and not yet given back.
struct HostCounters {
    int64_t handles_allocated = 0;
    int64_t handles_freed = 0;
    int64_t handles_outstanding = 0;
    int64_t bad_handle_frees = 0;  ///< FreeHandle of a handle that is not outstanding

    int64_t params_read = 0;
    int64_t params_released = 0;
    int64_t params_outstanding = 0;
    int64_t bad_param_releases = 0;  ///< ReleaseParam of a record not read

    int64_t services_acquired = 0;  ///< successful acquisitions, all services
    int64_t services_released = 0;  ///< releases matching an acquisition
    int64_t services_outstanding = 0;
    int64_t services_refused = 0;  ///< acquisitions answered without a service
    /// Releases without an outstanding acquisition. An effect may release after a refused
    /// acquisition (the control refresh does), so these do not count against Balanced().
    int64_t unmatched_service_releases = 0;

    int64_t string_tables_loaded = 0;
    int64_t string_tables_released = 0;
    int64_t string_tables_outstanding = 0;

    /// True when no handle, parameter record, service or string table is outstanding and no
    /// handle was freed, nor a record released, that the host had not handed out.
    bool Balanced() const;
    /// A one-line description of what is not balanced ("" when balanced).
    std::string Imbalance() const;
};

}  // namespace lentora::host
