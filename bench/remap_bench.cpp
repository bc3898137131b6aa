// SPDX-License-Identifier: Apache-2.0
// lentora remap against OpenCV's remap of the same map at the same thread count: a 4K 8-bit RGBA
// frame through a lens map (the effect's mapping with distortion removed, field of view 60),
// bilinear, edges transparent black. Lentora's case applies a map decoded once (as a sequence
// does), and separately with the decoding; OpenCV's takes the map as two float planes (as
// cv::remap is mostly called) and as the fixed-point maps of cv::convertMaps.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "lentora_host/image.h"
#include "lentora_host/remap.h"

namespace {

constexpr int32_t kWidth = 3840;
constexpr int32_t kHeight = 2160;

/// The source position of each output pixel, pixel centres at whole numbers.
struct LensMap {
    cv::Mat x, y;
};

const LensMap& Map() {
    static const LensMap map = [] {
        LensMap m{cv::Mat(kHeight, kWidth, CV_32FC1), cv::Mat(kHeight, kWidth, CV_32FC1)};
        const double cx = (kWidth - 1) / 2.0;
        const double cy = (kHeight - 1) / 2.0;
        const double f = (kWidth / 2.0) / std::tan(30.0 * M_PI / 180.0);
        for (int32_t y = 0; y < kHeight; ++y) {
            for (int32_t x = 0; x < kWidth; ++x) {
                const double dx = x - cx;
                const double dy = y - cy;
                const double r = std::sqrt(dx * dx + dy * dy);
                const double k = std::cos(std::atan2(r, f));
                m.x.at<float>(y, x) = static_cast<float>(cx + k * dx);
                m.y.at<float>(y, x) = static_cast<float>(cy + k * dy);
            }
        }
        return m;
    }();
    return map;
}

/// The same map as an ST-map image at float depth (alpha first).
const lentora::host::Image& StMapImage() {
    static const lentora::host::Image image = [] {
        lentora::host::Image m(kWidth, kHeight, lentora::host::PixelDepth::kFloat);
        for (int32_t y = 0; y < kHeight; ++y) {
            auto* row = m.Row<ZR_PixelFloat>(y);
            for (int32_t x = 0; x < kWidth; ++x) {
                row[x] = {1.0f, (Map().x.at<float>(y, x) + 0.5f) / kWidth,
                          1.0f - (Map().y.at<float>(y, x) + 0.5f) / kHeight, 0.0f};
            }
        }
        return m;
    }();
    return image;
}

const lentora::host::Image& Plate() {
    static const lentora::host::Image plate = [] {
        lentora::host::Image p(kWidth, kHeight, lentora::host::PixelDepth::k8);
        for (int32_t y = 0; y < kHeight; ++y) {
            auto* row = p.Row<ZR_Pixel8>(y);
            for (int32_t x = 0; x < kWidth; ++x) {
                row[x] = {255, static_cast<uint8_t>(x * 7), static_cast<uint8_t>(y * 5),
                          static_cast<uint8_t>((x ^ y) & 0xff)};
            }
        }
        return p;
    }();
    return plate;
}

const lentora::host::StMapFrame kFrame{kWidth, kHeight, 0, 0};

void BM_LentoraRemap(benchmark::State& state) {
    const lentora::host::StMap map(StMapImage(), kFrame);
    const auto threads = static_cast<int32_t>(state.range(0));
    for (auto _ : state) {
        lentora::host::Image out = map.Apply(Plate(), lentora::host::Filter::kBilinear, threads);
        benchmark::DoNotOptimize(out.RowData(0));
    }
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

void BM_LentoraRemapWithDecode(benchmark::State& state) {
    const auto threads = static_cast<int32_t>(state.range(0));
    for (auto _ : state) {
        const lentora::host::StMap map(StMapImage(), kFrame);
        lentora::host::Image out = map.Apply(Plate(), lentora::host::Filter::kBilinear, threads);
        benchmark::DoNotOptimize(out.RowData(0));
    }
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

cv::Mat PlateMat() {
    // The same bytes as the host's plate, four channels.
    return cv::Mat(kHeight, kWidth, CV_8UC4, const_cast<void*>(Plate().RowData(0)),
                   static_cast<size_t>(Plate().RowBytes()));
}

void BM_OpenCvRemap(benchmark::State& state) {
    cv::setNumThreads(static_cast<int>(state.range(0)));
    const cv::Mat src = PlateMat();
    for (auto _ : state) {
        cv::Mat out;
        cv::remap(src, out, Map().x, Map().y, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
        benchmark::DoNotOptimize(out.data);
    }
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

void BM_OpenCvRemapFixedMaps(benchmark::State& state) {
    cv::setNumThreads(static_cast<int>(state.range(0)));
    const cv::Mat src = PlateMat();
    cv::Mat xy, fraction;
    cv::convertMaps(Map().x, Map().y, xy, fraction, CV_16SC2);
    for (auto _ : state) {
        cv::Mat out;
        cv::remap(src, out, xy, fraction, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
        benchmark::DoNotOptimize(out.data);
    }
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

void Threads(benchmark::internal::Benchmark* b) {
    b->ArgName("threads")->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_LentoraRemap)->Apply(Threads);
BENCHMARK(BM_LentoraRemapWithDecode)->Apply(Threads);
BENCHMARK(BM_OpenCvRemap)->Apply(Threads);
BENCHMARK(BM_OpenCvRemapFixedMaps)->Apply(Threads);

}  // namespace

BENCHMARK_MAIN();
