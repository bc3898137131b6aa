// SPDX-License-Identifier: Apache-2.0
// Iteration services: the 8- and 16-bit iterations of the utility table, and the float iteration
// of the named "ZR iterateFloat Suite", held by a ServiceLease for one call.
#include "render/iterate.h"

#include <new>

namespace lentora {
namespace {

/// Holds a named service from its acquisition to the end of the lease's scope, and gives it back
/// then, however the scope is left. Non-copyable.
class ServiceLease {
public:
    ServiceLease(const ZR_ServiceTable* services, const char* name, int32_t version)
        : services_(services), name_(name), version_(version) {}

    /// Gives the service back when it was acquired; the host's result is ignored.
    ~ServiceLease() {
        if (table_ != nullptr) {
            (void)services_->ReleaseService(name_, version_);
        }
    }

    ServiceLease(const ServiceLease&) = delete;
    ServiceLease& operator=(const ServiceLease&) = delete;

    /// Asks the host for the service. True when the host reported success and handed out a
    /// table; a host without a service table, a failure, or a success without a table all leave
    /// the lease empty (nothing is given back for them). Exceptions of the host pass through.
    bool Acquire() {
        if (services_ == nullptr) {
            return false;
        }
        const void* table = nullptr;
        if (services_->AcquireService(name_, version_, &table) != 0 || table == nullptr) {
            return false;
        }
        table_ = table;
        return true;
    }

    const void* Table() const { return table_; }

private:
    const void* table_ = nullptr;
    const ZR_ServiceTable* services_;
    const char* name_;
    int32_t version_;
};

/// The float iteration under a lease of its service. Returns 13 when the service is missing,
/// else the host's result; exceptions of the host pass through after the lease has ended.
ZR_Err IterateFloatLeased(const HostRequest* request, int32_t progress_base, int32_t progress_final,
                          const ZR_LayerDef* source, const ZR_Rect* area, Sampler* sampler,
                          ZR_KernelFloat kernel, ZR_LayerDef* output) {
    ServiceLease lease(request->services, ZR_ITERATE_FLOAT_SUITE, ZR_ITERATE_FLOAT_SUITE_VERSION);
    if (!lease.Acquire()) {
        return kErrMissingService;
    }
    const auto* suite = static_cast<const ZR_IterateFloatSuite1*>(lease.Table());
    return suite->IterateFloat(request, progress_base, progress_final, source, area, sampler,
                               kernel, output);
}

}  // namespace

ZR_Err IteratePixels8(const HostRequest* request, int32_t progress_base, int32_t progress_final,
                      const ZR_LayerDef* source, const ZR_Rect* area, Sampler* sampler,
                      ZR_Kernel8 kernel, ZR_LayerDef* output) {
    return request->utils->Iterate8(request, progress_base, progress_final, source, area, sampler,
                                    kernel, output);
}

ZR_Err IteratePixels16(const HostRequest* request, int32_t progress_base, int32_t progress_final,
                       const ZR_LayerDef* source, const ZR_Rect* area, Sampler* sampler,
                       ZR_Kernel16 kernel, ZR_LayerDef* output) {
    return request->utils->Iterate16(request, progress_base, progress_final, source, area, sampler,
                                     kernel, output);
}

ZR_Err IteratePixelsFloat(const HostRequest* request, int32_t progress_base, int32_t progress_final,
                          const ZR_LayerDef* source, const ZR_Rect* area, Sampler* sampler,
                          ZR_KernelFloat kernel, ZR_LayerDef* output) {
    // One of the two places where exceptions become error codes: an int carries its code, an
    // exhausted memory is 4, anything else passes on to the render driver.
    try {
        return IterateFloatLeased(request, progress_base, progress_final, source, area, sampler,
                                  kernel, output);
    } catch (int code) {
        return code;
    } catch (const std::bad_alloc&) {
        return kErrOutOfMemory;
    }
}

}  // namespace lentora
