// SPDX-License-Identifier: Apache-2.0
// The settings snapshot: the six parameters read at the request's time and converted into the
// units of the lens geometry.
#include "params/params.h"

namespace lentora {
namespace {

/// 1/65536, exactly: converts 16.16 fixed point to a number.
constexpr double kFixedToDouble = 1.0 / 65536.0;

/// The order in which the parameters are read.
constexpr int32_t kReadOrder[] = {kParamFov,         kParamReverse, kParamOptimal,
                                  kParamOrientation, kParamResize,  kParamCenter};

/// Stores the value that record carries for parameter index into its field.
void Store(int32_t index, const ParamRecord& record, LensSettings& settings) {
    switch (index) {
        case kParamFov:
            settings.fov_degrees = static_cast<double>(record.u.slider.value) * kFixedToDouble;
            break;
        case kParamReverse:
            settings.reverse = record.u.checkbox.value != 0;
            break;
        case kParamOptimal:
            settings.optimal = record.u.checkbox.value != 0;
            break;
        case kParamOrientation:
            settings.orientation = record.u.popup.value;
            break;
        case kParamResize:
            settings.resize = record.u.popup.value;
            break;
        case kParamCenter:
            settings.center_x =
                static_cast<float>(static_cast<double>(record.u.point.x) * kFixedToDouble);
            settings.center_y =
                static_cast<float>(static_cast<double>(record.u.point.y) * kFixedToDouble);
            break;
        default:
            break;
    }
}

}  // namespace

ZR_Err ReadSettings(const HostRequest& request, LensSettings& settings) {
    const ZR_ParamOps& ops = *request.params;
    for (const int32_t index : kReadOrder) {
        ParamRecord record{};
        if (const ZR_Err err = ops.ReadParam(request.effect_ref, index, request.current_time,
                                             request.time_step, request.time_scale, &record);
            err != 0) {
            return err;
        }
        Store(index, record, settings);
        if (const ZR_Err err = ops.ReleaseParam(request.effect_ref, &record); err != 0) {
            return err;
        }
    }
    return 0;
}

}  // namespace lentora
