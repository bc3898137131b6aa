// SPDX-License-Identifier: Apache-2.0
// Command 4: declares the six controls to the host, one parameter record at a time, then reports
// the parameter count.
#include <cstring>

#include "host/errors.h"
#include "host/global_block.h"
#include "host/strings.h"
#include "params/params.h"

namespace lentora {
namespace {

/// Flags of parameters 2 to 6; written once, before parameter 2.
constexpr uint32_t kParamFlagsAfterFirst = 64;
/// DeclareParam appends every parameter.
constexpr int32_t kAppend = -1;

/// The one record that serves all six declarations. It is cleared once; each declaration writes
/// only its own fields, so every other byte keeps what the earlier declarations left there.
class Declarer {
public:
    Declarer(const HostRequest& request, ZR_StringTableRef table)
        : request_(request), table_(table) {
        std::memset(&record, 0, sizeof record);
    }

    ParamRecord record;

    /// Sets id and type code and copies the localized name into the name field, cut to fit.
    void Begin(int32_t index, int32_t type, StringIndex name) {
        record.id = index;
        record.type = type;
        (void)request_.utils->CopyText(record.name, ZR_PARAM_NAME_CAPACITY, Text(name));
    }

    /// The localized text of a string table entry, as the host returns it.
    const char* Text(StringIndex index) const {
        return request_.strings->GetTableString(table_, index, 0, 0);
    }

    /// Hands the record to the host.
    ZR_Err Declare() const {
        return request_.params->DeclareParam(request_.effect_ref, kAppend, &record);
    }

private:
    const HostRequest& request_;
    ZR_StringTableRef table_;
};

}  // namespace

ZR_Err DeclareParameters(HostRequest& request, HostReply& reply) {
    const GlobalBlock* block = GlobalBlockOf(request);
    if (block == nullptr) {
        return kErrNotStarted;
    }
    Declarer declarer(request, block->string_table);
    ParamRecord& record = declarer.record;

    {  // 1: field of view, degrees in 16.16.
        declarer.Begin(kParamFov, ZR_PARAM_FIXED_SLIDER, kStrFovName);
        ZR_SliderValue& slider = record.u.slider;
        slider.value = 0;
        slider.text1[0] = '\0';
        slider.text2[0] = '\0';
        slider.valid_min = 0;
        slider.valid_max = kFovMaxAccepted;
        slider.slider_min = 0;
        slider.slider_max = kFovSliderMax;
        slider.default_value = 0;
        slider.precision = 1;
        slider.display_flags = 0;
        if (const ZR_Err err = declarer.Declare(); err != 0) return err;
    }
    record.flags = kParamFlagsAfterFirst;
    {  // 2: reverse checkbox; its visible text is the label.
        declarer.Begin(kParamReverse, ZR_PARAM_CHECKBOX, kStrReverseName);
        ZR_CheckboxValue& checkbox = record.u.checkbox;
        checkbox.value = 0;
        checkbox.default_value = 0;
        checkbox.label = declarer.Text(kStrReverseLabel);
        if (const ZR_Err err = declarer.Declare(); err != 0) return err;
    }
    {  // 3: orientation popup, Horizontal | Vertical | Diagonal.
        declarer.Begin(kParamOrientation, ZR_PARAM_POPUP, kStrOrientationName);
        ZR_PopupValue& popup = record.u.popup;
        popup.value = kHorizontal;
        popup.choice_count = 3;
        popup.default_choice = kHorizontal;
        popup.choices = declarer.Text(kStrOrientationChoices);
        if (const ZR_Err err = declarer.Declare(); err != 0) return err;
    }
    {  // 4: view centre, pixels in 16.16.
        declarer.Begin(kParamCenter, ZR_PARAM_POINT, kStrCenterName);
        ZR_PointValue& point = record.u.point;
        point.x = kCenterDefault;
        point.y = kCenterDefault;
        point.flags = 0;
        point.default_x = kCenterDefault;
        point.default_y = kCenterDefault;
        if (const ZR_Err err = declarer.Declare(); err != 0) return err;
    }
    {  // 5: optimal pixels checkbox; its visible text is the label.
        declarer.Begin(kParamOptimal, ZR_PARAM_CHECKBOX, kStrOptimalName);
        ZR_CheckboxValue& checkbox = record.u.checkbox;
        checkbox.value = 0;
        checkbox.default_value = 0;
        checkbox.label = declarer.Text(kStrOptimalLabel);
        if (const ZR_Err err = declarer.Declare(); err != 0) return err;
    }
    {  // 6: resize popup, Off | Max 2X | Max 4X | Unlimited.
        declarer.Begin(kParamResize, ZR_PARAM_POPUP, kStrResizeName);
        ZR_PopupValue& popup = record.u.popup;
        popup.value = kResizeOff;
        popup.choice_count = 4;
        popup.default_choice = kResizeOff;
        popup.choices = declarer.Text(kStrResizeChoices);
        if (const ZR_Err err = declarer.Declare(); err != 0) return err;
    }
    reply.param_count = kParamCount;
    return 0;
}

}  // namespace lentora
