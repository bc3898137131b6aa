// SPDX-License-Identifier: Apache-2.0
// The GEGL plug-in module: the operation lentora:lens-distortion as a GEGL filter type. Its
// properties are made from the controls the effect declares (names from the runtime's table of
// Lentora's controls, ranges, defaults and choices from the declaration), and the area it covers
// is the effect's: the grown output as its bounding box, the whole input as the region every
// output needs (the effect always asks for it), the whole output as what a change invalidates.
// The module exports only gegl_module_query and gegl_module_register.
#include <gegl-plugin.h>

#include <exception>
#include <string>
#include <vector>

#include "bindings/gegl/lens_operation.h"
#include "lentora_host/lens_controls.h"
#include "lentora_host/render_options.h"

namespace {

using lentora::gegl::LensOperation;
using lentora::gegl::LensValues;
namespace host = lentora::host;

/// Property ids; GObject numbers them from 1.
enum PropertyId : guint {
    kPropFov = 1,
    kPropReverse,
    kPropOrientation,
    kPropCenterX,
    kPropCenterY,
    kPropOptimal,
    kPropResize,
    kPropFilter,
    kPropQuality,
};

/// The operation's instance: GEGL's filter and the values and effect of this node.
struct LensOp {
    GeglOperationFilter parent_instance;
    LensValues* values;
    LensOperation* lens;
};

struct LensOpClass {
    GeglOperationFilterClass parent_class;
};

GType lens_op_type = 0;
gpointer lens_op_parent_class = nullptr;

/// The enum types of the choices, registered while the class is made.
GType orientation_type = 0;
GType resize_type = 0;
GType filter_type = 0;
GType quality_type = 0;

LensOp* AsLensOp(gpointer object) { return reinterpret_cast<LensOp*>(object); }

/// A choice's nick as a command line spells it: lower case, without spaces ("Max 2X": max2x).
std::string Nick(const std::string& text) {
    std::string nick;
    for (char c : text) {
        if (c == ' ') continue;
        nick += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return nick;
}

/// Registers an enum type whose values are numbered from first. The texts live as long as the
/// type system, which never forgets a type.
GType RegisterEnum(const char* type_name, const std::vector<std::string>& names,
                   const std::vector<std::string>& nicks, gint first) {
    if (const GType known = g_type_from_name(type_name); known != 0) return known;
    auto* values = g_new0(GEnumValue, names.size() + 1);
    for (size_t i = 0; i < names.size(); ++i) {
        values[i].value = first + static_cast<gint>(i);
        values[i].value_name = g_strdup(names[i].c_str());
        values[i].value_nick = g_strdup(nicks[i].c_str());
    }
    return g_enum_register_static(type_name, values);
}

GParamFlags PropertyFlags() {
    return static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT | GEGL_PARAM_PAD_INPUT);
}

/// The choice names of a popup and the nicks a command line uses for them.
GType ChoiceEnum(const char* type_name, const host::ControlInfo& control) {
    std::vector<std::string> nicks;
    for (const std::string& choice : control.choices) nicks.push_back(Nick(choice));
    return RegisterEnum(type_name, control.choices, nicks, 1);
}

/// Installs the properties of the effect's six controls, then filter and quality.
void InstallProperties(GObjectClass* object_class) {
    std::vector<host::ControlInfo> controls;
    try {
        controls = lentora::gegl::DeclaredControls();
    } catch (const std::exception& e) {
        g_warning("lentora:lens-distortion: the effect cannot be started: %s", e.what());
        return;
    }
    const GParamFlags flags = PropertyFlags();
    auto control = [&](host::LensControl index) -> const host::ControlInfo& {
        return controls[index - 1];
    };
    auto slot = [](host::LensControl index) -> const host::LensControlSlot& {
        return host::LensControlAt(index);
    };
    {
        const host::ControlInfo& fov = control(host::kLensFov);
        GParamSpec* spec =
            gegl_param_spec_double(slot(host::kLensFov).name, fov.display_name.c_str(),
                                   slot(host::kLensFov).help, fov.valid_min, fov.valid_max,
                                   fov.default_value, fov.slider_min, fov.slider_max, 1.0, flags);
        gegl_param_spec_double_set_digits(GEGL_PARAM_SPEC_DOUBLE(spec), fov.precision);
        gegl_param_spec_set_property_key(spec, "unit", "degree");
        g_object_class_install_property(object_class, kPropFov, spec);
    }
    {
        const host::ControlInfo& reverse = control(host::kLensReverse);
        g_object_class_install_property(
            object_class, kPropReverse,
            g_param_spec_boolean(slot(host::kLensReverse).name, reverse.display_name.c_str(),
                                 slot(host::kLensReverse).help, reverse.default_value != 0.0,
                                 flags));
    }
    {
        const host::ControlInfo& orientation = control(host::kLensOrientation);
        orientation_type = ChoiceEnum("LentoraOrientation", orientation);
        g_object_class_install_property(
            object_class, kPropOrientation,
            gegl_param_spec_enum(slot(host::kLensOrientation).name,
                                 orientation.display_name.c_str(),
                                 slot(host::kLensOrientation).help, orientation_type,
                                 static_cast<gint>(orientation.default_value), flags));
    }
    {
        // The centre as two relative coordinates, as GEGL's own lens operations take it, so that
        // its default (the middle) holds for any size of input.
        const host::ControlInfo& center = control(host::kLensCenter);
        const std::string help = slot(host::kLensCenter).help;
        const struct {
            PropertyId id;
            const char* name;
            const char* axis;
            double default_percent;
        } axes[] = {{kPropCenterX, "center-x", "x", center.default_x_percent},
                    {kPropCenterY, "center-y", "y", center.default_y_percent}};
        for (const auto& axis : axes) {
            const std::string nick = center.display_name + " " + (axis.axis[0] == 'x' ? "X" : "Y");
            const std::string blurb = help + ", " + axis.axis + " relative to the input's " +
                                      (axis.axis[0] == 'x' ? "width" : "height") +
                                      " (0.5 the middle)";
            GParamSpec* spec =
                gegl_param_spec_double(axis.name, nick.c_str(), blurb.c_str(), -10.0, 10.0,
                                       axis.default_percent / 100.0, 0.0, 1.0, 1.0, flags);
            gegl_param_spec_set_property_key(spec, "unit", "relative-coordinate");
            gegl_param_spec_set_property_key(spec, "axis", axis.axis);
            g_object_class_install_property(object_class, axis.id, spec);
        }
    }
    {
        const host::ControlInfo& optimal = control(host::kLensOptimal);
        g_object_class_install_property(
            object_class, kPropOptimal,
            g_param_spec_boolean(slot(host::kLensOptimal).name, optimal.display_name.c_str(),
                                 slot(host::kLensOptimal).help, optimal.default_value != 0.0,
                                 flags));
    }
    {
        const host::ControlInfo& resize = control(host::kLensResize);
        resize_type = ChoiceEnum("LentoraResize", resize);
        g_object_class_install_property(
            object_class, kPropResize,
            gegl_param_spec_enum(slot(host::kLensResize).name, resize.display_name.c_str(),
                                 slot(host::kLensResize).help, resize_type,
                                 static_cast<gint>(resize.default_value), flags));
    }
    {
        std::vector<std::string> names;
        for (std::string_view name : host::kFilterNames) names.emplace_back(name);
        filter_type = RegisterEnum("LentoraFilter", names, names, 0);
        g_object_class_install_property(
            object_class, kPropFilter,
            gegl_param_spec_enum("filter", "Filter",
                                 "The reconstruction filter of the point samples of the input",
                                 filter_type, static_cast<gint>(host::Filter::kBilinear), flags));
    }
    {
        quality_type = RegisterEnum("LentoraQuality", {"High", "Draft"}, {"high", "draft"}, 0);
        g_object_class_install_property(
            object_class, kPropQuality,
            gegl_param_spec_enum("quality", "Quality",
                                 "High samples areas where the effect asks for them; draft "
                                 "samples points only",
                                 quality_type, 0, flags));
    }
}

void SetProperty(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
    LensValues& v = *AsLensOp(object)->values;
    switch (id) {
        case kPropFov:
            v.fov = g_value_get_double(value);
            break;
        case kPropReverse:
            v.reverse = g_value_get_boolean(value);
            break;
        case kPropOrientation:
            v.orientation = g_value_get_enum(value);
            break;
        case kPropCenterX:
            v.center_x = g_value_get_double(value);
            break;
        case kPropCenterY:
            v.center_y = g_value_get_double(value);
            break;
        case kPropOptimal:
            v.optimal = g_value_get_boolean(value);
            break;
        case kPropResize:
            v.resize = g_value_get_enum(value);
            break;
        case kPropFilter:
            v.filter = static_cast<host::Filter>(g_value_get_enum(value));
            break;
        case kPropQuality:
            v.quality = g_value_get_enum(value) == 0 ? host::Quality::kHigh : host::Quality::kDraft;
            break;
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
            break;
    }
}

void GetProperty(GObject* object, guint id, GValue* value, GParamSpec* spec) {
    const LensValues& v = *AsLensOp(object)->values;
    switch (id) {
        case kPropFov:
            g_value_set_double(value, v.fov);
            break;
        case kPropReverse:
            g_value_set_boolean(value, v.reverse);
            break;
        case kPropOrientation:
            g_value_set_enum(value, v.orientation);
            break;
        case kPropCenterX:
            g_value_set_double(value, v.center_x);
            break;
        case kPropCenterY:
            g_value_set_double(value, v.center_y);
            break;
        case kPropOptimal:
            g_value_set_boolean(value, v.optimal);
            break;
        case kPropResize:
            g_value_set_enum(value, v.resize);
            break;
        case kPropFilter:
            g_value_set_enum(value, static_cast<gint>(v.filter));
            break;
        case kPropQuality:
            g_value_set_enum(value, v.quality == host::Quality::kHigh ? 0 : 1);
            break;
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
            break;
    }
}

void Finalize(GObject* object) {
    LensOp* op = AsLensOp(object);
    delete op->lens;
    delete op->values;
    op->lens = nullptr;
    op->values = nullptr;
    G_OBJECT_CLASS(lens_op_parent_class)->finalize(object);
}

/// The input's rectangle, or null when the input has none (nothing connected).
const GeglRectangle* InputRect(GeglOperation* operation) {
    const GeglRectangle* in = gegl_operation_source_get_bounding_box(operation, "input");
    if (in == nullptr || in->width <= 0 || in->height <= 0) return nullptr;
    return in;
}

/// Pixels pass in the premultiplied float RGBA of the input's own colour space, unconverted.
void Prepare(GeglOperation* operation) {
    const Babl* format = babl_format_with_space(
        "RaGaBaA float", gegl_operation_get_source_space(operation, "input"));
    gegl_operation_set_format(operation, "input", format);
    gegl_operation_set_format(operation, "output", format);
}

GeglRectangle BoundingBox(GeglOperation* operation) {
    const GeglRectangle* in = InputRect(operation);
    if (in == nullptr) return GeglRectangle{0, 0, 0, 0};
    LensOp* op = AsLensOp(operation);
    try {
        const host::Rect r = op->lens->OutputRect(in->width, in->height, *op->values);
        return GeglRectangle{in->x + r.left, in->y + r.top, r.Width(), r.Height()};
    } catch (const std::exception& e) {
        g_warning("lentora:lens-distortion: %s", e.what());
        return *in;
    }
}

GeglRectangle RequiredForOutput(GeglOperation* operation, const gchar*, const GeglRectangle*) {
    const GeglRectangle* in = InputRect(operation);
    return in != nullptr ? *in : GeglRectangle{0, 0, 0, 0};
}

GeglRectangle InvalidatedByChange(GeglOperation* operation, const gchar*, const GeglRectangle*) {
    return BoundingBox(operation);
}

/// Each output pixel may need any input pixel, so the whole output is rendered at once and kept.
GeglRectangle CachedRegion(GeglOperation* operation, const GeglRectangle*) {
    return BoundingBox(operation);
}

gboolean Process(GeglOperation* operation, GeglBuffer* input, GeglBuffer* output,
                 const GeglRectangle* roi, gint) {
    const GeglRectangle* in = InputRect(operation);
    if (in == nullptr || roi->width <= 0 || roi->height <= 0) return TRUE;
    LensOp* op = AsLensOp(operation);
    const Babl* format = gegl_operation_get_format(operation, "output");
    try {
        std::vector<float> source(static_cast<size_t>(in->width) * in->height * 4);
        gegl_buffer_get(input, in, 1.0, format, source.data(), GEGL_AUTO_ROWSTRIDE,
                        GEGL_ABYSS_NONE);
        std::vector<float> result(static_cast<size_t>(roi->width) * roi->height * 4);
        const host::Rect region{roi->x - in->x, roi->y - in->y, roi->x - in->x + roi->width,
                                roi->y - in->y + roi->height};
        op->lens->Render(source.data(), in->width, in->height, *op->values, region, result.data());
        gegl_buffer_set(output, roi, 0, format, result.data(), GEGL_AUTO_ROWSTRIDE);
        return TRUE;
    } catch (const std::exception& e) {
        g_warning("lentora:lens-distortion: %s", e.what());
    } catch (...) {
        g_warning("lentora:lens-distortion: the render failed");
    }
    return FALSE;
}

void ClassInit(gpointer klass, gpointer) {
    lens_op_parent_class = g_type_class_peek_parent(klass);
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    GeglOperationClass* operation_class = GEGL_OPERATION_CLASS(klass);
    GeglOperationFilterClass* filter_class = GEGL_OPERATION_FILTER_CLASS(klass);
    object_class->set_property = SetProperty;
    object_class->get_property = GetProperty;
    object_class->finalize = Finalize;
    InstallProperties(object_class);

    operation_class->prepare = Prepare;
    operation_class->get_bounding_box = BoundingBox;
    operation_class->get_required_for_output = RequiredForOutput;
    operation_class->get_invalidated_by_change = InvalidatedByChange;
    operation_class->get_cached_region = CachedRegion;
    // One call renders the whole output on the runtime's own threads.
    operation_class->threaded = FALSE;
    filter_class->process = Process;
    // No "license" key: GEGL hides operations whose licence is none of the GPL and LGPL names it
    // knows, and an operation without one is shown to every application.
    gegl_operation_class_set_keys(operation_class, "name", "lentora:lens-distortion", "title",
                                  "Lens Distortion (Lentora)", "categories", "distort",
                                  "description", "Introduce or remove lens distortion.",
                                  "position-dependent", "true", nullptr);
}

void ClassFinalize(gpointer, gpointer) {}

void InstanceInit(GTypeInstance* instance, gpointer) {
    LensOp* op = AsLensOp(instance);
    op->values = new LensValues();
    op->lens = new LensOperation();
}

const GeglModuleInfo kModuleInfo = {GEGL_MODULE_ABI_VERSION};

}  // namespace

extern "C" {

G_MODULE_EXPORT const GeglModuleInfo* gegl_module_query(GTypeModule*) { return &kModuleInfo; }

G_MODULE_EXPORT gboolean gegl_module_register(GTypeModule* module) {
    const GTypeInfo info = {
        sizeof(LensOpClass),
        nullptr,  // base_init
        nullptr,  // base_finalize
        ClassInit,
        ClassFinalize,
        nullptr,  // class_data
        sizeof(LensOp),
        0,  // n_preallocs
        InstanceInit,
        nullptr,  // value_table
    };
    lens_op_type = gegl_module_register_type(module, GEGL_TYPE_OPERATION_FILTER,
                                             "LentoraLensDistortion", &info, GTypeFlags(0));
    return TRUE;
}

}  // extern "C"
