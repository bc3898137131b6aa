// SPDX-License-Identifier: Apache-2.0
// Fuzz target for the effect's command entry, driven through the host runtime: each input builds
// a small image (any depth, any pixel values, float NaN and infinities included), an effect
// instance whose host may withhold services, and a sequence of commands: values set without range
// checks (orientation and resize outside their choices, centres far off the layer, every field of
// view), renders and output sizings on both paths with fuzzed pixel aspects, downsample factors,
// regions (and with them layer origins), quality and frame, the about text and control refreshes.
//
// A HostError is the host's way of reporting a refused input or a failed command and is expected.
// Anything else that leaves the host, a sanitizer report, a host counter out of balance between
// commands, or an output whose size disagrees with the effect's own sizing is a bug.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "lentora_host/effect.h"
#include "lentora_host/errors.h"
#include "lentora_host/image.h"
#include "lentora_host/module.h"
#include "lentora_host/params.h"

namespace {

using namespace lentora::host;

/// Outputs up to this many pixels are rendered whole; larger ones only through a small region.
constexpr int64_t kMaxRenderedPixels = 1 << 14;
/// Side of the region rendered out of a larger output.
constexpr int32_t kRegionSide = 24;

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "filter_main_fuzz: %s\n", what);
        __builtin_trap();
    }
}

/// The module, loaded once: beside the fuzzer, or where LENTORA_MODULE points.
const Module& TheModule() {
    static const Module* module = [] {
        try {
            return new Module(ResolveModulePath(std::nullopt));
        } catch (const HostError& error) {
            std::fprintf(stderr, "filter_main_fuzz: %s\n", error.what());
            std::exit(1);
        }
    }();
    return *module;
}

/// A number for a control: mostly ordinary values and the edges that matter, sometimes raw bits.
double FuzzedNumber(FuzzedDataProvider& data) {
    constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    static constexpr double kEdges[] = {
        0.0, -0.0, 1.0, -1.0, 0.5,    89.999,    90.0,     179.9999, 180.0, 181.0, -180.0,
        2.0, 3.0,  4.0, 5.0,  1e-300, -32767.99, 32767.99, 1e6,      -1e6,  kNan,  kInfinity};
    switch (data.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            return data.PickValueInArray(kEdges);
        case 1:
            return data.ConsumeFloatingPointInRange<double>(-200.0, 400.0);
        case 2:
            return data.ConsumeIntegralInRange<int32_t>(-10, 10);
        default:
            return data.ConsumeFloatingPoint<double>();
    }
}

ParamValue FuzzedValue(FuzzedDataProvider& data) {
    ParamValue value;
    const int keys = data.ConsumeIntegralInRange<int>(0, 3);
    for (int k = 0; k < keys; ++k) {
        Keyframe key;
        key.frame = keys == 1 ? 0.0 : data.ConsumeIntegralInRange<int>(-4, 12);
        key.x = FuzzedNumber(data);
        key.y = FuzzedNumber(data);
        value.keys.push_back(key);
    }
    return value;
}

Ratio FuzzedRatio(FuzzedDataProvider& data, bool proxy) {
    if (data.ConsumeBool()) {
        return proxy ? Ratio{1, data.ConsumeIntegralInRange<uint32_t>(1, 4)}
                     : Ratio{data.ConsumeIntegralInRange<int32_t>(1, 4),
                             data.ConsumeIntegralInRange<uint32_t>(1, 4)};
    }
    return Ratio{data.ConsumeIntegral<int32_t>(), data.ConsumeIntegral<uint32_t>()};
}

Image FuzzedImage(FuzzedDataProvider& data) {
    const int32_t width = data.ConsumeIntegralInRange<int32_t>(0, 12);
    const int32_t height = data.ConsumeIntegralInRange<int32_t>(0, 12);
    static constexpr PixelDepth kDepths[] = {PixelDepth::k8, PixelDepth::k16, PixelDepth::kFloat};
    Image image(width, height, data.PickValueInArray(kDepths));
    for (int32_t y = 0; y < height; ++y) {
        const size_t bytes = static_cast<size_t>(width) * PixelBytes(image.Depth());
        const std::vector<uint8_t> row = data.ConsumeBytes<uint8_t>(bytes);
        if (!row.empty()) std::memcpy(image.RowData(y), row.data(), row.size());
    }
    return image;
}

RenderSettings FuzzedSettings(FuzzedDataProvider& data) {
    RenderSettings settings;
    settings.frame = data.ConsumeIntegralInRange<int>(-2, 10) + (data.ConsumeBool() ? 0.5 : 0.0);
    settings.quality = data.ConsumeBool() ? Quality::kHigh : Quality::kDraft;
    settings.threads = data.ConsumeIntegralInRange<int32_t>(1, 2);
    settings.pixel_aspect = FuzzedRatio(data, false);
    settings.downsample_x = FuzzedRatio(data, true);
    settings.downsample_y = FuzzedRatio(data, true);
    settings.path = data.ConsumeBool() ? RenderPath::kClassic : RenderPath::kRegion;
    if (settings.path == RenderPath::kRegion && data.ConsumeBool()) {
        Rect region;
        region.left = data.ConsumeIntegralInRange<int32_t>(-40, 40);
        region.top = data.ConsumeIntegralInRange<int32_t>(-40, 40);
        region.right = region.left + data.ConsumeIntegralInRange<int32_t>(-2, kRegionSide);
        region.bottom = region.top + data.ConsumeIntegralInRange<int32_t>(-2, kRegionSide);
        settings.region = region;
    }
    return settings;
}

/// Nothing is held between commands but the global block and the loaded string table.
void CheckBalanced(const Effect& effect) {
    const HostCounters c = effect.Counters();
    Check(c.params_outstanding == 0, "a parameter record is still held");
    Check(c.services_outstanding == 0, "a service is still held");
    Check(c.bad_handle_frees == 0, "a handle was freed that the host had not handed out");
    Check(c.bad_param_releases == 0, "a record was released that the host had not handed out");
    Check(c.handles_outstanding <= 1, "more handles than the global block are held");
    Check(c.string_tables_outstanding <= 1, "more than one string table is loaded");
}

/// Renders when the output is small; a large one only through a small region of it.
void FuzzRender(Effect& effect, const Image& input, RenderSettings settings) {
    const Rect rect = effect.OutputRect(input, settings);
    CheckBalanced(effect);
    const int64_t pixels =
        static_cast<int64_t>(std::max(rect.Width(), 0)) * std::max(rect.Height(), 0);
    if (pixels > kMaxRenderedPixels) {
        if (settings.path == RenderPath::kClassic) return;
        settings.region =
            Rect{rect.left, rect.top, rect.left + kRegionSide, rect.top + kRegionSide};
    }
    const Rect expected = effect.OutputRect(input, settings);
    const RenderResult result = effect.Render(input, settings);
    if (expected.Empty()) {
        Check(result.output.Empty(), "an empty region rendered pixels");
    } else {
        Check(result.output.Width() == expected.Width() &&
                  result.output.Height() == expected.Height(),
              "the output's size differs from the sizing command's");
        Check(result.origin_x == -expected.left && result.origin_y == -expected.top,
              "the output's origin differs from the sizing command's");
    }
}

void RunCommands(FuzzedDataProvider& data) {
    EffectOptions options;
    options.check_ranges = false;
    HostTables tables = StandardHostTables();
    // One input in sixteen runs on a host that withholds some of its services.
    const uint8_t withhold = data.ConsumeIntegral<uint8_t>();
    if ((withhold & 0xF0) == 0xF0) {
        tables.offer_service_table = (withhold & 0x01) == 0;
        tables.offer_param_utils = (withhold & 0x02) == 0;
        tables.offer_sampling_float = (withhold & 0x04) == 0;
        tables.offer_iterate_float = (withhold & 0x08) == 0;
    }
    options.tables = tables;

    const Image input = FuzzedImage(data);
    Effect effect(TheModule(), options);
    CheckBalanced(effect);
    const int32_t controls = static_cast<int32_t>(effect.Controls().size());

    const int commands = data.ConsumeIntegralInRange<int>(1, 8);
    for (int c = 0; c < commands && data.remaining_bytes() > 0; ++c) {
        try {
            switch (data.ConsumeIntegralInRange<int>(0, 5)) {
                case 0:
                case 1:
                    effect.SetValue(data.ConsumeIntegralInRange<int32_t>(0, controls + 1),
                                    FuzzedValue(data));
                    break;
                case 2:
                case 3:
                    FuzzRender(effect, input, FuzzedSettings(data));
                    break;
                case 4:
                    Check(!effect.About().empty(), "the about text is empty");
                    break;
                default:
                    effect.Refresh();
                    break;
            }
        } catch (const HostError&) {
            // A refused value or a failed command: reported to the user, nothing else to do.
        }
        CheckBalanced(effect);
    }
}

}  // namespace

/// Loads the module before the first input, so that libFuzzer counts its coverage from the start.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    TheModule();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider data(bytes, size);
    try {
        RunCommands(data);
    } catch (const HostError&) {
        // The effect could not be started on this host (services withheld).
    }
    return 0;
}
