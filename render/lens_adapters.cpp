// SPDX-License-Identifier: Apache-2.0
// The lens model and the radial mappings over the Sampler: each reads the model and the host math
// through the Sampler's request and calls the pure arithmetic of lens/.
#include "host/host_api.h"
#include "lens/lens_model.h"
#include "lens/mappings.h"
#include "render/sampler.h"

namespace lentora {

ZR_Err BuildLensModel(const HostRequest& request, const LensSettings& settings,
                      const ZR_LayerDef* source, Sampler& sampler) {
    if (!ComputeLensModel(request, settings, LensMathOf(*request.utils), sampler.model)) {
        return 0;
    }
    sampler.request = &request;
    sampler.effect_handle = request.effect_ref;
    sampler.sample_template.source_layer = source;
    return 0;
}

namespace {

// A Sampler whose model was not built has no request; its zeroed model puts every point outside
// the lens, so the mappings return before they would use the math or the quality.
LensMath MathOf(const Sampler& sampler) {
    const HostRequest* request = sampler.request;
    return request != nullptr && request->utils != nullptr ? LensMathOf(*request->utils)
                                                           : LensMath{};
}

bool HighQuality(const Sampler& sampler) {
    return sampler.request != nullptr && sampler.request->quality == ZR_QUALITY_HIGH;
}

}  // namespace

MapResult MapForward(const Sampler& sampler, int32_t& x, int32_t& y, SampleRequest& footprint) {
    return MapForwardCore(sampler.model, MathOf(sampler), HighQuality(sampler), x, y, footprint);
}

MapResult MapReverse(const Sampler& sampler, int32_t& x, int32_t& y, SampleRequest& footprint) {
    return MapReverseCore(sampler.model, MathOf(sampler), x, y, footprint);
}

MapResult MapForwardOptimal(const Sampler& sampler, int32_t& x, int32_t& y,
                            SampleRequest& footprint) {
    return MapForwardOptimalCore(sampler.model, MathOf(sampler), HighQuality(sampler), x, y,
                                 footprint);
}

MapResult MapReverseOptimal(const Sampler& sampler, int32_t& x, int32_t& y,
                            SampleRequest& footprint) {
    return MapReverseOptimalCore(sampler.model, MathOf(sampler), x, y, footprint);
}

bool MapPointForward(const Sampler& sampler, double x, double y, double& out_x, double& out_y) {
    return MapPointForwardCore(sampler.model, MathOf(sampler), x, y, out_x, out_y);
}

bool MapPointForwardOptimal(const Sampler& sampler, double x, double y, double& out_x,
                            double& out_y) {
    return MapPointForwardOptimalCore(sampler.model, MathOf(sampler), x, y, out_x, out_y);
}

}  // namespace lentora
