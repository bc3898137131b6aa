// SPDX-License-Identifier: Apache-2.0
// An effect instance: the command sequence of its life, the host's model of its controls and
// values, the parameter operations and region callbacks, and the two render paths.
#include "lentora_host/effect.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "host_internal.h"
#include "lentora_host/errors.h"
#include "lentora_host/sampling.h"
#include "sampling_plan.h"

namespace lentora::host {

using detail::CallContext;
using detail::ContextOf;
using detail::HostCore;

namespace {

/// Time units of one frame in the requests this host sends.
constexpr int32_t kTimeStep = 100;

/// UI flag of a control shown disabled.
constexpr uint32_t kUiFlagDisabled = 32;

/// 16.16 value of a number, rounded to nearest and held in the 32-bit range.
int32_t ToFixedRounded(double value) {
    const double scaled = std::round(value * 65536.0);
    return static_cast<int32_t>(std::clamp(scaled, -2147483648.0, 2147483647.0));
}

bool FitsFixed(double value) { return std::isfinite(value) && std::fabs(value) < 32768.0; }

std::string Number(double v) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.10g", v);
    return buffer;
}

const char* CommandName(int32_t command) {
    switch (command) {
        case ZR_CMD_ABOUT:
            return "about";
        case ZR_CMD_STARTUP:
            return "start-up";
        case ZR_CMD_SHUTDOWN:
            return "shutdown";
        case ZR_CMD_DECLARE_PARAMS:
            return "parameter declaration";
        case ZR_CMD_PREPARE_FRAME:
            return "frame preparation";
        case ZR_CMD_RENDER_FRAME:
            return "frame render";
        case ZR_CMD_UPDATE_PARAMS_UI:
        case ZR_CMD_PARAMS_CHANGED:
            return "control refresh";
        case ZR_CMD_NEGOTIATE_REGION:
            return "region negotiation";
        case ZR_CMD_RENDER_REGION:
            return "region render";
        default:
            return "command";
    }
}

std::string ReplyMessage(const HostReply& reply) {
    return std::string(reply.message, strnlen(reply.message, sizeof reply.message));
}

std::vector<std::string> SplitChoices(const char* text) {
    std::vector<std::string> choices;
    if (text == nullptr || *text == '\0') {
        return choices;
    }
    std::string current;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '|') {
            choices.push_back(current);
            current.clear();
        } else {
            current += *p;
        }
    }
    choices.push_back(current);
    return choices;
}

std::string Simplified(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return out;
}

}  // namespace

struct Effect::State {
    const Module* module = nullptr;
    EffectInfo info;
    EffectOptions options;
    HostCore core;
    ZR_Handle global_handle = nullptr;
    bool started = false;

    std::vector<ParamRecord> declared{ParamRecord{}};  ///< by parameter index; 0 is the layer
    std::vector<uint32_t> ui_flags{0};
    std::vector<ControlInfo> controls;  ///< index - 1
    std::vector<ParamValue> values;     ///< index - 1
    std::vector<std::string> messages;  ///< shown by the effect while succeeding

    std::unique_ptr<tbb::task_arena> arena;
    int32_t arena_threads = -1;

    detail::PlanStore plans;  ///< sampling plans of earlier frames (RenderSettings::replay)

    ~State();

    CallContext NewContext() {
        CallContext call;
        call.core = &core;
        call.state = this;
        return call;
    }

    HostRequest NewRequest(CallContext& call) {
        HostRequest request{};
        request.params = &core.tables.params;
        request.strings = &core.tables.strings;
        request.utils = &core.tables.utils;
        request.effect_ref = &call;
        request.quality = ZR_QUALITY_HIGH;
        request.time_step = kTimeStep;
        request.time_scale = 24 * kTimeStep;
        request.downsample_x = {1, 1};
        request.downsample_y = {1, 1};
        request.pixel_aspect = {1, 1};
        request.global_handle = global_handle;
        request.services = core.tables.offer_service_table ? &core.tables.services : nullptr;
        return request;
    }

    /// Sends command and returns its result; the effect's messages of a success are kept.
    ZR_Err Send(int32_t command, CallContext& call, HostRequest& request, HostReply& reply,
                ParamRecord** params, ZR_LayerDef* output, RenderExtra* extra) {
        detail::CurrentCallScope scope(&call);
        const ZR_Err err = info.filter_main(command, &request, &reply, params, output, extra);
        reply.message[ZR_MESSAGE_CAPACITY - 1] = '\0';
        if (err == 0 && (reply.out_flags & ZR_OUT_FLAG_DISPLAY_ERROR) != 0) {
            messages.push_back(ReplyMessage(reply));
        }
        return err;
    }

    /// Throws HostError for a failed command: the effect's message when it showed one.
    void Check(int32_t command, ZR_Err err, const HostReply& reply) const {
        if (err == 0) {
            return;
        }
        std::string text;
        if ((reply.out_flags & ZR_OUT_FLAG_DISPLAY_ERROR) != 0 && reply.message[0] != '\0') {
            text = ReplyMessage(reply);
        } else {
            text =
                info.display_name + ": " + CommandName(command) + " failed: " + ErrorCodeText(err);
        }
        if (command == ZR_CMD_STARTUP && !core.load_error.empty()) {
            text += " (" + core.load_error + ")";
        }
        throw HostError(text, err);
    }

    /// The key a control takes when no value was set.
    Keyframe DefaultKey(const ControlInfo& control) const {
        if (control.kind == ControlKind::kPoint) {
            return Keyframe{0.0, control.default_x_percent, control.default_y_percent};
        }
        return Keyframe{0.0, control.default_value, 0.0};
    }

    /// The value of control index at frame in user units; a point's default resolved against a
    /// layer of width x height.
    Keyframe ValueAt(int32_t index, double frame, int32_t width, int32_t height) const {
        const ControlInfo& control = controls[index - 1];
        const ParamValue& value = values[index - 1];
        const bool percent = value.IsDefault() || value.percent;
        Keyframe key =
            value.IsDefault() ? DefaultKey(control) : host::ValueAt(value, control.kind, frame);
        if (control.kind == ControlKind::kPoint && percent) {
            key.x = key.x / 100.0 * width;
            key.y = key.y / 100.0 * height;
        }
        return key;
    }

    /// Fills record with parameter index's value at frame for the call's layer and proxy.
    void FillRecord(const CallContext& call, int32_t index, double frame,
                    ParamRecord& record) const {
        if (index == 0) {
            record = ParamRecord{};
            record.type = ZR_PARAM_LAYER;
            if (call.input_layer != nullptr) {
                record.u.layer = *call.input_layer;
            }
            return;
        }
        record = declared[index];
        record.ui_flags = ui_flags[index];
        const Keyframe key = ValueAt(index, frame, call.full_width, call.full_height);
        switch (controls[index - 1].kind) {
            case ControlKind::kSlider:
                record.u.slider.value = ToFixedRounded(key.x);
                break;
            case ControlKind::kCheckbox:
                record.u.checkbox.value = key.x != 0.0 ? 1 : 0;
                break;
            case ControlKind::kPopup:
                record.u.popup.value = static_cast<int32_t>(std::lround(key.x));
                break;
            case ControlKind::kPoint:
                // Pixels of the layer as presented: scaled by the proxy factor.
                record.u.point.x = ToFixedRounded(key.x * call.downsample_x.Value());
                record.u.point.y = ToFixedRounded(key.y * call.downsample_y.Value());
                break;
            case ControlKind::kLayer:
                break;
        }
    }

    /// The parameter list of a command at frame: records and the pointers handed over.
    void BuildParamList(const CallContext& call, double frame, std::vector<ParamRecord>& records,
                        std::vector<ParamRecord*>& list) const {
        records.resize(declared.size());
        list.resize(declared.size());
        for (size_t i = 0; i < declared.size(); ++i) {
            FillRecord(call, static_cast<int32_t>(i), frame, records[i]);
            list[i] = &records[i];
        }
    }

    /// Sends a command that needs only the parameter list (about, declare, refresh).
    HostReply SendSimple(int32_t command) {
        CallContext call = NewContext();
        HostRequest request = NewRequest(call);
        std::vector<ParamRecord> records;
        std::vector<ParamRecord*> list;
        BuildParamList(call, 0.0, records, list);
        HostReply reply{};
        const ZR_Err err = Send(command, call, request, reply, list.data(), nullptr, nullptr);
        Check(command, err, reply);
        return reply;
    }

    tbb::task_arena* Arena(int32_t threads) {
        if (arena == nullptr || arena_threads != threads) {
            arena = threads == 0 ? std::make_unique<tbb::task_arena>()
                                 : std::make_unique<tbb::task_arena>(threads);
            arena_threads = threads;
        }
        return arena.get();
    }
};

Effect::State::~State() {
    if (started) {
        CallContext call = NewContext();
        HostRequest request = NewRequest(call);
        HostReply reply{};
        (void)Send(ZR_CMD_SHUTDOWN, call, request, reply, nullptr, nullptr, nullptr);
        global_handle = nullptr;
    }
    const int64_t dropped = detail::DropStringTablesOf(&core);
    if (options.final_counters != nullptr) {
        std::lock_guard lock(core.mutex);
        *options.final_counters = core.counters;
    }
#ifndef NDEBUG
    const HostCounters& counters = core.counters;
    if (!counters.Balanced() || dropped != 0) {
        std::fprintf(stderr, "lentora host: %s at shutdown of %s\n", counters.Imbalance().c_str(),
                     info.unique_name.c_str());
    }
#else
    (void)dropped;
#endif
}

namespace {

/// The instance behind an effect reference, or null.
Effect::State* StateOf(void* effect_ref) {
    CallContext* call = ContextOf(effect_ref);
    return call != nullptr ? call->state : nullptr;
}

ZR_Err DeclareParamOp(void* effect_ref, int32_t, const ParamRecord* record) {
    Effect::State* state = StateOf(effect_ref);
    if (state == nullptr || record == nullptr) {
        return kErrBadArgument;
    }
    ControlInfo control;
    control.index = static_cast<int32_t>(state->declared.size());
    control.id = record->id;
    control.name.assign(record->name, strnlen(record->name, sizeof record->name));
    control.flags = record->flags;
    switch (record->type) {
        case ZR_PARAM_FIXED_SLIDER: {
            const ZR_SliderValue& s = record->u.slider;
            control.kind = ControlKind::kSlider;
            control.valid_min = s.valid_min / 65536.0;
            control.valid_max = s.valid_max / 65536.0;
            control.slider_min = s.slider_min / 65536.0;
            control.slider_max = s.slider_max / 65536.0;
            control.default_value = s.default_value / 65536.0;
            control.precision = s.precision;
            break;
        }
        case ZR_PARAM_CHECKBOX:
            control.kind = ControlKind::kCheckbox;
            control.label = record->u.checkbox.label != nullptr ? record->u.checkbox.label : "";
            control.default_value = record->u.checkbox.default_value != 0 ? 1.0 : 0.0;
            break;
        case ZR_PARAM_POPUP:
            control.kind = ControlKind::kPopup;
            control.choices = SplitChoices(record->u.popup.choices);
            control.default_value = record->u.popup.default_choice;
            if (static_cast<size_t>(std::max<int16_t>(record->u.popup.choice_count, 0)) !=
                control.choices.size()) {
                return kErrBadArgument;
            }
            break;
        case ZR_PARAM_POINT:
            control.kind = ControlKind::kPoint;
            control.default_x_percent = record->u.point.default_x / 65536.0;
            control.default_y_percent = record->u.point.default_y / 65536.0;
            break;
        default:
            return kErrBadArgument;
    }
    control.display_name = control.name.empty() ? control.label : control.name;
    state->declared.push_back(*record);
    state->ui_flags.push_back(record->ui_flags);
    state->controls.push_back(std::move(control));
    state->values.emplace_back();
    return 0;
}

ZR_Err ReadParamOp(void* effect_ref, int32_t index, int32_t time, int32_t time_step, uint32_t,
                   ParamRecord* record) {
    CallContext* call = ContextOf(effect_ref);
    if (call == nullptr || record == nullptr || index < 0 ||
        static_cast<size_t>(index) >= call->state->declared.size()) {
        return kErrBadArgument;
    }
    const double frame = time_step != 0 ? static_cast<double>(time) / time_step : time;
    call->state->FillRecord(*call, index, frame, *record);
    std::lock_guard lock(call->core->mutex);
    ++call->core->records[record];
    ++call->core->counters.params_read;
    ++call->core->counters.params_outstanding;
    return 0;
}

ZR_Err ReleaseParamOp(void* effect_ref, ParamRecord* record) {
    CallContext* call = ContextOf(effect_ref);
    if (call == nullptr || record == nullptr) {
        return kErrBadArgument;
    }
    HostCore& core = *call->core;
    std::lock_guard lock(core.mutex);
    auto it = core.records.find(record);
    if (it == core.records.end()) {
        ++core.counters.bad_param_releases;
        return kErrBadRelease;
    }
    if (--it->second == 0) {
        core.records.erase(it);
    }
    ++core.counters.params_released;
    --core.counters.params_outstanding;
    return 0;
}

ZR_Err UpdateControlOp(void* effect_ref, int32_t index, const ParamRecord* record) {
    Effect::State* state = StateOf(effect_ref);
    if (state == nullptr || record == nullptr || index < 1 ||
        static_cast<size_t>(index) >= state->declared.size()) {
        return kErrBadArgument;
    }
    state->ui_flags[index] = record->ui_flags;
    state->controls[index - 1].enabled = (record->ui_flags & kUiFlagDisabled) == 0;
    return 0;
}

ZR_Err RequestInputOp(void* effect_ref, int32_t layer_index, uint32_t, const RegionRequest* request,
                      int32_t, int32_t, uint32_t, InputResult* result) {
    CallContext* call = ContextOf(effect_ref);
    if (call == nullptr || layer_index != 0 || request == nullptr || result == nullptr ||
        call->input_layer == nullptr) {
        return kErrBadArgument;
    }
    const ZR_LayerDef& layer = *call->input_layer;
    const Rect input{layer.origin_x, layer.origin_y, layer.origin_x + layer.width,
                     layer.origin_y + layer.height};
    const Rect asked{request->rect.left, request->rect.top, request->rect.right,
                     request->rect.bottom};
    const Rect produced = Intersect(asked, input);
    result->produced_rect = {produced.left, produced.top, produced.right, produced.bottom};
    result->reachable_rect = {input.left, input.top, input.right, input.bottom};
    call->input_requested = true;
    return 0;
}

ZR_Err FetchInputPixelsOp(void* effect_ref, int32_t layer_index, ZR_LayerDef** layer) {
    CallContext* call = ContextOf(effect_ref);
    if (call == nullptr || layer == nullptr) {
        return kErrBadArgument;
    }
    if (layer_index != 0 || !call->input_requested || call->input_layer == nullptr) {
        return kErrNotRequested;
    }
    *layer = call->input_layer;
    return 0;
}

ZR_Err ReleaseInputPixelsOp(void* effect_ref, int32_t layer_index) {
    CallContext* call = ContextOf(effect_ref);
    return call != nullptr && layer_index == 0 ? 0 : kErrBadArgument;
}

ZR_Err FetchOutputPixelsOp(void* effect_ref, ZR_LayerDef** layer) {
    CallContext* call = ContextOf(effect_ref);
    if (call == nullptr || layer == nullptr) {
        return kErrBadArgument;
    }
    if (call->output_layer == nullptr) {
        return kErrNotRequested;
    }
    *layer = call->output_layer;
    return 0;
}

/// Throws HostError when settings cannot make a request.
void CheckSettings(const RenderSettings& settings) {
    auto ratio = [](const Ratio& r) { return std::to_string(r.num) + "/" + std::to_string(r.den); };
    for (const Ratio* r : {&settings.downsample_x, &settings.downsample_y}) {
        if (r->num <= 0 || r->den == 0 || static_cast<uint32_t>(r->num) > r->den) {
            throw HostError("the downsample factor " + ratio(*r) + " is not in (0, 1]");
        }
    }
    if (settings.pixel_aspect.num <= 0 || settings.pixel_aspect.den == 0) {
        throw HostError("the pixel aspect " + ratio(settings.pixel_aspect) + " is not positive");
    }
    if (static_cast<size_t>(settings.filter) >= kFilterNames.size()) {
        throw HostError("the filter " + std::to_string(static_cast<int>(settings.filter)) +
                        " is not one of the host's");
    }
    if (settings.threads < 0) {
        throw HostError("the thread count " + std::to_string(settings.threads) + " is negative");
    }
    if (settings.frames_per_second == 0 ||
        settings.frames_per_second > std::numeric_limits<uint32_t>::max() / kTimeStep) {
        throw HostError("the frame rate " + std::to_string(settings.frames_per_second) +
                        " is not usable");
    }
    const double time = settings.frame * kTimeStep;
    if (!std::isfinite(time) || std::fabs(time) > 2147483647.0) {
        throw HostError("the frame " + Number(settings.frame) + " is out of range");
    }
}

}  // namespace

namespace detail {

void FillEffectOps(HostTables& tables) {
    tables.params.ReadParam = &ReadParamOp;
    tables.params.ReleaseParam = &ReleaseParamOp;
    tables.params.DeclareParam = &DeclareParamOp;
    tables.param_utils.UpdateControl = &UpdateControlOp;
    tables.negotiate.RequestInput = &RequestInputOp;
    tables.render_callbacks.FetchInputPixels = &FetchInputPixelsOp;
    tables.render_callbacks.ReleaseInputPixels = &ReleaseInputPixelsOp;
    tables.render_callbacks.FetchOutputPixels = &FetchOutputPixelsOp;
}

}  // namespace detail

Effect::Effect(const Module& module, EffectOptions options)
    : Effect(module, module.Effects().front(), std::move(options)) {}

Effect::Effect(const Module& module, const EffectInfo& info, EffectOptions options)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.module = &module;
    s.info = info;
    s.core.tables = options.tables ? *options.tables : StandardHostTables();
    s.core.translations_path = options.translations_path;
    s.options = std::move(options);

    // Start-up. From here on a failure unwinds through state_, whose destructor shuts the effect
    // down once it has started.
    {
        CallContext call = s.NewContext();
        HostRequest request = s.NewRequest(call);
        HostReply reply{};
        const ZR_Err err = s.Send(ZR_CMD_STARTUP, call, request, reply, nullptr, nullptr, nullptr);
        s.Check(ZR_CMD_STARTUP, err, reply);
        s.global_handle =
            reply.global_handle != nullptr ? reply.global_handle : request.global_handle;
        s.started = true;
    }
    const HostReply declared = s.SendSimple(ZR_CMD_DECLARE_PARAMS);
    if (declared.param_count != static_cast<int32_t>(s.declared.size())) {
        throw HostError(info.display_name + ": declared " + std::to_string(s.declared.size() - 1) +
                        " controls but reported " + std::to_string(declared.param_count) +
                        " parameters");
    }
    s.SendSimple(ZR_CMD_UPDATE_PARAMS_UI);
}

Effect::~Effect() = default;

const EffectInfo& Effect::Info() const { return state_->info; }

std::string Effect::About() {
    const HostReply reply = state_->SendSimple(ZR_CMD_ABOUT);
    std::string text = ReplyMessage(reply);
    for (size_t at = text.find("#{cr}"); at != std::string::npos; at = text.find("#{cr}", at)) {
        text.replace(at, 5, 1, '\n');
        ++at;
    }
    return text;
}

const std::vector<ControlInfo>& Effect::Controls() const { return state_->controls; }

const ControlInfo& Effect::Control(int32_t index) const {
    if (index < 1 || static_cast<size_t>(index) > state_->controls.size()) {
        throw HostError(state_->info.display_name + " has no control " + std::to_string(index));
    }
    return state_->controls[index - 1];
}

int32_t Effect::FindControl(std::string_view name) const {
    const std::string wanted = Simplified(name);
    for (const ControlInfo& control : state_->controls) {
        if (Simplified(control.display_name) == wanted) {
            return control.index;
        }
    }
    return -1;
}

void Effect::SetValue(int32_t index, ParamValue value) {
    const ControlInfo& control = Control(index);
    const bool check = state_->options.check_ranges;
    std::stable_sort(value.keys.begin(), value.keys.end(),
                     [](const Keyframe& a, const Keyframe& b) { return a.frame < b.frame; });
    const std::string who = control.display_name + ": ";
    for (size_t i = 0; i < value.keys.size(); ++i) {
        const Keyframe& key = value.keys[i];
        if (!std::isfinite(key.frame) || (i > 0 && key.frame == value.keys[i - 1].frame)) {
            throw HostError(who + "the keyframes need distinct, finite frames");
        }
        switch (control.kind) {
            case ControlKind::kSlider: {
                if (!FitsFixed(key.x)) {
                    throw HostError(who + Number(key.x) + " is not a usable number");
                }
                const int32_t fixed = ToFixedRounded(key.x);
                const ZR_SliderValue& s = state_->declared[index].u.slider;
                if (check && (fixed < s.valid_min || fixed > s.valid_max)) {
                    throw HostError(who + Number(key.x) + " is outside the accepted range " +
                                    Number(control.valid_min) + " to " + Number(control.valid_max));
                }
                break;
            }
            case ControlKind::kCheckbox:
                if (!std::isfinite(key.x) || (check && key.x != 0.0 && key.x != 1.0)) {
                    throw HostError(who + Number(key.x) + " is neither on (1) nor off (0)");
                }
                break;
            case ControlKind::kPopup: {
                const double count = static_cast<double>(control.choices.size());
                if (!FitsFixed(key.x) || key.x != std::floor(key.x) ||
                    (check && (key.x < 1.0 || key.x > count))) {
                    throw HostError(who + Number(key.x) + " is not a choice from 1 to " +
                                    Number(count));
                }
                break;
            }
            case ControlKind::kPoint:
                if (!FitsFixed(key.x) || !FitsFixed(key.y)) {
                    throw HostError(
                        who + Number(key.x) + "," + Number(key.y) +
                        " lies outside the range of a position (more than -32768 and less "
                        "than 32768 pixels)");
                }
                break;
            case ControlKind::kLayer:
                throw HostError(who + "a layer takes no value");
        }
    }
    state_->values[index - 1] = std::move(value);
}

const ParamValue& Effect::Value(int32_t index) const {
    Control(index);
    return state_->values[index - 1];
}

Keyframe Effect::ValueAt(int32_t index, double frame, int32_t width, int32_t height) const {
    Control(index);
    return state_->ValueAt(index, frame, width, height);
}

void Effect::Refresh() { state_->SendSimple(ZR_CMD_PARAMS_CHANGED); }

HostTables& Effect::Tables() { return state_->core.tables; }

HostCounters Effect::Counters() const {
    std::lock_guard lock(state_->core.mutex);
    return state_->core.counters;
}

PlanCounts Effect::Plans() const {
    const detail::PlanStore& plans = state_->plans;
    return PlanCounts{plans.recorded.load(), plans.replayed.load(), plans.refused.load()};
}

namespace {

/// One render's host side: the proxy input, its sampling source, the call context and request.
struct RenderJob {
    Effect::State& state;
    const RenderSettings settings;  // a copy: the job may outlive the caller's settings
    Image proxy;                    // the downsampled input, when downsampling
    const Image* input = nullptr;   // what the effect sees
    std::unique_ptr<SamplingSource> source;
    ZR_LayerDef sizing_layer{};  // with a frame: the layer as frame preparation sees it
    CallContext call;
    HostRequest request{};
    detail::PlanRequest plan;

    RenderJob(Effect::State& s, const Image& full, const RenderSettings& rs)
        : state(s), settings(rs) {
        CheckSettings(settings);
        if (full.Empty()) {
            throw HostError("the input image is empty");
        }
        if (settings.frame_rect && settings.frame_rect->Empty()) {
            throw HostError("the input's frame is empty");
        }
        CheckPoints(settings.frame_rect ? settings.frame_rect->Width() : full.Width(),
                    settings.frame_rect ? settings.frame_rect->Height() : full.Height());
        const bool scaled =
            settings.downsample_x != Ratio{1, 1} || settings.downsample_y != Ratio{1, 1};
        if (scaled) {
            proxy = DownsampleImage(full, settings.downsample_x, settings.downsample_y);
            input = &proxy;
        } else {
            input = &full;
        }
        // With a frame of its own, the image lies in it at minus the frame's top-left (scaled
        // down with the proxy, rounded toward minus infinity as proxy windows are).
        const Rect frame = settings.frame_rect.value_or(Rect{0, 0, full.Width(), full.Height()});
        const auto proxy_offset = [](int32_t v, const Ratio& factor) {
            const int64_t scaled_v = -int64_t{v} * factor.num;
            const int64_t den = factor.den;
            return static_cast<int32_t>(scaled_v >= 0 ? scaled_v / den
                                                      : -((-scaled_v + den - 1) / den));
        };
        source = std::make_unique<SamplingSource>(
            *input, proxy_offset(frame.left, settings.downsample_x),
            proxy_offset(frame.top, settings.downsample_y), settings.filter);
        if (settings.frame_rect) {
            // Frame preparation reads only the layer's size: there it is the frame's.
            sizing_layer = *source->Layer();
            sizing_layer.width = ProxyExtent(frame.Width(), settings.downsample_x);
            sizing_layer.height = ProxyExtent(frame.Height(), settings.downsample_y);
            sizing_layer.origin_x = 0;
            sizing_layer.origin_y = 0;
            sizing_layer.pixels = nullptr;
            sizing_layer.host_data = nullptr;
        }

        call = state.NewContext();
        call.frame = settings.frame;
        call.full_width = frame.Width();
        call.full_height = frame.Height();
        call.downsample_x = settings.downsample_x;
        call.downsample_y = settings.downsample_y;
        call.input_layer = source->Layer();
        call.threads = settings.threads;
        call.arena = state.Arena(settings.threads);
        call.progress = &settings.progress;
        call.cancel = settings.cancel;

        request = state.NewRequest(call);
        request.quality = settings.quality == Quality::kHigh ? ZR_QUALITY_HIGH : ZR_QUALITY_DRAFT;
        request.current_time = static_cast<int32_t>(std::lround(settings.frame * kTimeStep));
        request.time_scale = settings.frames_per_second * kTimeStep;
        request.width = frame.Width();
        request.height = frame.Height();
        request.downsample_x = {settings.downsample_x.num, settings.downsample_x.den};
        request.downsample_y = {settings.downsample_y.num, settings.downsample_y.den};
        request.pixel_aspect = {settings.pixel_aspect.num, settings.pixel_aspect.den};
    }

    /// Every point value at this frame must be a 16.16 position for this layer.
    void CheckPoints(int32_t width, int32_t height) const {
        for (const ControlInfo& control : state.controls) {
            if (control.kind != ControlKind::kPoint) continue;
            const Keyframe key = state.ValueAt(control.index, settings.frame, width, height);
            if (!FitsFixed(key.x) || !FitsFixed(key.y)) {
                throw HostError(control.display_name + ": the position " + Number(key.x) + "," +
                                Number(key.y) + " lies outside the range of a position");
            }
        }
    }

    ZR_Err Send(int32_t command, HostReply& reply, ZR_LayerDef* output, RenderExtra* extra) {
        std::vector<ParamRecord> records;
        std::vector<ParamRecord*> list;
        state.BuildParamList(call, settings.frame, records, list);
        return state.Send(command, call, request, reply, list.data(), output, extra);
    }

    /// True when the kernels' samples can be recorded and replayed: the render asks for it, and
    /// the sampling and math operations are the host's own (a test's stand-ins may do anything).
    bool Replayable() const {
        if (!settings.replay || !detail::ReplayAllowed()) {
            return false;
        }
        static const HostTables standard = StandardHostTables();
        const HostTables& t = state.core.tables;
        return t.utils.PointSample8 == standard.utils.PointSample8 &&
               t.utils.AreaSample8 == standard.utils.AreaSample8 &&
               t.utils.PointSample16 == standard.utils.PointSample16 &&
               t.utils.AreaSample16 == standard.utils.AreaSample16 &&
               t.sampling_float.NearestSampleFloat == standard.sampling_float.NearestSampleFloat &&
               t.sampling_float.PointSampleFloat == standard.sampling_float.PointSampleFloat &&
               t.sampling_float.AreaSampleFloat == standard.sampling_float.AreaSampleFloat &&
               t.utils.Sqrt == standard.utils.Sqrt && t.utils.Tan == standard.utils.Tan &&
               t.utils.Atan2 == standard.utils.Atan2 && t.utils.Cos == standard.utils.Cos;
    }

    /// Sets up the render command's plan request: the part of the plan key the render knows,
    /// taken once the request is complete. The iteration adds the rest.
    void RequestPlan() {
        if (!Replayable()) {
            return;
        }
        detail::PlanKey& key = plan.key;
        key.clear();
        // The settings snapshot the effect reads: every control's value at this frame.
        for (size_t index = 1; index < state.declared.size(); ++index) {
            ParamRecord record{};
            state.FillRecord(call, static_cast<int32_t>(index), settings.frame, record);
            key.push_back(record.ui_flags);
            switch (state.controls[index - 1].kind) {
                case ControlKind::kSlider:
                    key.push_back(record.u.slider.value);
                    break;
                case ControlKind::kCheckbox:
                    key.push_back(record.u.checkbox.value);
                    break;
                case ControlKind::kPopup:
                    key.push_back(record.u.popup.value);
                    break;
                case ControlKind::kPoint:
                    key.insert(key.end(), {record.u.point.x, record.u.point.y});
                    break;
                case ControlKind::kLayer:
                    break;
            }
        }
        key.insert(key.end(),
                   {request.quality, request.width, request.height, request.downsample_x.num,
                    request.downsample_x.den, request.downsample_y.num, request.downsample_y.den,
                    request.pixel_aspect.num, request.pixel_aspect.den, request.output_origin_x,
                    request.output_origin_y, static_cast<int64_t>(settings.filter),
                    static_cast<int64_t>(settings.path)});
        const ZR_LayerDef& input_layer = *call.input_layer;
        key.insert(key.end(), {input_layer.width, input_layer.height, input_layer.depth,
                               input_layer.row_bytes, input_layer.origin_x, input_layer.origin_y});
        plan.store = &state.plans;
        plan.budget = state.options.plan_budget.value_or(MemoryBudget() / 2);
        plan.verify = settings.verify_replay;
        call.plan = &plan;
    }

    /// Throws HostError when a verified replay differed from the kernels' render.
    void CheckReplay() const {
        if (plan.mismatch) {
            throw HostError(
                "the frame produced from the sampling plan differs from its render "
                "at pixel (" +
                    std::to_string(plan.mismatch_x) + ", " + std::to_string(plan.mismatch_y) + ")",
                kErrBadArgument);
        }
    }

    /// Command 10: the output's size and the input's origin in it.
    HostReply Prepare() {
        HostReply reply{};
        ZR_LayerDef* const layer = call.input_layer;
        if (settings.frame_rect) call.input_layer = &sizing_layer;
        const ZR_Err err = Send(ZR_CMD_PREPARE_FRAME, reply, nullptr, nullptr);
        call.input_layer = layer;
        state.Check(ZR_CMD_PREPARE_FRAME, err, reply);
        if (reply.width <= 0 || reply.height <= 0) {
            throw HostError(state.info.display_name + " asked for an output of " +
                            std::to_string(reply.width) + " x " + std::to_string(reply.height) +
                            " pixels");
        }
        return reply;
    }

    /// Command 23 for the host's rectangle: the region result.
    RegionResult Negotiate(const Rect& wanted) {
        RegionRequest region{};
        region.rect = {wanted.left, wanted.top, wanted.right, wanted.bottom};
        region.channel_mask = 0xF;
        RegionResult result{};
        result.produced_rect = region.rect;
        RenderExtra extra{};
        extra.first.region_request = &region;
        extra.second.region_result = &result;
        extra.negotiate_callbacks = &state.core.tables.negotiate;
        call.input_requested = false;
        HostReply reply{};
        const ZR_Err err = Send(ZR_CMD_NEGOTIATE_REGION, reply, nullptr, &extra);
        state.Check(ZR_CMD_NEGOTIATE_REGION, err, reply);
        return result;
    }

    /// The rectangle the region path renders: the caller's, or all the effect can produce.
    Rect RegionWanted() {
        if (settings.region) {
            return *settings.region;
        }
        const ZR_Rect reach = Negotiate(Rect{}).reachable_rect;
        return Rect{reach.left, reach.top, reach.right, reach.bottom};
    }

    /// Command 11 into an output of the size command 10 answered.
    RenderResult RenderClassic(const HostReply& prepared) {
        RenderResult result;
        result.output = Image(prepared.width, prepared.height, input->Depth());
        ZR_LayerDef output = result.output.Layer(0, 0);
        request.output_origin_x = prepared.origin_x;
        request.output_origin_y = prepared.origin_y;
        RequestPlan();
        HostReply reply{};
        const ZR_Err err = Send(ZR_CMD_RENDER_FRAME, reply, &output, nullptr);
        call.plan = nullptr;
        CheckReplay();
        state.Check(ZR_CMD_RENDER_FRAME, err, reply);
        result.replayed = plan.replayed;
        result.origin_x = prepared.origin_x;
        result.origin_y = prepared.origin_y;
        return result;
    }

    /// Command 24 into an output covering the negotiated rectangle.
    RenderResult RenderRegion(const Rect& produced) {
        RenderResult result;
        if (produced.Empty()) {
            return result;
        }
        result.output = Image(produced.Width(), produced.Height(), input->Depth());
        // Kernel positions are input-layer pixels: the layer carries its top-left as origin.
        ZR_LayerDef output = result.output.Layer(produced.left, produced.top);
        call.output_layer = &output;
        request.output_origin_x = 0;
        request.output_origin_y = 0;
        RequestPlan();
        if (settings.region) {
            plan.key.insert(plan.key.end(), {1, settings.region->left, settings.region->top,
                                             settings.region->right, settings.region->bottom});
        }
        RenderExtra extra{};
        extra.second.render_callbacks = &state.core.tables.render_callbacks;
        HostReply reply{};
        const ZR_Err err = Send(ZR_CMD_RENDER_REGION, reply, nullptr, &extra);
        call.output_layer = nullptr;
        call.plan = nullptr;
        CheckReplay();
        state.Check(ZR_CMD_RENDER_REGION, err, reply);
        result.replayed = plan.replayed;
        result.origin_x = -produced.left;
        result.origin_y = -produced.top;
        return result;
    }
};

}  // namespace

/// A prepared frame: the render job and what the effect answered when asked for the output.
struct PreparedRender::Job {
    RenderJob render;
    HostReply prepared{};  // classic path: command 10's answer
    Rect produced;         // region path: the negotiated rectangle
    Rect rect;             // the output rectangle in input-layer pixels
    bool ran = false;

    Job(Effect::State& state, const Image& input, const RenderSettings& settings)
        : render(state, input, settings) {}
};

PreparedRender::PreparedRender(std::unique_ptr<Job> job) : job_(std::move(job)) {}
PreparedRender::PreparedRender(PreparedRender&&) noexcept = default;
PreparedRender& PreparedRender::operator=(PreparedRender&&) noexcept = default;
PreparedRender::~PreparedRender() = default;

Rect PreparedRender::OutputRect() const { return job_->rect; }

uint64_t PreparedRender::OutputBytes() const {
    const Rect& r = job_->rect;
    if (r.Empty()) {
        return 0;
    }
    return uint64_t(r.Width()) * uint64_t(r.Height()) *
           uint64_t(PixelBytes(job_->render.input->Depth()));
}

RenderResult PreparedRender::Run() {
    if (job_ == nullptr || job_->ran) {
        throw HostError("a prepared render runs once");
    }
    job_->ran = true;
    RenderJob& render = job_->render;
    RenderResult result = render.settings.path == RenderPath::kClassic
                              ? render.RenderClassic(job_->prepared)
                              : render.RenderRegion(job_->produced);
    result.messages = std::move(render.state.messages);
    render.state.messages.clear();
    return result;
}

namespace {

/// Sets up the frame and asks the effect for its output rectangle.
PreparedRender::Job* NewPreparedJob(Effect::State& state, const Image& input,
                                    const RenderSettings& settings) {
    state.messages.clear();
    auto job = std::make_unique<PreparedRender::Job>(state, input, settings);
    RenderJob& render = job->render;
    if (settings.path == RenderPath::kClassic) {
        job->prepared = render.Prepare();
        const HostReply& p = job->prepared;
        job->rect = Rect{-p.origin_x, -p.origin_y, p.width - p.origin_x, p.height - p.origin_y};
    } else {
        const ZR_Rect p = render.Negotiate(render.RegionWanted()).produced_rect;
        job->produced = Rect{p.left, p.top, p.right, p.bottom};
        job->rect = job->produced;
    }
    return job.release();
}

}  // namespace

PreparedRender Effect::Prepare(const Image& input, const RenderSettings& settings) {
    PreparedRender prepared(
        std::unique_ptr<PreparedRender::Job>(NewPreparedJob(*state_, input, settings)));
    const Rect rect = prepared.OutputRect();
    if (!rect.Empty()) {
        CheckFitsInMemory("the output", rect.Width(), rect.Height(), input.Depth(),
                          prepared.OutputBytes());
    }
    return prepared;
}

RenderResult Effect::Render(const Image& input, const RenderSettings& settings) {
    return Prepare(input, settings).Run();
}

Rect Effect::OutputRect(const Image& input, const RenderSettings& settings) {
    const std::unique_ptr<PreparedRender::Job> job(NewPreparedJob(*state_, input, settings));
    return job->rect;
}

}  // namespace lentora::host
