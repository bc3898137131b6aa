// SPDX-License-Identifier: Apache-2.0
// The Sampler: the render-time object that holds the lens model, the sample template, and the
// host's sampling operations for each pixel depth. It acquires the float sampling service when it
// is constructed and gives it back when it is destroyed.
#pragma once

#include <cstdint>

#include "host/host_api.h"
#include "lens/lens_model.h"

namespace lentora {

/// A host sampling operation for pixels of type Pixel.
template <typename Pixel>
using SampleOp = ZR_Err (*)(void* effect_ref, int32_t x, int32_t y, const SampleRequest* request,
                            Pixel* out);

/// The sampling operations of one depth and the error of their acquisition.
template <typename Pixel>
struct SamplingGroup {
    SampleOp<Pixel> point_sample = nullptr;
    SampleOp<Pixel> area_sample = nullptr;
    const HostRequest* request = nullptr;
    HostReply* reply = nullptr;
    ZR_Err error = 0;
};

/// Render-time state of one command call. Non-copyable; the destructor is the release.
class Sampler {
public:
    /// Takes the 8- and 16-bit operations from the utility table and acquires the float sampling
    /// service; a failed acquisition is recorded in sampling_float.error.
    Sampler(const HostRequest& request, HostReply& reply);
    /// Gives the float sampling service back when it was acquired.
    ~Sampler();
    Sampler(const Sampler&) = delete;
    Sampler& operator=(const Sampler&) = delete;

    /// The first nonzero error of sampling8, sampling16, sampling_float; 0 when none.
    ZR_Err FirstError() const;

    LensModel model;
    void* effect_handle = nullptr;
    SampleRequest sample_template{};  ///< zero in every field the effect does not write
    const HostRequest* request = nullptr;
    SamplingGroup<ZR_Pixel8> sampling8;
    SamplingGroup<ZR_Pixel16> sampling16;
    SamplingGroup<ZR_PixelFloat> sampling_float;
};

}  // namespace lentora
