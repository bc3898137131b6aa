// Sampling sources: a layer descriptor over an image together with the host's per-layer sampling
// data (the summed-area table that area sampling builds on first use). The host binds every layer
// it hands to an effect this way; tests use it to call the sampling operations directly.
#pragma once

#include <memory>

#include "host/host_api.h"
#include "lentora_host/image.h"

namespace lentora::host {

/// A layer over an image's pixels whose host_data carries the sampling data. The image must
/// outlive the source, and the source must outlive every sampling call that reads its Layer().
class SamplingSource {
public:
    explicit SamplingSource(const Image& image, int32_t origin_x = 0, int32_t origin_y = 0);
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
