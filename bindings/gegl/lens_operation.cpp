// SPDX-License-Identifier: Apache-2.0
// The GEGL operation's effect instance. GEGL's premultiplied float RGBA and the runtime's
// premultiplied float ARGB hold the same numbers in another order, so pixels are only reordered,
// never converted: the operation's result is the lentora program's float render bit for bit.
#include "bindings/gegl/lens_operation.h"

#include <cstring>
#include <string_view>

#include "entry/exports.h"
#include "lentora_host/errors.h"
#include "lentora_host/lens_controls.h"
#include "lentora_host/params.h"
#include "lentora_host/pixels.h"

namespace lentora::gegl {
namespace {

/// The linked-in effect's command entry, by the name it registers.
ZR_FilterMain LinkedEntry(std::string_view entry_point) {
    return entry_point == "FilterMain" ? &FilterMain : nullptr;
}

/// Throws unless the effect declares Lentora's six controls where hosts expect them.
void CheckControls(const host::Effect& effect) {
    if (const host::LensControlSlot* slot = host::MissingLensControl(effect)) {
        throw host::HostError("the effect does not declare a " +
                              std::string(host::ControlKindName(slot->kind)) + " as its control " +
                              std::to_string(slot->index));
    }
}

/// GEGL's R, G, B, A rows into the runtime's A, R, G, B image of the same size.
void ToArgb(const float* rgba, host::Image& image) {
    const int32_t width = image.Width();
    host::ForEachRow(image.Height(), [&](int32_t y) {
        const float* p = rgba + static_cast<size_t>(y) * width * 4;
        ZR_PixelFloat* row = image.Row<ZR_PixelFloat>(y);
        for (int32_t x = 0; x < width; ++x, p += 4) row[x] = {p[3], p[0], p[1], p[2]};
    });
}

}  // namespace

std::unique_ptr<host::Module> LinkedModule() {
    return std::make_unique<host::Module>("Lentora (linked into the GEGL operation)",
                                          &PluginDataEntryFunction, &LinkedEntry);
}

std::vector<host::ControlInfo> DeclaredControls() {
    const std::unique_ptr<host::Module> module = LinkedModule();
    std::vector<host::ControlInfo> controls;
    {
        host::Effect effect(*module);
        CheckControls(effect);
        controls = effect.Controls();
    }
    return controls;
}

LensOperation::LensOperation() = default;

LensOperation::~LensOperation() {
    // The effect shuts down before its module goes.
    effect_.reset();
    module_.reset();
}

host::Effect& LensOperation::Prepared(int32_t width, int32_t height, const LensValues& values) {
    if (effect_ == nullptr) {
        if (module_ == nullptr) module_ = LinkedModule();
        auto effect = std::make_unique<host::Effect>(*module_);
        CheckControls(*effect);
        effect_ = std::move(effect);
    }
    auto flag = [](bool on) { return host::ParamValue::Constant(on ? 1.0 : 0.0); };
    host::Effect& effect = *effect_;
    effect.SetValue(host::kLensFov, host::ParamValue::Constant(values.fov));
    effect.SetValue(host::kLensReverse, flag(values.reverse));
    effect.SetValue(host::kLensOrientation, host::ParamValue::Constant(values.orientation));
    effect.SetValue(host::kLensCenter,
                    host::ParamValue::Constant(values.center_x * width, values.center_y * height));
    effect.SetValue(host::kLensOptimal, flag(values.optimal));
    effect.SetValue(host::kLensResize, host::ParamValue::Constant(values.resize));
    effect.Refresh();
    if (input_.Width() != width || input_.Height() != height) {
        input_ = host::Image();  // the old one goes before the new one is had
        input_ = host::Image(width, height, host::PixelDepth::kFloat);
    }
    return effect;
}

host::Rect LensOperation::OutputRect(int32_t width, int32_t height, const LensValues& values) {
    const std::lock_guard lock(mutex_);
    host::Effect& effect = Prepared(width, height, values);
    host::RenderSettings settings;
    settings.quality = values.quality;
    settings.filter = values.filter;
    settings.path = host::RenderPath::kRegion;
    return effect.OutputRect(input_, settings);
}

void LensOperation::Render(const float* input, int32_t width, int32_t height,
                           const LensValues& values, const host::Rect& region, float* out) {
    const std::lock_guard lock(mutex_);
    host::Effect& effect = Prepared(width, height, values);
    ToArgb(input, input_);
    host::RenderSettings settings;
    settings.quality = values.quality;
    settings.filter = values.filter;
    settings.path = host::RenderPath::kRegion;
    settings.region = region;
    const host::RenderResult result = effect.Render(input_, settings);

    // The result covers what the effect produced of the region, its top-left at -origin; the
    // rest of the region stays transparent.
    const int32_t out_width = region.Width();
    std::memset(out, 0, static_cast<size_t>(out_width) * region.Height() * 4 * sizeof(float));
    const host::Image& image = result.output;
    const int32_t left = -result.origin_x - region.left;
    const int32_t top = -result.origin_y - region.top;
    host::ForEachRow(image.Height(), [&](int32_t y) {
        const int32_t out_y = y + top;
        if (out_y < 0 || out_y >= region.Height()) return;
        const ZR_PixelFloat* row = image.Row<ZR_PixelFloat>(y);
        for (int32_t x = 0; x < image.Width(); ++x) {
            const int32_t out_x = x + left;
            if (out_x < 0 || out_x >= out_width) continue;
            float* p = out + (static_cast<size_t>(out_y) * out_width + out_x) * 4;
            p[0] = row[x].red;
            p[1] = row[x].green;
            p[2] = row[x].blue;
            p[3] = row[x].alpha;
        }
    });
}

}  // namespace lentora::gegl
