// SPDX-License-Identifier: Apache-2.0
// Sizing of the output: frame preparation (command 10) answers the output size and the input's
// origin in it; region negotiation (command 23) requests the input and reports the produced and
// reachable output rectangles. Both grow the output only when distortion is removed.
#include "geometry/frame.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "geometry/bounds.h"
#include "lens/lens_model.h"
#include "params/params.h"
#include "render/sampler.h"

namespace lentora {
namespace {

PixelRect FromHost(const ZR_Rect& rect) { return {rect.left, rect.top, rect.right, rect.bottom}; }

ZR_Rect ToHost(const PixelRect& rect) { return {rect.left, rect.top, rect.right, rect.bottom}; }

/// The input's extent along one axis at the current downsampling, as the host sizes its layers:
/// ceil(full * num / den). A degenerate ratio (den 0 or num <= 0) leaves the full size.
int32_t ProxyExtent(int32_t full, ZR_Ratio ratio) {
    if (ratio.den == 0 || ratio.num <= 0) {
        return full;
    }
    const int64_t scaled = int64_t{full} * ratio.num;
    const int64_t den = ratio.den;
    int64_t extent = scaled / den;  // truncation is the ceiling for a negative quotient
    if (scaled % den > 0) {
        ++extent;
    }
    return static_cast<int32_t>(std::clamp<int64_t>(extent, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

}  // namespace

ZR_Err PrepareFrame(HostRequest& request, HostReply& reply, ParamRecord** params) {
    const int32_t resize = params[kParamResize]->u.popup.value;

    LensSettings settings;
    if (ZR_Err err = ReadSettings(request, settings); err != 0) {
        return err;
    }

    const ZR_LayerDef& input = params[kParamInput]->u.layer;
    reply.width = input.width;
    reply.height = input.height;
    reply.origin_x = 0;
    reply.origin_y = 0;

    // The growth test reads the parameter list itself, not the snapshot.
    const int32_t fov = params[kParamFov]->u.slider.value;
    const bool grows = resize != kResizeOff && params[kParamReverse]->u.checkbox.value != 0 &&
                       fov > 0 && fov < kFov180;
    if (!grows) {
        return 0;
    }

    Sampler sampler(request, reply);
    if (ZR_Err err = BuildLensModel(request, settings, &input, sampler); err != 0) {
        return err;
    }
    const bool optimal = params[kParamOptimal]->u.checkbox.value != 0;
    const PixelRect bounds =
        ComputeExpandedBounds(sampler, input.width, input.height, optimal, resize);
    reply.width = bounds.right - bounds.left;
    reply.height = bounds.bottom - bounds.top;
    reply.origin_x = -bounds.left;
    reply.origin_y = -bounds.top;
    return 0;
}

ZR_Err NegotiateRegion(HostRequest& request, HostReply& reply, RenderExtra* extra) {
    const RegionRequest& host_request = *extra->first.region_request;
    const PixelRect host_rect = FromHost(host_request.rect);

    // Rectangles are in pixels of the input layer, which at proxy resolution is smaller than the
    // request's full-resolution width and height.
    const int32_t width = ProxyExtent(request.width, request.downsample_x);
    const int32_t height = ProxyExtent(request.height, request.downsample_y);
    const PixelRect whole{0, 0, width, height};

    LensSettings settings;
    if (ZR_Err err = ReadSettings(request, settings); err != 0) {
        return err;
    }

    // Always the whole input, together with whatever the host asked for.
    RegionRequest input_request = host_request;
    input_request.rect = ToHost(UnionRect(whole, host_rect));
    InputResult input{};
    if (ZR_Err err = extra->negotiate_callbacks->RequestInput(
            request.effect_ref, 0, 0, &input_request, request.current_time, request.time_step,
            request.time_scale, &input);
        err != 0) {
        return err;
    }

    PixelRect expanded = whole;
    const bool grows = settings.resize != kResizeOff && settings.reverse &&
                       settings.fov_degrees > 0.0 && settings.fov_degrees < 180.0;
    if (grows) {
        // The model maps points only; its source layer carries nothing but the size.
        ZR_LayerDef size_only{};
        size_only.width = width;
        size_only.height = height;
        Sampler sampler(request, reply);
        if (ZR_Err err = BuildLensModel(request, settings, &size_only, sampler); err != 0) {
            return err;
        }
        expanded = ComputeExpandedBounds(sampler, width, height, settings.optimal, settings.resize);
    }

    RegionResult& result = *extra->second.region_result;
    if (input.produced_rect.left != input.produced_rect.right) {
        PixelRect produced = UnionRect(expanded, FromHost(input.produced_rect));
        produced.left = std::max(produced.left, host_rect.left);
        produced.top = std::max(produced.top, host_rect.top);
        produced.right = std::min(produced.right, host_rect.right);
        produced.bottom = std::min(produced.bottom, host_rect.bottom);
        result.produced_rect = ToHost(produced);
    }
    result.reachable_rect = ToHost(UnionRect(expanded, FromHost(input.reachable_rect)));
    return 0;
}

}  // namespace lentora
