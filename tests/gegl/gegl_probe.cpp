// SPDX-License-Identifier: Apache-2.0
// Asks GEGL for what the gegl program does not print: the bounding box of
// lentora:lens-distortion over an image file, as GEGL's graph computes it from the operation.
// Usage: gegl_probe IMAGE [PROPERTY=VALUE...]; prints "x y width height" and exits 0, or a
// message and 1. GEGL_PATH must name the folder of the operation.
#include <gegl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

/// Sets one property from its text as the gegl program takes it; false for an unknown one.
bool SetProperty(GeglNode* node, const std::string& assignment) {
    const size_t eq = assignment.find('=');
    if (eq == std::string::npos) return false;
    const std::string name = assignment.substr(0, eq);
    const std::string text = assignment.substr(eq + 1);
    GParamSpec* spec = gegl_node_find_property(node, name.c_str());
    if (spec == nullptr) return false;
    const GType type = G_PARAM_SPEC_VALUE_TYPE(spec);
    if (type == G_TYPE_DOUBLE) {
        gegl_node_set(node, name.c_str(), std::strtod(text.c_str(), nullptr), nullptr);
    } else if (type == G_TYPE_BOOLEAN) {
        gegl_node_set(node, name.c_str(), gboolean(text == "true"), nullptr);
    } else if (G_TYPE_IS_ENUM(type)) {
        auto* klass = static_cast<GEnumClass*>(g_type_class_ref(type));
        const GEnumValue* value = g_enum_get_value_by_nick(klass, text.c_str());
        const bool known = value != nullptr;
        if (known) gegl_node_set(node, name.c_str(), value->value, nullptr);
        g_type_class_unref(klass);
        return known;
    } else {
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: gegl_probe IMAGE [PROPERTY=VALUE...]\n");
        return 1;
    }
    gegl_init(&argc, &argv);
    int status = 0;
    {
        GeglNode* graph = gegl_node_new();
        GeglNode* load =
            gegl_node_new_child(graph, "operation", "gegl:load", "path", argv[1], nullptr);
        GeglNode* lens =
            gegl_node_new_child(graph, "operation", "lentora:lens-distortion", nullptr);
        for (int i = 2; i < argc; ++i) {
            if (!SetProperty(lens, argv[i])) {
                std::fprintf(stderr, "gegl_probe: cannot set %s\n", argv[i]);
                status = 1;
            }
        }
        gegl_node_link(load, lens);
        if (status == 0) {
            const GeglRectangle box = gegl_node_get_bounding_box(lens);
            std::printf("%d %d %d %d\n", box.x, box.y, box.width, box.height);
        }
        g_object_unref(graph);
    }
    gegl_exit();
    return status;
}
