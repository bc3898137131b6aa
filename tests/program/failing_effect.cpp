// SPDX-License-Identifier: Apache-2.0
// A stand-in effect module for the program's end-to-end tests: it registers and declares the six
// controls Lentora has, and refuses every frame with a message of its own, so that the tests can
// see how the program shows an error the effect reports.
#include <cstring>

#include "host/host_api.h"

namespace {

// Answers the host's commands without rendering anything. PluginDataEntryFunction gives the host
// the name of FilterMain, which then dispatches on the command: the declare command walks a table
// of controls, the four frame and region commands end in Refuse, and the rest succeed with nothing
// done. No state is kept between calls; results travel through HostReply and the returned code,
// where 0 means success.
constexpr const char* kMessage = "Failing effect: this frame cannot be rendered (test message).";

ZR_Err Declare(HostRequest* request, int32_t id, int32_t type, const char* name,
               void (*fill)(ParamRecord&)) {
    ParamRecord record;
    // Zeroing comes first because each fill sets only some fields of its union member; it also
    // supplies the terminator for a name cut off by the strncpy below.
    std::memset(&record, 0, sizeof record);
    record.id = id;
    record.type = type;
    std::strncpy(record.name, name, sizeof record.name - 1);
    fill(record);
    // The record is a local, so its address is valid only during this call.
    return request->params->DeclareParam(request->effect_ref, -1, &record);
}

ZR_Err DeclareControls(HostRequest* request, HostReply* reply) {
    const struct {
        int32_t type;
        const char* name;
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        void (*fill)(ParamRecord&);
    } controls[] = {
        {ZR_PARAM_FIXED_SLIDER, "Field Of View (FOV)",
         [](ParamRecord& r) {
             r.u.slider.valid_max = 0xB3FFFF;
             r.u.slider.slider_max = 0x5A0000;
         }},
        {ZR_PARAM_CHECKBOX, "", [](ParamRecord& r) { r.u.checkbox.label = "Reverse"; }},
        {ZR_PARAM_POPUP, "FOV Orientation",
         [](ParamRecord& r) {
             r.u.popup.value = 1;
             // Must match the entries in choices: two bars separate three names.
             r.u.popup.choice_count = 3;
             r.u.popup.default_choice = 1;
             r.u.popup.choices = "Horizontal|Vertical|Diagonal";
         }},
        {ZR_PARAM_POINT, "View Center",
         [](ParamRecord& r) {
             r.u.point.x = r.u.point.default_x = 0x320000;
             r.u.point.y = r.u.point.default_y = 0x320000;
         }},
        {ZR_PARAM_CHECKBOX, "", [](ParamRecord& r) { r.u.checkbox.label = "Optimal"; }},
        {ZR_PARAM_POPUP, "Resize",
         [](ParamRecord& r) {
             r.u.popup.value = 1;
             r.u.popup.choice_count = 4;
             r.u.popup.default_choice = 1;
             r.u.popup.choices = "Off|Max 2X|Max 4X|Unlimited";
         }},
    };
    int32_t id = 1;
    for (const auto& control : controls) {
        // Ids follow the row order, 1 to 6, so moving a row renumbers the controls. The first
        // nonzero result stops the loop and leaves param_count unset.
        if (ZR_Err err = Declare(request, id++, control.type, control.name, control.fill)) {
            return err;
        }
    }
    // One more than the six rows above; it is not computed from the table, so adding a row means
    // changing it too.
    reply->param_count = 7;
    return 0;
}

ZR_Err Refuse(HostReply* reply) {
    // OR keeps flags already set in the reply.
    reply->out_flags |= ZR_OUT_FLAG_DISPLAY_ERROR;
    std::strncpy(reply->message, kMessage, sizeof reply->message - 1);
    return 7;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) ZR_Err FilterMain(int32_t command,
                                                                    HostRequest* request,
                                                                    HostReply* reply, ParamRecord**,
                                                                    ZR_LayerDef*, RenderExtra*) {
    switch (command) {
        case ZR_CMD_DECLARE_PARAMS:
            return DeclareControls(request, reply);
        case ZR_CMD_PREPARE_FRAME:
        case ZR_CMD_RENDER_FRAME:
        case ZR_CMD_NEGOTIATE_REGION:
        case ZR_CMD_RENDER_REGION:
            return Refuse(reply);
        default:
            return 0;
    }
}

extern "C" __attribute__((visibility("default"))) ZR_Err PluginDataEntryFunction(
    void* host_context, ZR_RegisterCallback callback) {
    // The string "FilterMain" must match the exported function's name, which extern "C" keeps
    // unmangled.
    return callback(host_context, "$$$/Test/Name=Failing Effect", "TEST Failing",
                    "$$$/Test/Category=Test", "FilterMain", ZR_KIND_EFFECT, 1, 0, 0);
}
