// SPDX-License-Identifier: Apache-2.0
// Parameter values over time: evaluation at a frame, and the text form users write.
#include "lentora_host/params.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "lentora_host/errors.h"

namespace lentora::host {

namespace {

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

bool ParseNumber(std::string_view text, double& value) {
    text = Trim(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    return result.ec == std::errc() && result.ptr == end && std::isfinite(value);
}

std::string Number(double v) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.10g", v);
    return buffer;
}

[[noreturn]] void Fail(const ControlInfo& control, std::string_view text, const std::string& why) {
    throw HostError(control.display_name + ": cannot read " + QuotedName(text) + ": " + why);
}

/// One key's value for control, from its text.
void ParseKeyValue(const ControlInfo& control, std::string_view text, Keyframe& key) {
    switch (control.kind) {
        case ControlKind::kSlider:
            if (!ParseNumber(text, key.x)) Fail(control, text, "expected a number");
            return;
        case ControlKind::kCheckbox: {
            const std::string t = Lower(Trim(text));
            if (t == "on" || t == "true" || t == "1") {
                key.x = 1.0;
            } else if (t == "off" || t == "false" || t == "0") {
                key.x = 0.0;
            } else {
                Fail(control, text, "expected on or off");
            }
            return;
        }
        case ControlKind::kPopup: {
            const std::string t = Lower(Trim(text));
            for (size_t i = 0; i < control.choices.size(); ++i) {
                if (Lower(control.choices[i]) == t) {
                    key.x = static_cast<double>(i + 1);
                    return;
                }
            }
            double n = 0.0;
            if (!ParseNumber(text, n) || n != std::floor(n)) {
                std::string names;
                for (const std::string& c : control.choices) {
                    names += (names.empty() ? "" : ", ") + c;
                }
                Fail(control, text, "expected a choice number or one of " + names);
            }
            key.x = n;
            return;
        }
        case ControlKind::kPoint: {
            const size_t comma = text.find(',');
            if (comma == std::string_view::npos || !ParseNumber(text.substr(0, comma), key.x) ||
                !ParseNumber(text.substr(comma + 1), key.y)) {
                Fail(control, text, "expected X,Y");
            }
            return;
        }
        case ControlKind::kLayer:
            break;
    }
    Fail(control, text, "a layer takes no value");
}

}  // namespace

const char* ControlKindName(ControlKind kind) {
    switch (kind) {
        case ControlKind::kLayer:
            return "layer";
        case ControlKind::kSlider:
            return "slider";
        case ControlKind::kCheckbox:
            return "checkbox";
        case ControlKind::kPopup:
            return "popup";
        case ControlKind::kPoint:
            break;
    }
    return "point";
}

Keyframe ValueAt(const ParamValue& value, ControlKind kind, double frame) {
    const std::vector<Keyframe>& keys = value.keys;
    if (keys.size() == 1 || frame <= keys.front().frame) {
        return keys.front();
    }
    if (frame >= keys.back().frame) {
        return keys.back();
    }
    // keys[i - 1].frame < frame < keys[i].frame, or frame hits keys[i] exactly.
    const auto it = std::upper_bound(keys.begin(), keys.end(), frame,
                                     [](double f, const Keyframe& k) { return f < k.frame; });
    const Keyframe& before = *(it - 1);
    const Keyframe& after = *it;
    const bool interpolates = kind == ControlKind::kSlider || kind == ControlKind::kPoint;
    if (!interpolates || frame == before.frame) {
        return Keyframe{frame, before.x, before.y};
    }
    const double t = (frame - before.frame) / (after.frame - before.frame);
    return Keyframe{frame, before.x + (after.x - before.x) * t,
                    before.y + (after.y - before.y) * t};
}

ParamValue ParseParamValue(const ControlInfo& control, std::string_view text) {
    // The keys are separated by commas; a point's key holds one comma of its own, so its parts
    // pair up: X,Y@FRAME,X,Y@FRAME.
    std::vector<std::string_view> parts;
    for (std::string_view rest = text;;) {
        const size_t comma = rest.find(',');
        parts.push_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    const size_t per_key = control.kind == ControlKind::kPoint ? 2 : 1;
    if (parts.size() % per_key != 0) {
        Fail(control, text, "expected X,Y for every key");
    }
    ParamValue value;
    bool has_frames = false;
    for (size_t i = 0; i < parts.size(); i += per_key) {
        // The key's text: its part, or for a point its two parts with the comma between them.
        const char* first = parts[i].data();
        const char* last = parts[i + per_key - 1].data() + parts[i + per_key - 1].size();
        const std::string_view part = Trim(std::string_view(first, last - first));
        if (part.empty()) {
            Fail(control, text, "an empty value");
        }
        Keyframe key;
        const size_t at = part.rfind('@');
        ParseKeyValue(control, part.substr(0, at), key);
        if (at != std::string_view::npos) {
            if (!ParseNumber(part.substr(at + 1), key.frame)) {
                Fail(control, text, "expected a frame number after @");
            }
            has_frames = true;
        }
        value.keys.push_back(key);
    }
    if (value.keys.size() > 1 && !has_frames) {
        Fail(control, text, "several values need frames (VALUE@FRAME,VALUE@FRAME)");
    }
    std::stable_sort(value.keys.begin(), value.keys.end(),
                     [](const Keyframe& a, const Keyframe& b) { return a.frame < b.frame; });
    for (size_t i = 1; i < value.keys.size(); ++i) {
        if (value.keys[i].frame == value.keys[i - 1].frame) {
            Fail(control, text, "frame " + Number(value.keys[i].frame) + " has two values");
        }
    }
    return value;
}

std::string FormatParamValue(const ControlInfo& control, const ParamValue& value) {
    std::string text;
    for (const Keyframe& key : value.keys) {
        if (!text.empty()) text += ",";
        switch (control.kind) {
            case ControlKind::kCheckbox:
                text += key.x != 0.0 ? "on" : "off";
                break;
            case ControlKind::kPopup: {
                const auto n = static_cast<size_t>(key.x);
                text += key.x >= 1 && n <= control.choices.size() ? control.choices[n - 1]
                                                                  : Number(key.x);
                break;
            }
            case ControlKind::kPoint:
                text += Number(key.x);
                text += ',';
                text += Number(key.y);
                break;
            default:
                text += Number(key.x);
                break;
        }
        if (value.keys.size() > 1) {
            text += '@';
            text += Number(key.frame);
        }
    }
    return text;
}

}  // namespace lentora::host
