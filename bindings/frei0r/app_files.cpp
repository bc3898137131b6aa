// SPDX-License-Identifier: Apache-2.0
// Writes the files that make the frei0r filter a filter of Kdenlive and Shotcut: Kdenlive's
// effect description and Shotcut's filter folder (meta.qml, ui.qml). Parameter names come from
// the filter's own table (what MLT sets), titles, ranges and choices from the controls the effect
// declares, help from the runtime's table of controls, so that none is written twice by hand.
// Run by the build: lentora_app_files kdenlive FILE | shotcut-meta FILE | shotcut-ui FILE.
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/frei0r/filter.h"
#include "entry/exports.h"
#include "lentora_host/effect.h"
#include "lentora_host/errors.h"
#include "lentora_host/lens_controls.h"
#include "lentora_host/module.h"
#include "lentora_host/render_options.h"

namespace {

namespace host = lentora::host;
namespace f0r = lentora::frei0r;

/// The name applications list the filter under.
constexpr const char* kTitle = "Lens Distortion (Lentora)";
constexpr const char* kDescription = "Introduce or remove lens distortion.";

/// What an application shows for one frei0r parameter.
struct AppParam {
    int index;                         ///< the frei0r index (MLT's property "0", "1", ...)
    std::string title;                 ///< shown beside the control
    std::string help;                  ///< its tooltip or comment
    bool animated = false;             ///< keyframed in Kdenlive and Shotcut
    double scale = 1.0;                ///< shown value = stored value x scale
    int decimals = 0;                  ///< digits shown
    std::vector<std::string> choices;  ///< a list: choice i stored as i / (n - 1)
};

std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.8g", value);
    return text;
}

/// The parameters as the applications show them, from the effect's declared controls.
std::vector<AppParam> Params() {
    ZR_FilterMain (*resolve)(std::string_view) = [](std::string_view name) -> ZR_FilterMain {
        return name == "FilterMain" ? &FilterMain : nullptr;
    };
    const host::Module module("Lentora (linked into lentora_app_files)", &PluginDataEntryFunction,
                              resolve);
    std::vector<host::ControlInfo> controls;
    {
        host::Effect effect(module);
        if (const host::LensControlSlot* slot = host::MissingLensControl(effect)) {
            throw host::HostError("the effect does not declare its control " +
                                  std::to_string(slot->index));
        }
        controls = effect.Controls();
    }
    auto control = [&](host::LensControl index) -> const host::ControlInfo& {
        return controls[index - 1];
    };
    auto help = [](host::LensControl index) {
        return std::string(host::LensControlAt(index).help);
    };
    const host::ControlInfo& fov = control(host::kLensFov);
    const host::ControlInfo& center = control(host::kLensCenter);
    std::vector<std::string> filters;
    for (std::string_view name : host::kFilterNames) filters.emplace_back(name);
    return {
        {f0r::kFieldOfView,
         fov.display_name,
         help(host::kLensFov),
         true,
         f0r::kFovScaleDegrees,
         fov.precision + 1,
         {}},
        {f0r::kReverse,
         control(host::kLensReverse).display_name,
         help(host::kLensReverse),
         false,
         1.0,
         0,
         {}},
        {f0r::kOrientation, control(host::kLensOrientation).display_name,
         help(host::kLensOrientation), false, 1.0, 0, control(host::kLensOrientation).choices},
        {f0r::kCentreX,
         center.display_name + " X",
         help(host::kLensCenter) + ", % of the width",
         true,
         100.0,
         1,
         {}},
        {f0r::kCentreY,
         center.display_name + " Y",
         help(host::kLensCenter) + ", % of the height",
         true,
         100.0,
         1,
         {}},
        {f0r::kOptimal,
         control(host::kLensOptimal).display_name,
         help(host::kLensOptimal),
         false,
         1.0,
         0,
         {}},
        {f0r::kQualityHigh,
         "High Quality",
         f0r::Param(f0r::kQualityHigh).explanation,
         false,
         1.0,
         0,
         {}},
        {f0r::kFilter, "Filter", f0r::Param(f0r::kFilter).explanation, false, 1.0, 0, filters},
    };
}

/// Text for XML: the five special characters as entities.
std::string Xml(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

/// A QML (JavaScript) string literal.
std::string Qml(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

/// The stored value of choice i of n: the middle of its share of 0..1 at either end, as the
/// filter reads them (0, 0.5, 1 for three; 0, 1/3, 2/3, 1 for four).
double ChoiceValue(size_t i, size_t n) {
    return static_cast<double>(i) / static_cast<double>(n - 1);
}

std::string Kdenlive(const std::vector<AppParam>& params) {
    std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE kpartgui>\n";
    xml += "<!-- Generated from Lentora's table of controls; do not edit. -->\n";
    xml += "<effect tag=\"frei0r.lentora\" id=\"frei0r.lentora\">\n";
    xml += "    <name>" + Xml(kTitle) + "</name>\n";
    xml += "    <description>" + Xml(kDescription) + "</description>\n";
    xml += "    <author>The Lentora developers</author>\n";
    for (const AppParam& p : params) {
        const f0r::ParamSpec& spec = f0r::Param(p.index);
        const std::string name = Xml(spec.name);
        if (spec.is_bool) {
            xml += "    <parameter type=\"bool\" name=\"" + name + "\" default=\"" +
                   Number(spec.default_value) + "\">\n";
        } else if (!p.choices.empty()) {
            std::string values;
            std::string shown;
            for (size_t i = 0; i < p.choices.size(); ++i) {
                values += (i ? ";" : "") + Number(ChoiceValue(i, p.choices.size()));
                shown += (i ? "," : "") + Xml(p.choices[i]);
            }
            xml += "    <parameter type=\"list\" name=\"" + name + "\" default=\"" +
                   Number(spec.default_value) + "\" paramlist=\"" + values + "\">\n";
            xml += "        <paramlistdisplay>" + shown + "</paramlistdisplay>\n";
        } else {
            xml += "    <parameter type=\"" + std::string(p.animated ? "animated" : "constant") +
                   "\" name=\"" + name + "\" default=\"" + Number(spec.default_value) +
                   "\" min=\"0\" max=\"" + Number(p.scale) + "\" factor=\"" + Number(p.scale) +
                   "\" decimals=\"" + std::to_string(p.decimals) + "\">\n";
        }
        xml += "        <name>" + Xml(p.title) + "</name>\n";
        xml += "        <comment>" + Xml(p.help) + "</comment>\n";
        xml += "    </parameter>\n";
    }
    xml += "</effect>\n";
    return xml;
}

std::string ShotcutMeta(const std::vector<AppParam>& params) {
    std::string qml = "// Generated from Lentora's table of controls; do not edit.\n";
    qml += "import QtQuick 2.0\nimport org.shotcut.qml 1.0\n\nMetadata {\n";
    qml += "    type: Metadata.Filter\n";
    qml += "    name: qsTr(" + Qml(kTitle) + ")\n";
    qml += "    mlt_service: \"frei0r.lentora\"\n";
    qml += "    qml: \"ui.qml\"\n";
    qml += "    keyframes {\n        allowAnimateIn: true\n        allowAnimateOut: true\n";
    std::string simple;
    std::string list;
    for (const AppParam& p : params) {
        if (!p.animated) continue;
        const std::string property = Qml(std::to_string(p.index));
        simple += (simple.empty() ? "" : ", ") + property;
        list += std::string(list.empty() ? "" : ",\n") + "            Parameter {\n" +
                "                name: qsTr(" + Qml(p.title) + ")\n" +
                "                property: " + property + "\n" +
                "                isCurve: true\n                minimum: 0\n" +
                "                maximum: 1\n            }";
    }
    qml += "        simpleProperties: [" + simple + "]\n";
    qml += "        parameters: [\n" + list + "\n        ]\n    }\n}\n";
    return qml;
}

std::string ShotcutUi(const std::vector<AppParam>& params) {
    std::string ids;
    std::string starts;
    std::string middles;
    std::string set_controls;
    std::string defaults;
    std::string rows;
    for (const AppParam& p : params) {
        const f0r::ParamSpec& spec = f0r::Param(p.index);
        const std::string property = Qml(std::to_string(p.index));
        const std::string id = "control" + std::to_string(p.index);
        const std::string def = Number(spec.default_value);
        defaults += "            filter.set(" + property + ", " + def + ")\n";
        rows += "        Label {\n            text: qsTr(" + Qml(p.title + ":") +
                ")\n            Layout.alignment: Qt.AlignRight\n"
                "            Shotcut.HoverTip { text: qsTr(" +
                Qml(p.help) + ") }\n        }\n";
        if (p.animated) {
            ids += std::string(ids.empty() ? "" : ", ") + property;
            starts += std::string(starts.empty() ? "" : ", ") + def;
            middles += std::string(middles.empty() ? "" : ", ") + def;
            set_controls += "        " + id + ".value = filter.getDouble(" + property +
                            ", position) * " + Number(p.scale) + "\n";
            set_controls += "        " + id + "Keyframes.checked = filter.keyframeCount(" +
                            property + ") > 0 && filter.animateIn <= 0 && filter.animateOut <= 0\n";
            rows += "        Shotcut.SliderSpinner {\n            id: " + id +
                    "\n            minimumValue: 0\n            maximumValue: " + Number(p.scale) +
                    "\n            decimals: " + std::to_string(p.decimals) +
                    "\n            Layout.fillWidth: true" +
                    "\n            onValueChanged: updateFilter(" + property + ", value / " +
                    Number(p.scale) + ", " + id + "Keyframes, getPosition())\n        }\n";
            rows += "        Shotcut.UndoButton { onClicked: " + id +
                    ".value = " + Number(spec.default_value * p.scale) + " }\n";
            rows += "        Shotcut.KeyframesButton {\n            id: " + id +
                    "Keyframes\n            onToggled: toggleKeyframes(checked, " + property +
                    ", " + id + ".value / " + Number(p.scale) + ")\n        }\n";
        } else if (spec.is_bool) {
            set_controls +=
                "        " + id + ".checked = filter.getDouble(" + property + ") >= 0.5\n";
            rows += "        CheckBox {\n            id: " + id +
                    "\n            onClicked: filter.set(" + property +
                    ", checked ? 1 : 0)\n            Layout.columnSpan: 3\n        }\n";
        } else {
            const size_t n = p.choices.size();
            std::string model;
            for (const std::string& c : p.choices) {
                model += std::string(model.empty() ? "" : ", ") + "qsTr(" + Qml(c) + ")";
            }
            set_controls += "        " + id + ".currentIndex = Math.min(" + std::to_string(n - 1) +
                            ", Math.max(0, Math.round(filter.getDouble(" + property + ") * " +
                            std::to_string(n - 1) + ")))\n";
            rows += "        Shotcut.ComboBox {\n            id: " + id + "\n            model: [" +
                    model + "]\n            onActivated: filter.set(" + property +
                    ", currentIndex / " + std::to_string(n - 1) +
                    ")\n            Layout.columnSpan: 3\n        }\n";
        }
    }
    std::string qml = "// Generated from Lentora's table of controls; do not edit.\n";
    qml +=
        "import QtQuick 2.12\nimport QtQuick.Controls 2.12\nimport QtQuick.Layouts 1.12\n"
        "import Shotcut.Controls 1.0 as Shotcut\n\n"
        "Shotcut.KeyframableFilter {\n"
        "    keyframableParameters: [" +
        ids + "]\n    startValues: [" + starts + "]\n    middleValues: [" + middles +
        "]\n    endValues: [" + starts +
        "]\n    width: 420\n    height: 280\n\n"
        "    function setControls() {\n        var position = getPosition()\n"
        "        blockUpdate = true\n" +
        set_controls +
        "        blockUpdate = false\n    }\n\n"
        "    Component.onCompleted: {\n        if (filter.isNew) {\n" +
        defaults +
        "        }\n        setControls()\n    }\n\n"
        "    Connections {\n        target: filter\n"
        "        function onChanged() { setControls() }\n"
        "        function onAnimateInChanged() { setControls() }\n"
        "        function onAnimateOutChanged() { setControls() }\n    }\n"
        "    Connections {\n        target: producer\n"
        "        function onPositionChanged() { setControls() }\n    }\n\n"
        "    GridLayout {\n        anchors.fill: parent\n        anchors.margins: 8\n"
        "        columns: 4\n\n" +
        rows + "        Item { Layout.fillHeight: true }\n    }\n}\n";
    return qml;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: lentora_app_files kdenlive|shotcut-meta|shotcut-ui FILE\n");
        return 2;
    }
    const std::string_view what = argv[1];
    std::string text;
    try {
        const std::vector<AppParam> params = Params();
        if (what == "kdenlive") {
            text = Kdenlive(params);
        } else if (what == "shotcut-meta") {
            text = ShotcutMeta(params);
        } else if (what == "shotcut-ui") {
            text = ShotcutUi(params);
        } else {
            std::fprintf(stderr, "lentora_app_files: unknown file kind '%s'\n", argv[1]);
            return 2;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lentora_app_files: %s\n", e.what());
        return 1;
    }
    std::ofstream out(argv[2], std::ios::binary);
    out << text;
    out.close();
    if (!out) {
        std::fprintf(stderr, "lentora_app_files: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
