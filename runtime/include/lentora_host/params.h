// SPDX-License-Identifier: Apache-2.0
// The host's model of an effect's controls: what the effect declared, and the value of each
// control over time (constant or keyframed).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_api.h"

namespace lentora::host {

/// Kind of a declared control.
enum class ControlKind { kLayer, kSlider, kCheckbox, kPopup, kPoint };

/// Text of a kind: "layer", "slider", "checkbox", "popup", "point".
const char* ControlKindName(ControlKind kind);

/// A control as the effect declared it (command 4). Numbers are in user units (16.16 values
/// divided by 65536).
struct ControlInfo {
    int32_t index = 0;  ///< position in the parameter list (1 = first declared)
    int32_t id = 0;     ///< the id the effect gave it
    ControlKind kind = ControlKind::kSlider;
    std::string name;          ///< may be empty (checkboxes carry their text as label)
    std::string label;         ///< checkbox text; empty for other kinds
    std::string display_name;  ///< name, or label when the name is empty
    uint32_t flags = 0;        ///< the record's flags field as declared
    bool enabled = true;       ///< follows UpdateControl (UI flag 32 = shown disabled)

    // Slider
    double valid_min = 0.0;
    double valid_max = 0.0;
    double slider_min = 0.0;
    double slider_max = 0.0;
    int32_t precision = 0;
    // Slider: default value; checkbox: 0 or 1; popup: default choice (from 1)
    double default_value = 0.0;
    // Popup
    std::vector<std::string> choices;  ///< split at "|", numbered from 1
    // Point: the declared default, in percent of the layer's width and height (50, 50 = middle)
    double default_x_percent = 0.0;
    double default_y_percent = 0.0;
};

/// One key of a value: at frame, the value (x only, or x and y for a point).
struct Keyframe {
    double frame = 0.0;
    double x = 0.0;
    double y = 0.0;
};

/// The value of a control over time: one key without a frame is a constant. Sliders and points
/// interpolate linearly between keys, checkboxes and popups hold the last key at or before the
/// time; before the first key the first key's value holds, after the last the last's.
/// Values are in user units: slider as shown (degrees for the field of view), checkbox 0 or 1,
/// popup the choice number from 1, point in pixels of the full-resolution layer (or in percent
/// of its width and height, with percent set).
struct ParamValue {
    std::vector<Keyframe> keys;  ///< sorted by frame, frames distinct; empty = default value
    /// A point's keys are percent of the layer's width and height (50, 50 = the middle), as a
    /// point's default is declared: resolved against each layer's size when it is rendered.
    bool percent = false;

    static ParamValue Constant(double x, double y = 0.0) { return ParamValue{{{0.0, x, y}}}; }
    bool IsDefault() const { return keys.empty(); }
};

/// The value at frame for a control of kind (interpolated or held as above). keys not empty.
Keyframe ValueAt(const ParamValue& value, ControlKind kind, double frame);

/// Parses a value as a user writes it, for control, in the lentora program's grammar (its
/// --help): one key or several separated by ",", each "VALUE" or "VALUE@FRAME", in any order but
/// no two at one frame. VALUE is a number for a slider; on/off/true/false/1/0 for a checkbox;
/// "X,Y" for a point (so "X,Y@FRAME,X,Y@FRAME"); for a popup, a choice number or one of the
/// control's own choice texts (case-insensitive), since a host knows only the texts the effect
/// declares.
/// Throws HostError with a message that names the control for text that is not such a value or
/// repeats a frame. Range checks are Effect::SetValue's.
ParamValue ParseParamValue(const ControlInfo& control, std::string_view text);

/// The value as text in the syntax ParseParamValue reads.
std::string FormatParamValue(const ControlInfo& control, const ParamValue& value);

}  // namespace lentora::host
