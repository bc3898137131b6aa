// SPDX-License-Identifier: Apache-2.0
// The six controls: their declaration, the snapshot of their values at a time, and the control
// refresh that enables the resize control only while distortion is removed.
#pragma once

#include <cstdint>

#include "host/host_api.h"

namespace lentora {

/// Indices in the parameter list the host hands in (0 is the input layer).
enum ParamIndex : int32_t {
    kParamInput = 0,
    kParamFov = 1,
    kParamReverse = 2,
    kParamOrientation = 3,
    kParamCenter = 4,
    kParamOptimal = 5,
    kParamResize = 6,
    kParamCount = 7,
};

/// Choices of the orientation popup.
enum Orientation : int32_t { kHorizontal = 1, kVertical = 2, kDiagonal = 3 };

/// Choices of the resize popup.
enum Resize : int32_t { kResizeOff = 1, kResizeMax2x = 2, kResizeMax4x = 3, kResizeUnlimited = 4 };

/// 16.16 constants of the declaration.
inline constexpr int32_t kFixedOne = 0x10000;
inline constexpr int32_t kFovMaxAccepted = 0xB3FFFF;  ///< 179.99998474121094
inline constexpr int32_t kFov180 = 0xB40000;
inline constexpr int32_t kFovSliderMax = 0x5A0000;   ///< 90.0
inline constexpr int32_t kCenterDefault = 0x320000;  ///< 50.0

/// The parameters' values at one time, in the units the lens geometry works in.
struct LensSettings {
    double fov_degrees = 0.0;
    bool reverse = false;
    bool optimal = false;
    int32_t orientation = kHorizontal;
    float center_x = 0.0f;
    float center_y = 0.0f;
    int32_t resize = kResizeOff;
};

/// Command 4: declares the six controls and reports the parameter count 7.
ZR_Err DeclareParameters(HostRequest& request, HostReply& reply);

/// Reads the six parameters at the request's time, in the order 1, 2, 5, 3, 6, 4.
ZR_Err ReadSettings(const HostRequest& request, LensSettings& settings);

/// Commands 13 and 14: enables the resize control while reverse is on; always returns 0.
ZR_Err RefreshControls(HostRequest& request, HostReply& reply, ParamRecord** params);

}  // namespace lentora
