// SPDX-License-Identifier: Apache-2.0
// The frei0r filter's instance. Frames come as straight-alpha RGBA bytes; the effect works on
// premultiplied ARGB, so each frame is converted on the way in and out with the runtime's rounding
// (the same as the lentora program's for 8-bit files), rendered on the region path over exactly
// the frame, and written back at the frame's size: a frei0r filter cannot change it.
#include "bindings/frei0r/filter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <string_view>

#include "entry/exports.h"
#include "lentora_host/errors.h"
#include "lentora_host/lens_controls.h"
#include "lentora_host/pixels.h"
#include "lentora_host/straight_alpha.h"

namespace lentora::frei0r {
namespace {

constexpr ParamSpec kParams[kParamCount] = {
    {"field of view", false, 0.0,
     "Field of view: 0..1 for 0 to 179.99998 degrees (0 leaves the frame unchanged)"},
    {"reverse", true, 0.0, "Remove distortion instead of introducing it"},
    {"orientation", false, 0.0,
     "Extent the field of view spans: below 1/3 horizontal, below 2/3 vertical, else diagonal"},
    {"lens centre x", false, 0.5, "Horizontal position of the lens centre, 0..1 of the width"},
    {"lens centre y", false, 0.5, "Vertical position of the lens centre, 0..1 of the height"},
    {"optimal", true, 0.0, "Optimal pixels: scale the image by the angle of its corner"},
    {"quality high", true, 1.0, "Area sampling where the effect asks for it (off: draft)"},
    {"filter", false, 0.0,
     "Point-sample filter: below 1/4 bilinear, below 1/2 cubic, below 3/4 lanczos3, else "
     "mitchell"},
};

/// The linked-in effect's command entry, by the name it registers.
ZR_FilterMain LinkedEntry(std::string_view entry_point) {
    return entry_point == "FilterMain" ? &FilterMain : nullptr;
}

/// Marks a control as not set yet: NaN differs from every stored value.
constexpr double kUnset = std::numeric_limits<double>::quiet_NaN();

bool IsOn(double stored) { return stored >= 0.5; }

/// Straight RGBA bytes into premultiplied ARGB at 16 bits, as the lentora program reads a
/// straight-alpha 8-bit file: each channel widened exactly (times 257), then premultiplied, so
/// that faint pixels keep their colour (premultiplied into 8 bits, alpha 1 leaves two levels).
void ToPremultiplied(const uint32_t* in, host::Image& image) {
    const int32_t width = image.Width();
    const auto* bytes = reinterpret_cast<const uint8_t*>(in);
    host::ForEachRow(image.Height(), [&](int32_t y) {
        const uint8_t* p = bytes + static_cast<size_t>(y) * width * 4;
        ZR_Pixel16* row = image.Row<ZR_Pixel16>(y);
        for (int32_t x = 0; x < width; ++x, p += 4) {
            const auto a = static_cast<uint16_t>(p[3] * 257);
            const auto r = static_cast<uint16_t>(p[0] * 257);
            const auto g = static_cast<uint16_t>(p[1] * 257);
            const auto b = static_cast<uint16_t>(p[2] * 257);
            if (p[3] == 255) {
                row[x] = {a, r, g, b};  // full alpha keeps the colour
                continue;
            }
            row[x] = {a, host::Premultiplied(r, a), host::Premultiplied(g, a),
                      host::Premultiplied(b, a)};
        }
    });
}

/// A 16-bit channel narrowed to 8 bits, rounded to nearest (as image files are written).
uint8_t Narrowed(uint16_t value) { return static_cast<uint8_t>((value * 255u + 32767u) / 65535u); }

/// The frame's pixels of a render (the input's pixel (0, 0) at origin in it) as straight RGBA;
/// frame pixels the render does not cover are transparent.
void ToStraight(const host::RenderResult& result, int32_t width, int32_t height, uint32_t* out) {
    const host::Image& image = result.output;
    auto* bytes = reinterpret_cast<uint8_t*>(out);
    host::ForEachRow(height, [&](int32_t y) {
        uint8_t* p = bytes + static_cast<size_t>(y) * width * 4;
        const int64_t source_y = int64_t{y} + result.origin_y;
        if (source_y < 0 || source_y >= image.Height()) {
            std::memset(p, 0, static_cast<size_t>(width) * 4);
            return;
        }
        const ZR_Pixel16* row = image.Row<ZR_Pixel16>(static_cast<int32_t>(source_y));
        for (int32_t x = 0; x < width; ++x, p += 4) {
            const int64_t source_x = int64_t{x} + result.origin_x;
            if (source_x < 0 || source_x >= image.Width()) {
                std::memset(p, 0, 4);
                continue;
            }
            const ZR_Pixel16& pixel = row[source_x];
            if (pixel.alpha == 65535) {
                // Opaque, as most of a video is: dividing by full alpha keeps the colour.
                p[0] = Narrowed(pixel.red);
                p[1] = Narrowed(pixel.green);
                p[2] = Narrowed(pixel.blue);
                p[3] = 255;
                continue;
            }
            p[0] = Narrowed(host::Unpremultiplied(pixel.red, pixel.alpha));
            p[1] = Narrowed(host::Unpremultiplied(pixel.green, pixel.alpha));
            p[2] = Narrowed(host::Unpremultiplied(pixel.blue, pixel.alpha));
            p[3] = Narrowed(pixel.alpha);
        }
    });
}

/// Throws unless the effect declared the controls the parameters drive, of the kinds expected.
void CheckControls(const host::Effect& effect) {
    struct Expected {
        int32_t index;
        host::ControlKind kind;
    };
    constexpr Expected kExpected[] = {
        {host::kLensFov, host::ControlKind::kSlider},
        {host::kLensReverse, host::ControlKind::kCheckbox},
        {host::kLensOrientation, host::ControlKind::kPopup},
        {host::kLensCenter, host::ControlKind::kPoint},
        {host::kLensOptimal, host::ControlKind::kCheckbox},
    };
    const auto& controls = effect.Controls();
    for (const Expected& expected : kExpected) {
        if (static_cast<size_t>(expected.index) > controls.size() ||
            controls[expected.index - 1].kind != expected.kind) {
            throw host::HostError("the effect does not declare a " +
                                  std::string(host::ControlKindName(expected.kind)) +
                                  " as its control " + std::to_string(expected.index));
        }
    }
}

}  // namespace

const ParamSpec& Param(int index) { return kParams[index]; }

bool PadsFrameRows(std::string_view program) {
    const size_t slash = program.rfind('/');
    const std::string_view name =
        slash == std::string_view::npos ? program : program.substr(slash + 1);
    // Distributions and builds name the programs ffmpeg, ffmpeg-7, ffplay.exe and the like.
    return name.starts_with("ffmpeg") || name.starts_with("ffplay");
}

std::string PaddedRowsWarning(std::string_view program, int32_t width) {
    // 16 RGBA pixels are 64 bytes, the widest row alignment libavfilter uses.
    if (width % 16 == 0 || !PadsFrameRows(program)) return {};
    const int32_t down = width / 16 * 16;
    const int32_t up = (width / 16 + 1) * 16;
    std::string text = "lentora (frei0r): warning: ffmpeg pads the rows of frames " +
                       std::to_string(width) +
                       " pixels wide and frei0r filters cannot see the padding, so these frames "
                       "come out garbled; give the filter a width that is a multiple of 16: ";
    if (down > 0) text += "\"scale=" + std::to_string(down) + ":-2,frei0r=lentora:...\" or ";
    text += "\"pad=" + std::to_string(up) + ":ih,frei0r=lentora:...\"";
    return text;
}

double StoredValue(int index, double value) {
    if (std::isnan(value)) return kParams[index].default_value;
    return std::clamp(value, 0.0, 1.0);
}

int32_t OrientationChoice(double value) {
    return std::clamp(static_cast<int32_t>(std::floor(value * 3.0)), 0, 2) + 1;
}

host::Filter FilterChoice(double value) {
    return static_cast<host::Filter>(
        std::clamp(static_cast<int32_t>(std::floor(value * 4.0)), 0, 3));
}

Filter::Filter(int32_t width, int32_t height)
    : width_(width),
      height_(height),
      module_(std::make_unique<host::Module>("Lentora (linked into the frei0r filter)",
                                             &PluginDataEntryFunction, &LinkedEntry)),
      effect_(std::make_unique<host::Effect>(*module_)),
      input_(width, height, host::PixelDepth::k16) {
    CheckControls(*effect_);
    for (int i = 0; i < kParamCount; ++i) {
        values_[i] = kParams[i].default_value;
        applied_[i] = kUnset;
    }
}

Filter::~Filter() {
    // The effect shuts down before its module goes.
    effect_.reset();
    module_.reset();
}

void Filter::SetParam(int index, double value) {
    if (index < 0 || index >= kParamCount) return;
    const std::lock_guard lock(mutex_);
    values_[index] = StoredValue(index, value);
}

double Filter::GetParam(int index) const {
    if (index < 0 || index >= kParamCount) return 0.0;
    const std::lock_guard lock(mutex_);
    return values_[index];
}

void Filter::ApplyParams() {
    auto changed = [this](int index) { return !(applied_[index] == values_[index]); };
    auto flag = [](double stored) { return host::ParamValue::Constant(IsOn(stored) ? 1.0 : 0.0); };
    if (changed(kFieldOfView)) {
        effect_->SetValue(host::kLensFov,
                          host::ParamValue::Constant(values_[kFieldOfView] * kFovScaleDegrees));
    }
    if (changed(kReverse)) effect_->SetValue(host::kLensReverse, flag(values_[kReverse]));
    if (changed(kOrientation)) {
        effect_->SetValue(host::kLensOrientation,
                          host::ParamValue::Constant(OrientationChoice(values_[kOrientation])));
    }
    if (changed(kCentreX) || changed(kCentreY)) {
        effect_->SetValue(
            host::kLensCenter,
            host::ParamValue::Constant(values_[kCentreX] * width_, values_[kCentreY] * height_));
    }
    if (changed(kOptimal)) effect_->SetValue(host::kLensOptimal, flag(values_[kOptimal]));
    std::copy(std::begin(values_), std::end(values_), std::begin(applied_));
}

void Filter::Render(const uint32_t* in, uint32_t* out) {
    if (in == nullptr || out == nullptr) throw host::HostError("the host passed no frame");
    ApplyParams();
    ToPremultiplied(in, input_);
    host::RenderSettings settings;
    settings.quality = IsOn(values_[kQualityHigh]) ? host::Quality::kHigh : host::Quality::kDraft;
    settings.filter = FilterChoice(values_[kFilter]);
    settings.path = host::RenderPath::kRegion;
    settings.region = host::Rect{0, 0, width_, height_};
    // The frames of one instance are of one size: while the parameters hold, each is made from
    // the samples the first one asked for (the same bytes).
    settings.replay = true;
    const host::RenderResult result = effect_->Render(input_, settings);
    ToStraight(result, width_, height_, out);
}

void Filter::Update(const uint32_t* in, uint32_t* out) {
    const std::lock_guard lock(mutex_);
    std::string error;
    try {
        Render(in, out);
        return;
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown failure";
    }
    // A control that could not be set is set again on the next frame.
    std::fill(std::begin(applied_), std::end(applied_), kUnset);
    if (in != nullptr && out != nullptr && in != out) {
        std::memcpy(out, in, static_cast<size_t>(width_) * height_ * 4);
    }
    if (error != last_error_) {
        std::fprintf(stderr, "lentora (frei0r): the frame is passed through unchanged: %s\n",
                     error.c_str());
        last_error_ = error;
    }
}

}  // namespace lentora::frei0r
