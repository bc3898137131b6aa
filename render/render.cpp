// SPDX-License-Identifier: Apache-2.0
// The render driver: both render commands end in RenderDistortion, which copies the input, clears
// the output, or builds the lens model and lets the host iterate a kernel over the output.
#include "render/render.h"

#include <exception>

#include "hostlibs/q_util.h"
#include "hostlibs/zr_world.h"
#include "lens/lens_model.h"
#include "params/params.h"
#include "render/iterate.h"
#include "render/kernels.h"
#include "render/sampler.h"

namespace lentora {
namespace {

/// Component identifier reported with a failed depth verification.
constexpr uint32_t kVerificationIdentifier = 0x2503E7;
constexpr const char* kUnknownDepthMessage = "Unknown world bitdepth in##CONDITIONNAME";

/// The output's depth from the pixel-world library. One of the two places where exceptions become
/// error codes: an int carries its code, a std::exception is translated and reported by the
/// utility library; depth keeps its value then. Other exceptions pass on.
ZR_Err QueryDepth(const ZR_LayerDef* output, int& depth) {
    try {
        depth = ZRp_WorldDepth(output, false);
        return 0;
    } catch (int code) {
        return code;
    } catch (const std::exception& error) {
        return Q_TranslateAndReportException(error);
    }
}

/// Lets the host iterate kernel over output while a view of the output's pixel type is alive.
template <typename Pixel, typename Kernel, typename Iteration>
ZR_Err IterateWithView(Iteration iterate, HostRequest& request, Sampler& sampler, Kernel kernel,
                       ZR_LayerDef* output) {
    const ZR_WorldX<Pixel> view(output, false);
    return iterate(&request, 0, output->height, nullptr, nullptr, &sampler, kernel, output);
}

}  // namespace

ZR_Err RenderFrame(HostRequest& request, HostReply& reply, ParamRecord** params,
                   ZR_LayerDef* output) {
    return RenderDistortion(request, reply, &params[kParamInput]->u.layer, output);
}

ZR_Err RenderRegion(HostRequest& request, HostReply& reply, RenderExtra* extra) {
    const RegionRenderCallbacks& callbacks = *extra->second.render_callbacks;
    ZR_LayerDef* input = nullptr;
    if (ZR_Err err = callbacks.FetchInputPixels(request.effect_ref, 0, &input); err != 0) {
        return err;
    }
    ZR_LayerDef* output = nullptr;
    if (ZR_Err err = callbacks.FetchOutputPixels(request.effect_ref, &output); err != 0) {
        return err;
    }
    return RenderDistortion(request, reply, input, output);
}

ZR_Err RenderDistortion(HostRequest& request, HostReply& reply, const ZR_LayerDef* input,
                        ZR_LayerDef* output) {
    // The Sampler gives the float sampling service back on every way out, exceptions included.
    Sampler sampler(request, reply);

    LensSettings settings;
    if (ZR_Err err = ReadSettings(request, settings); err != 0) {
        return err;
    }
    // Copy and clear go ahead whether or not the float sampling service was acquired.
    if (settings.fov_degrees <= 0.0) {
        return request.utils->CopyLayer(request.effect_ref, input, output, nullptr, nullptr);
    }
    if (settings.fov_degrees >= 180.0) {
        return request.utils->ClearLayer(request.effect_ref, nullptr, nullptr, output);
    }

    if (ZR_Err err = sampler.FirstError(); err != 0) {
        return err;
    }
    if (ZR_Err err = BuildLensModel(request, settings, input, sampler); err != 0) {
        return err;
    }
    sampler.model.origin_x = request.output_origin_x;
    sampler.model.origin_y = request.output_origin_y;

    const KernelFamily& family = ChooseKernelFamily(settings.optimal, settings.reverse);
    int depth = 0;
    if (ZR_Err err = QueryDepth(output, depth); err != 0) {
        return err;
    }
    switch (depth) {
        case ZR_DEPTH_8:
            return IterateWithView<ZR_Pixel8>(IteratePixels8, request, sampler, family.kernel8,
                                              output);
        case ZR_DEPTH_16:
            return IterateWithView<ZR_Pixel16>(IteratePixels16, request, sampler, family.kernel16,
                                               output);
        case ZR_DEPTH_FLOAT:
            return IterateWithView<ZR_PixelFloat>(IteratePixelsFloat, request, sampler,
                                                  family.kernel_float, output);
        default:
            (void)Q_ReportFailedVerification(kVerificationIdentifier, family.site, 0,
                                             kUnknownDepthMessage);
            return kErrBadDepth;
    }
}

}  // namespace lentora
