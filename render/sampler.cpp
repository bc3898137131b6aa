// SPDX-License-Identifier: Apache-2.0
// The Sampler: takes the host's sampling operations for each depth and holds the float sampling
// service for the length of one command.
#include "render/sampler.h"

#include "host/suites.h"

namespace lentora {

Sampler::Sampler(const HostRequest& host_request, HostReply& reply) {
    const ZR_UtilityTable& utils = *host_request.utils;

    // Each group keeps the addresses of the request and the reply, so both must outlive the
    // Sampler. The destructor reaches them again through the float group.
    sampling8.request = &host_request;
    sampling8.reply = &reply;
    sampling8.point_sample = utils.PointSample8;
    sampling8.area_sample = utils.AreaSample8;

    sampling16.request = &host_request;
    sampling16.reply = &reply;
    sampling16.point_sample = utils.PointSample16;
    sampling16.area_sample = utils.AreaSample16;

    sampling_float.request = &host_request;
    sampling_float.reply = &reply;
    const void* table = nullptr;
    sampling_float.error = AcquireSuite(host_request, reply, ZR_SAMPLING_FLOAT_SUITE,
                                        ZR_SAMPLING_FLOAT_SUITE_VERSION, nullptr, &table);
    // On failure the code stays in the group and both float operations remain null, so the error
    // has to be checked before either is called.
    if (sampling_float.error == 0) {
        const auto* suite = static_cast<const ZR_SamplingFloatSuite1*>(table);
        sampling_float.point_sample = suite->PointSampleFloat;
        sampling_float.area_sample = suite->AreaSampleFloat;
    }
}

Sampler::~Sampler() {
    // Error 0 marks a successful acquisition. Releasing with the same name and version keeps the
    // two calls paired, once per object since copying is deleted.
    if (sampling_float.error == 0) {
        (void)ReleaseSuite(*sampling_float.request, *sampling_float.reply, ZR_SAMPLING_FLOAT_SUITE,
                           ZR_SAMPLING_FLOAT_SUITE_VERSION, nullptr);
    }
}

ZR_Err Sampler::FirstError() const {
    if (sampling8.error != 0) return sampling8.error;
    if (sampling16.error != 0) return sampling16.error;
    return sampling_float.error;
}

}  // namespace lentora
