// SPDX-License-Identifier: Apache-2.0
// The lens tests' host: counted math operations, text formatting and the float sampling suite.
#include "tests/support/lens_test_host.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace lentora::test {
namespace {

// Supplies the host side that lens code calls: math functions that count their calls before
// passing them to the standard library, a plain text copy, and sampling functions that return
// zeroed pixels. The tables are built once at file level, and each LensTestHost points its request
// at them. All hosts therefore share one set of counters, which a test resets before it measures.
double CountedSqrt(double x) {
    ++HostMathCalls().sqrt;
    return std::sqrt(x);
}

double CountedTan(double x) {
    ++HostMathCalls().tan;
    return std::tan(x);
}

double CountedAtan2(double y, double x) {
    ++HostMathCalls().atan2;
    return std::atan2(y, x);
}

double CountedCos(double x) {
    ++HostMathCalls().cos;
    return std::cos(x);
}

/// Copies the format as it stands: the lens code formats no arguments.
ZR_Err CopyFormat(char* dst, uint32_t capacity, const char* format, uint32_t, const int64_t*) {
    // Without this check capacity - 1 would wrap round to a huge number.
    if (capacity == 0) {
        return 0;
    }
    // Keeps one byte for the terminator: with capacity 4, "abcdef" is cut to "abc".
    const size_t n = std::min<size_t>(std::strlen(format), capacity - 1);
    std::memcpy(dst, format, n);
    dst[n] = '\0';
    return 0;
}

// Ignores the position and the request, so results never depend on layer pixels.
template <typename Pixel>
ZR_Err NoSample(void*, int32_t, int32_t, const SampleRequest*, Pixel* out) {
    *out = Pixel{};
    return 0;
}

const ZR_SamplingFloatSuite1 kFloatSuite = {NoSample<ZR_PixelFloat>, NoSample<ZR_PixelFloat>,
                                            NoSample<ZR_PixelFloat>};

// Matches both name and version; for anything else it returns an error and leaves *slot untouched.
ZR_Err AcquireService(const char* name, int32_t version, const void** slot) {
    if (std::strcmp(name, ZR_SAMPLING_FLOAT_SUITE) == 0 &&
        version == ZR_SAMPLING_FLOAT_SUITE_VERSION) {
        *slot = &kFloatSuite;
        return 0;
    }
    return 1;
}

// The suite is a constant that lives as long as the program, so there is nothing to give back.
ZR_Err ReleaseService(const char*, int32_t) { return 0; }

ZR_UtilityTable MakeUtilities() {
    // Value-initialised, so entries not assigned below stay zero.
    ZR_UtilityTable utils{};
    utils.FormatText = CopyFormat;
    utils.Sqrt = CountedSqrt;
    utils.Tan = CountedTan;
    utils.Atan2 = CountedAtan2;
    utils.Cos = CountedCos;
    utils.PointSample8 = NoSample<ZR_Pixel8>;
    utils.AreaSample8 = NoSample<ZR_Pixel8>;
    utils.PointSample16 = NoSample<ZR_Pixel16>;
    utils.AreaSample16 = NoSample<ZR_Pixel16>;
    return utils;
}

const ZR_UtilityTable kUtilities = MakeUtilities();
const ZR_ServiceTable kServices = {AcquireService, ReleaseService};
int g_effect_ref = 0;

}  // namespace

// A function-local static is created on first use, so the counters are ready whenever the first
// call comes.
MathCalls& HostMathCalls() {
    static MathCalls calls;
    return calls;
}

LensTestHost::LensTestHost(int32_t width, int32_t height) {
    request.utils = &kUtilities;
    request.services = &kServices;
    request.effect_ref = &g_effect_ref;
    request.quality = ZR_QUALITY_HIGH;
    request.width = width;
    request.height = height;
    // The ratios of 1/1 mean no downsampling and square pixels.
    request.downsample_x = ZR_Ratio{1, 1};
    request.downsample_y = ZR_Ratio{1, 1};
    request.pixel_aspect = ZR_Ratio{1, 1};
    layer.width = width;
    layer.height = height;
    layer.depth = ZR_DEPTH_16;
}

LensSettings MakeSettings(double fov, float center_x, float center_y, bool reverse,
                          int32_t orientation) {
    LensSettings settings;
    settings.fov_degrees = fov;
    settings.center_x = center_x;
    settings.center_y = center_y;
    settings.reverse = reverse;
    settings.orientation = orientation;
    // No resize limit is applied unless a test changes this field afterwards.
    settings.resize = kResizeUnlimited;
    return settings;
}

}  // namespace lentora::test
