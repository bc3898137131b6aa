// SPDX-License-Identifier: Apache-2.0
// Sampling sources: a layer descriptor over an image together with the host's per-layer sampling
// data (the reconstruction filter of its point samples and the summed-area table that area
// sampling builds on first use). The host binds every layer it hands to an effect this way; tests
// use it to call the sampling operations directly.
#pragma once

#include <memory>

#include "host/host_api.h"
#include "lentora_host/image.h"
#include "lentora_host/render_options.h"

namespace lentora::host {

/// The most taps a filter has along one axis (lanczos3).
inline constexpr int kMaxFilterTaps = 6;

/// Taps of a filter along one axis: 2, 4 or 6.
int FilterTaps(Filter filter);

/// The normalised weights of a filter's taps along one axis for a sample at fraction / 65536
/// past a pixel centre c: weights[i] belongs to the pixel at c - FilterTaps / 2 + 1 + i. At a
/// fraction of 0 the interpolating filters (bilinear, cubic, lanczos3) weigh c alone.
void FilterWeights(Filter filter, uint32_t fraction, double (&weights)[kMaxFilterTaps]);

/// A layer over an image's pixels whose host_data carries the sampling data. The image must
/// outlive the source, and the source must outlive every sampling call that reads its Layer().
/// Its point samples use filter; bilinear ones are exact in integers, the others are rounded
/// and clamped to the channel's range at 8 and 16 bits and left unclamped in float.
class SamplingSource {
public:
    explicit SamplingSource(const Image& image, int32_t origin_x = 0, int32_t origin_y = 0,
                            Filter filter = Filter::kBilinear);
    ~SamplingSource();
    SamplingSource(const SamplingSource&) = delete;
    SamplingSource& operator=(const SamplingSource&) = delete;

    /// The descriptor to hand to sampling operations (SampleRequest.source_layer).
    const ZR_LayerDef* Layer() const { return &layer_; }
    ZR_LayerDef* Layer() { return &layer_; }

    struct Tables;

private:
    ZR_LayerDef layer_{};
    std::unique_ptr<Tables> tables_;
};

}  // namespace lentora::host
