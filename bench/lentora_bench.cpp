// SPDX-License-Identifier: Apache-2.0
// Google Benchmark cases of Lentora through our host: the per-pixel path (kernel + mapping +
// sampling, with the host runtime's math and sampling operations) for each of the four mappings
// and three depths, and whole 3840 x 2160 frames rendered by the module through the host runtime
// at 1 thread and at all cores. Every case works on a generated frame with structure in every
// channel.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "lens/lens_model.h"
#include "lentora_host/effect.h"
#include "lentora_host/host_tables.h"
#include "lentora_host/image.h"
#include "lentora_host/module.h"
#include "lentora_host/sampling.h"
#include "params/params.h"
#include "render/kernels.h"
#include "render/sampler.h"

namespace {

using lentora::host::Image;
using lentora::host::PixelDepth;

constexpr int32_t kWidth = 3840;
constexpr int32_t kHeight = 2160;

/// A gradient times a checker, opaque; one frame per depth, made once.
const Image& Frame(PixelDepth depth) {
    static std::map<PixelDepth, Image> frames;
    auto found = frames.find(depth);
    if (found != frames.end()) return found->second;
    Image image(kWidth, kHeight, depth);
    for (int32_t y = 0; y < kHeight; ++y) {
        for (int32_t x = 0; x < kWidth; ++x) {
            const float check = ((x / 64) + (y / 64)) % 2 == 0 ? 1.0f : 0.5f;
            image.SetNormalized(x, y,
                                {1.0f, check * static_cast<float>(x) / kWidth,
                                 check * static_cast<float>(y) / kHeight, check * 0.75f});
        }
    }
    return frames.emplace(depth, std::move(image)).first->second;
}

PixelDepth DepthOf(int64_t bits) {
    return bits == 8 ? PixelDepth::k8 : bits == 16 ? PixelDepth::k16 : PixelDepth::kFloat;
}

/// Mapping of a case: bit 0 reverse, bit 1 optimal.
const char* ModeName(int64_t mode) {
    static const char* const kNames[] = {"forward", "reverse", "forward_optimal",
                                         "reverse_optimal"};
    return kNames[mode];
}

/// Runs the depth's kernel of the family over whole rows of the frame, one row per iteration,
/// row after row as an iteration of the host visits them.
template <typename Pixel, typename Kernel>
void RunRows(benchmark::State& state, lentora::Sampler& sampler, Kernel kernel) {
    std::vector<Pixel> row(kWidth);
    int32_t y = 0;
    for (auto _ : state) {
        for (int32_t x = 0; x < kWidth; ++x) {
            benchmark::DoNotOptimize(kernel(&sampler, x, y, nullptr, &row[x]));
        }
        benchmark::ClobberMemory();
        y = (y + 1) % kHeight;
    }
    state.SetItemsProcessed(state.iterations() * kWidth);
}

/// Per-pixel path: args mode (0..3), depth (8, 16, 32), quality (0 draft, 1 high). Field of view
/// 60 horizontal, centred; the sampling tables of area sampling are built before timing.
void BM_PerPixel(benchmark::State& state) {
    const int64_t mode = state.range(0);
    const int64_t bits = state.range(1);
    const Image& input = Frame(DepthOf(bits));
    lentora::host::SamplingSource source(input);
    lentora::host::HostTables tables = lentora::host::StandardHostTables();

    HostRequest request{};
    request.utils = &tables.utils;
    request.services = &tables.services;
    request.quality = state.range(2) != 0 ? ZR_QUALITY_HIGH : ZR_QUALITY_DRAFT;
    request.width = kWidth;
    request.height = kHeight;
    request.downsample_x = {1, 1};
    request.downsample_y = {1, 1};
    request.pixel_aspect = {1, 1};
    HostReply reply{};
    lentora::Sampler sampler(request, reply);
    // Outside a host command the float sampling service is not handed out; take its table
    // directly, as the service would.
    sampler.sampling_float.point_sample = tables.sampling_float.PointSampleFloat;
    sampler.sampling_float.area_sample = tables.sampling_float.AreaSampleFloat;

    lentora::LensSettings settings;
    settings.fov_degrees = 60.0;
    settings.reverse = (mode & 1) != 0;
    settings.optimal = (mode & 2) != 0;
    settings.center_x = kWidth / 2.0f;
    settings.center_y = kHeight / 2.0f;
    lentora::BuildLensModel(request, settings, source.Layer(), sampler);

    // Build the area-sampling tables now: their cost belongs to a frame, not to a pixel.
    SampleRequest warm = sampler.sample_template;
    warm.x_radius = warm.y_radius = 65536;
    warm.area = 4 * 65536;
    ZR_PixelFloat scratch[1];
    if (bits == 8) {
        tables.utils.AreaSample8(nullptr, 0, 0, &warm, reinterpret_cast<ZR_Pixel8*>(scratch));
    } else if (bits == 16) {
        tables.utils.AreaSample16(nullptr, 0, 0, &warm, reinterpret_cast<ZR_Pixel16*>(scratch));
    } else {
        tables.sampling_float.AreaSampleFloat(nullptr, 0, 0, &warm, scratch);
    }

    const lentora::KernelFamily& family =
        lentora::ChooseKernelFamily(settings.optimal, settings.reverse);
    if (bits == 8) {
        RunRows<ZR_Pixel8>(state, sampler, family.kernel8);
    } else if (bits == 16) {
        RunRows<ZR_Pixel16>(state, sampler, family.kernel16);
    } else {
        RunRows<ZR_PixelFloat>(state, sampler, family.kernel_float);
    }
    state.SetLabel(std::string(ModeName(mode)) + (state.range(2) != 0 ? " high" : " draft"));
}

/// Whole frames through the module and the host runtime: args depth, threads (0 = all cores),
/// reverse (1: distortion removed, field of view 60), quality (0 draft, 1 high), replay (0: no
/// sampling plan, as a first frame renders; 1: a first frame that records its plan, the plan
/// dropped after each, untimed; 2: later frames, made from the plan of a frame rendered before
/// the timing).
void BM_Frame(benchmark::State& state) {
    static lentora::host::Module module(lentora::host::DefaultModulePath());
    lentora::host::Effect effect(module);
    effect.SetValue(lentora::kParamFov, lentora::host::ParamValue::Constant(60.0));
    effect.SetValue(lentora::kParamReverse,
                    lentora::host::ParamValue::Constant(state.range(2) != 0 ? 1.0 : 0.0));
    const Image& input = Frame(DepthOf(state.range(0)));
    lentora::host::RenderSettings settings;
    settings.threads = static_cast<int32_t>(state.range(1));
    settings.quality =
        state.range(3) != 0 ? lentora::host::Quality::kHigh : lentora::host::Quality::kDraft;
    settings.path = lentora::host::RenderPath::kRegion;
    const int64_t replay = state.range(4);
    settings.replay = replay != 0;
    if (replay == 2) effect.Render(input, settings);
    for (auto _ : state) {
        lentora::host::RenderResult result = effect.Render(input, settings);
        benchmark::DoNotOptimize(result.output.RowData(0));
        if (replay == 1) {
            state.PauseTiming();
            lentora::host::DropSamplingPlans();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations() * int64_t{kWidth} * kHeight);
    static const char* const kReplay[] = {"", " recording", " replayed"};
    state.SetLabel(std::string(state.range(2) != 0 ? "reverse" : "forward") +
                   (state.range(3) != 0 ? " high" : " draft") + " threads " +
                   std::to_string(settings.threads == 0 ? std::thread::hardware_concurrency()
                                                        : settings.threads) +
                   kReplay[replay]);
}

/// The host's arc tangent and cosine against the C library's, as the reverse mappings call them:
/// cos(atan2(r, f)) over the radii of a 3840 x 2160 frame at field of view 60 (f = 3325.5), and,
/// for a wide view, f = 10 (radius over focal length up to 220). Args: function (0 host atan2, 1
/// host cos, 2 the host's pair, 3-5 the same through the C library), latency (1: every argument
/// depends on the previous result, 0: independent arguments), focal length.
void BM_Math(benchmark::State& state) {
    static const lentora::host::HostTables tables = lentora::host::StandardHostTables();
    const ZR_UtilityTable& utils = tables.utils;
    const int64_t function = state.range(0);
    const bool latency = state.range(1) != 0;
    const double focal = static_cast<double>(state.range(2)) + 0.537551;
    constexpr int kCount = 4096;
    std::vector<double> radii(kCount);
    for (int i = 0; i < kCount; ++i) radii[i] = 2203.0 * (i + 0.5) / kCount + 0.00001;
    const bool host = function < 3;
    const int64_t which = function % 3;
    auto atan2_of = [&](double y, double x) { return host ? utils.Atan2(y, x) : std::atan2(y, x); };
    auto cos_of = [&](double v) { return host ? utils.Cos(v) : std::cos(v); };
    auto call = [&](double r) {
        // The cosine's arguments are the angles the radii are seen at.
        if (which == 0) return atan2_of(r, focal);
        if (which == 1) return cos_of(r * (1.5 / 2204.0));
        return cos_of(atan2_of(r, focal));
    };
    double sink = 0.0;
    for (auto _ : state) {
        double carry = 0.0;
        for (int i = 0; i < kCount; ++i) {
            // carry * 0 is 0 but keeps the next argument waiting for this result.
            const double v = call(radii[i] + (latency ? carry * 0.0 : 0.0));
            carry = v;
            sink += v;
        }
    }
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(state.iterations() * kCount);
    static const char* const kNames[] = {"host atan2", "host cos", "host cos(atan2)"};
    state.SetLabel(std::string(kNames[which]) + (host ? "" : " (C library)") +
                   (latency ? " latency" : " throughput"));
}

void MathArgs(benchmark::internal::Benchmark* b) {
    for (int64_t function = 0; function < 6; ++function) {
        for (int64_t latency : {1, 0}) {
            for (int64_t focal : {3325, 10}) b->Args({function, latency, focal});
        }
    }
}

void PerPixelArgs(benchmark::internal::Benchmark* b) {
    for (int64_t mode = 0; mode < 4; ++mode) {
        for (int64_t bits : {8, 16, 32}) {
            b->Args({mode, bits, 1});
            // Quality changes only the forward mappings, which ask for area samples.
            if ((mode & 1) == 0) b->Args({mode, bits, 0});
        }
    }
}

void FrameArgs(benchmark::internal::Benchmark* b) {
    for (int64_t bits : {8, 16, 32}) {
        for (int64_t threads : {1, 0}) {
            for (int64_t replay : {0, 1, 2}) b->Args({bits, threads, 1, 1, replay});
        }
    }
    for (int64_t threads : {1, 0}) {
        for (int64_t replay : {0, 2}) {
            b->Args({8, threads, 0, 0, replay});
            b->Args({8, threads, 0, 1, replay});
        }
    }
}

}  // namespace

BENCHMARK(BM_Math)->Apply(MathArgs)->ArgNames({"function", "latency", "focal"});
BENCHMARK(BM_PerPixel)->Apply(PerPixelArgs)->ArgNames({"mode", "depth", "high"});
BENCHMARK(BM_Frame)
    ->Apply(FrameArgs)
    ->ArgNames({"depth", "threads", "reverse", "high", "replay"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
