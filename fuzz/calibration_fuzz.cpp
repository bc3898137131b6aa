// SPDX-License-Identifier: Apache-2.0
// Fuzz target for the readers of lens data that fit takes: OpenCV calibration files (YAML through
// yaml-cpp, XML through tinyxml2) and OpenCV's inline numbers. The first input byte picks the
// reader; the rest is its text. Besides crashes and sanitizer reports it traps on a lens or a
// size the readers promise never to give, and on a refusal that is not one line.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fit/lens_models.h"

namespace {

using namespace lentora::cli;

/// Stops the run with a crash that libFuzzer reports, with the input that caused it.
void Check(bool condition) {
    if (!condition) __builtin_trap();
}

/// A refusal is printed after "lentora: cannot read ...: " as one line of plain text: printable
/// ASCII only, whatever bytes the file holds (the parsers' own messages quote some of them).
void CheckRefusal(const std::string& error) {
    Check(!error.empty());
    for (const char c : error) {
        const auto byte = static_cast<unsigned char>(c);
        Check(byte >= 0x20 && byte <= 0x7e);
    }
}

/// A lens the fit may use: finite numbers and positive focal lengths.
void CheckLens(const OpenCvLens& lens) {
    Check(lens.fx > 0.0 && lens.fy > 0.0);
    for (const double v : {lens.fx, lens.fy, lens.cx, lens.cy, lens.k1, lens.k2, lens.p1, lens.p2,
                           lens.k3, lens.k4, lens.k5, lens.k6}) {
        Check(std::isfinite(v));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        const Parsed<OpenCvCalibration> cal = ParseOpenCvCalibration(text);
        if (!cal.ok()) {
            CheckRefusal(cal.error);
            return 0;
        }
        CheckLens(cal.value.lens);
        // 0 where the file gives no size; otherwise a side the program can render.
        for (const int32_t side : {cal.value.size.width, cal.value.size.height}) {
            Check(side >= 0 && side <= 65535);
        }
    } else {
        const Parsed<OpenCvLens> lens = ParseOpenCvNumbers(text);
        if (!lens.ok()) {
            CheckRefusal(lens.error);
            return 0;
        }
        CheckLens(lens.value);
    }
    return 0;
}
