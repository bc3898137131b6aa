// SPDX-License-Identifier: Apache-2.0
// The frei0r interface of the filter: the nine f0r_* functions, the only symbols the library
// exports. Each is a thin boundary onto Filter; nothing here may throw into the host.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <new>
#include <string>

#include "bindings/frei0r/filter.h"

extern "C" {
#include <frei0r.h>
}

namespace {

using lentora::frei0r::Filter;

/// The path of the program the filter runs in (/proc/self/exe, which names the executable
/// itself whatever the host was started as), else the name it was started as.
std::string HostProgram() {
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    if (length > 0 && static_cast<size_t>(length) < sizeof path) {
        return std::string(path, static_cast<size_t>(length));
    }
    return program_invocation_short_name;
}

/// Says once per process that frames this wide come out garbled in this host: ffmpeg constructs
/// an instance for every frame size and keeps the filter loaded (-z nodelete), so the flag lasts.
void WarnOfPaddedRows(unsigned int width) noexcept {
    static std::atomic<bool> warned{false};
    if (warned.load()) return;
    try {
        const std::string warning =
            lentora::frei0r::PaddedRowsWarning(HostProgram(), static_cast<int32_t>(width));
        if (!warning.empty() && !warned.exchange(true)) {
            std::fprintf(stderr, "%s\n", warning.c_str());
        }
    } catch (...) {
        // No memory for the text: the frames render as they would without the warning.
    }
}

/// Starts an instance; null (after a message on stderr) when it cannot be had.
Filter* Construct(unsigned int width, unsigned int height) noexcept {
    constexpr unsigned int kMaxExtent = std::numeric_limits<int32_t>::max();
    if (width == 0 || height == 0 || width > kMaxExtent || height > kMaxExtent) {
        std::fprintf(stderr, "lentora (frei0r): cannot filter frames of %u x %u pixels\n", width,
                     height);
        return nullptr;
    }
    WarnOfPaddedRows(width);
    try {
        return new Filter(static_cast<int32_t>(width), static_cast<int32_t>(height));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lentora (frei0r): cannot start the effect for %u x %u: %s\n", width,
                     height, e.what());
    } catch (...) {
        std::fprintf(stderr, "lentora (frei0r): cannot start the effect for %u x %u\n", width,
                     height);
    }
    return nullptr;
}

bool ValidIndex(int index) { return index >= 0 && index < lentora::frei0r::kParamCount; }

}  // namespace

extern "C" {

int f0r_init(void) { return 1; }

void f0r_deinit(void) {}

void f0r_get_plugin_info(f0r_plugin_info_t* info) {
    if (info == nullptr) return;
    info->name = "Lentora";
    info->author = "The Lentora developers";
    info->plugin_type = F0R_PLUGIN_TYPE_FILTER;
    info->color_model = F0R_COLOR_MODEL_RGBA8888;
    info->frei0r_version = FREI0R_MAJOR_VERSION;
    info->major_version = LENTORA_VERSION_MAJOR;
    info->minor_version = LENTORA_VERSION_MINOR;
    info->num_params = lentora::frei0r::kParamCount;
    info->explanation = "Introduce or remove lens distortion";
}

void f0r_get_param_info(f0r_param_info_t* info, int param_index) {
    if (info == nullptr || !ValidIndex(param_index)) return;
    const lentora::frei0r::ParamSpec& spec = lentora::frei0r::Param(param_index);
    info->name = spec.name;
    info->type = spec.is_bool ? F0R_PARAM_BOOL : F0R_PARAM_DOUBLE;
    info->explanation = spec.explanation;
}

f0r_instance_t f0r_construct(unsigned int width, unsigned int height) {
    return Construct(width, height);
}

void f0r_destruct(f0r_instance_t instance) { delete static_cast<Filter*>(instance); }

void f0r_set_param_value(f0r_instance_t instance, f0r_param_t param, int param_index) {
    if (instance == nullptr || param == nullptr) return;
    // Both parameter types are doubles.
    static_cast<Filter*>(instance)->SetParam(param_index, *static_cast<const double*>(param));
}

void f0r_get_param_value(f0r_instance_t instance, f0r_param_t param, int param_index) {
    if (instance == nullptr || param == nullptr || !ValidIndex(param_index)) return;
    *static_cast<double*>(param) = static_cast<const Filter*>(instance)->GetParam(param_index);
}

void f0r_update(f0r_instance_t instance, double /*time*/, const uint32_t* inframe,
                uint32_t* outframe) {
    // The time is not used: ffmpeg passes milliseconds, or garbage for padded frames, and
    // animation is the host's work (it sets the parameters before each frame).
    if (instance == nullptr) return;
    static_cast<Filter*>(instance)->Update(inframe, outframe);
}

}  // extern "C"
