// SPDX-License-Identifier: Apache-2.0
// The host's books and the operations that act for the call in progress: memory handles, named
// services, math, the counters, and the thread's current call.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "host_internal.h"
#include "math_ops.h"

namespace lentora::host {

bool HostCounters::Balanced() const {
    return handles_outstanding == 0 && params_outstanding == 0 && services_outstanding == 0 &&
           string_tables_outstanding == 0 && bad_handle_frees == 0 && bad_param_releases == 0;
}

std::string HostCounters::Imbalance() const {
    std::string text;
    auto add = [&text](int64_t n, const char* what) {
        if (n != 0) {
            if (!text.empty()) text += ", ";
            text += std::to_string(n) + " " + what;
        }
    };
    add(handles_outstanding, "handles outstanding");
    add(params_outstanding, "parameter records outstanding");
    add(services_outstanding, "services outstanding");
    add(string_tables_outstanding, "string tables outstanding");
    add(bad_handle_frees, "frees of unknown handles");
    add(bad_param_releases, "releases of unknown parameter records");
    return text;
}

namespace detail {

namespace {

thread_local CallContext* t_current_call = nullptr;

/// A handle's storage: the handle is the address of master, which points at the block.
struct HandleBox {
    void* master = nullptr;
};

ZR_Handle AllocHandleOp(uint64_t size) {
    CallContext* call = CurrentCall();
    if (call == nullptr || size > (uint64_t{1} << 48)) {
        return nullptr;
    }
    void* block = std::calloc(size == 0 ? 1 : static_cast<size_t>(size), 1);
    if (block == nullptr) {
        return nullptr;
    }
    auto* box = new (std::nothrow) HandleBox{block};
    if (box == nullptr) {
        std::free(block);
        return nullptr;
    }
    ZR_Handle handle = &box->master;
    HostCore& core = *call->core;
    std::lock_guard lock(core.mutex);
    core.handles.insert(handle);
    ++core.counters.handles_allocated;
    ++core.counters.handles_outstanding;
    return handle;
}

void FreeHandleOp(ZR_Handle handle) {
    CallContext* call = CurrentCall();
    if (handle == nullptr || call == nullptr) {
        return;
    }
    HostCore& core = *call->core;
    {
        std::lock_guard lock(core.mutex);
        if (core.handles.erase(handle) == 0) {
            ++core.counters.bad_handle_frees;
            return;
        }
        ++core.counters.handles_freed;
        --core.counters.handles_outstanding;
    }
    auto* box = reinterpret_cast<HandleBox*>(handle);
    std::free(box->master);
    delete box;
}

double SqrtOp(double x) { return std::sqrt(x); }
double TanOp(double x) { return std::tan(x); }

/// The table of a named service on an exact name and version match, or null.
const void* ServiceTableFor(HostTables& tables, const char* name, int32_t version) {
    if (std::strcmp(name, ZR_PARAM_UTILS_SUITE) == 0 && version == ZR_PARAM_UTILS_SUITE_VERSION &&
        tables.offer_param_utils) {
        return &tables.param_utils;
    }
    if (std::strcmp(name, ZR_SAMPLING_FLOAT_SUITE) == 0 &&
        version == ZR_SAMPLING_FLOAT_SUITE_VERSION && tables.offer_sampling_float) {
        return &tables.sampling_float;
    }
    if (std::strcmp(name, ZR_ITERATE_FLOAT_SUITE) == 0 &&
        version == ZR_ITERATE_FLOAT_SUITE_VERSION && tables.offer_iterate_float) {
        return &tables.iterate_float;
    }
    return nullptr;
}

std::string ServiceKey(const char* name, int32_t version) {
    return std::string(name) + "/" + std::to_string(version);
}

ZR_Err AcquireServiceOp(const char* name, int32_t version, const void** slot) {
    CallContext* call = CurrentCall();
    if (name == nullptr || slot == nullptr || call == nullptr) {
        return kErrBadArgument;
    }
    HostCore& core = *call->core;
    const void* table = ServiceTableFor(core.tables, name, version);
    std::lock_guard lock(core.mutex);
    if (table == nullptr) {
        *slot = nullptr;
        ++core.counters.services_refused;
        return kErrNoService;
    }
    *slot = table;
    ++core.services[ServiceKey(name, version)];
    ++core.counters.services_acquired;
    ++core.counters.services_outstanding;
    return 0;
}

ZR_Err ReleaseServiceOp(const char* name, int32_t version) {
    CallContext* call = CurrentCall();
    if (name == nullptr || call == nullptr) {
        return kErrBadArgument;
    }
    HostCore& core = *call->core;
    std::lock_guard lock(core.mutex);
    auto it = core.services.find(ServiceKey(name, version));
    if (it == core.services.end() || it->second == 0) {
        ++core.counters.unmatched_service_releases;
        return kErrBadRelease;
    }
    --it->second;
    ++core.counters.services_released;
    --core.counters.services_outstanding;
    return 0;
}

}  // namespace

CallContext* CurrentCall() { return t_current_call; }

CurrentCallScope::CurrentCallScope(CallContext* call) : previous_(t_current_call) {
    t_current_call = call;
}

CurrentCallScope::~CurrentCallScope() { t_current_call = previous_; }

void FillHandleAndMathOps(ZR_UtilityTable& utils) {
    utils.AllocHandle = &AllocHandleOp;
    utils.FreeHandle = &FreeHandleOp;
    utils.Sqrt = &SqrtOp;
    utils.Tan = &TanOp;
    // The reverse mappings call these two for every pixel: the table points at them directly
    // (math_ops.h), without a forwarding call.
    utils.Atan2 = &detail::Atan2;
    utils.Cos = &detail::Cos;
}

void FillServiceOps(ZR_ServiceTable& services) {
    services.AcquireService = &AcquireServiceOp;
    services.ReleaseService = &ReleaseServiceOp;
}

}  // namespace detail

HostTables StandardHostTables() {
    HostTables tables;
    detail::FillTextOps(tables.utils);
    detail::FillHandleAndMathOps(tables.utils);
    detail::FillLayerOps(tables.utils);
    detail::FillSamplingOps(tables.utils, tables.sampling_float);
    detail::FillIterationOps(tables.utils, tables.iterate_float);
    detail::FillStringOps(tables.strings);
    detail::FillServiceOps(tables.services);
    detail::FillEffectOps(tables);
    return tables;
}

}  // namespace lentora::host
