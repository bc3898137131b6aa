// SPDX-License-Identifier: Apache-2.0
// The frei0r filter's instance: the parameters as frei0r hosts see them (doubles and bools,
// 0..1), their mapping onto the effect's controls, and the rendering of one straight-alpha RGBA
// frame through the effect with the host runtime.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lentora_host/effect.h"
#include "lentora_host/image.h"
#include "lentora_host/module.h"

namespace lentora::frei0r {

/// The filter's parameters by their frei0r index. Their order and names are what hosts store in
/// projects and command lines: never reorder or rename them, only append.
enum ParamIndex : int {
    kFieldOfView = 0,
    kReverse = 1,
    kOrientation = 2,
    kCentreX = 3,
    kCentreY = 4,
    kOptimal = 5,
    kQualityHigh = 6,
    kFilter = 7,
    kParamCount = 8,
};

/// Degrees of field of view at the parameter's 1: the top of the control's range, as the
/// lentora program's --fov takes it.
inline constexpr double kFovScaleDegrees = 179.99998;

/// How a parameter is declared to the host.
struct ParamSpec {
    const char* name;
    bool is_bool;  ///< a frei0r bool (a double, >= 0.5 true), else a double 0..1
    double default_value;
    const char* explanation;
};

/// The declaration of parameter index (0 <= index < kParamCount).
const ParamSpec& Param(int index);

/// What a value the host passed becomes: clamped to 0..1; NaN becomes the default. Bools keep
/// the clamped double, read as true from 0.5 on.
double StoredValue(int index, double value);

/// The orientation choice of the effect (1 horizontal, 2 vertical, 3 diagonal) for a stored
/// value: thirds of 0..1, so 0, 0.5 and 1 each sit in the middle of their choice's range.
int32_t OrientationChoice(double value);

/// The host's point-sample filter for a stored value: quarters of 0..1 in the order bilinear,
/// cubic, lanczos3, mitchell, so 0, 1/3, 2/3 and 1 each fall in their own choice.
host::Filter FilterChoice(double value);

/// Whether the host program named program (a path or a file name) hands frei0r filters frames
/// whose rows are padded: ffmpeg and ffplay (their libavfilter) align each row of a frame to the
/// machine's vector width (64 bytes with AVX-512), and the frei0r interface has no row stride.
bool PadsFrameRows(std::string_view program);

/// The warning due when frames width pixels wide are filtered inside the host program, empty
/// when none is: at widths that are not a multiple of 16 (rows of 64 bytes) a padding host's
/// frames are garbled, and the remedy is to scale or pad the video before the filter.
std::string PaddedRowsWarning(std::string_view program, int32_t width);

/// One frei0r instance: its own effect instance and its own frame buffers, so that instances
/// share nothing and may render at the same time on different threads. Calls on one instance
/// should not overlap (the frei0r rule); MLT's slice threading breaks that rule, so calls on one
/// instance take turns rather than race.
class Filter {
public:
    /// Starts the effect for frames of width x height; throws on any failure.
    Filter(int32_t width, int32_t height);
    ~Filter();
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;

    /// Stores a parameter's value (clamped as StoredValue says); unknown indices are ignored.
    void SetParam(int index, double value);
    /// The stored value of a parameter (0 for an unknown index).
    double GetParam(int index) const;

    /// Renders in (width x height straight RGBA, rows without padding) into out. When the render
    /// fails, out gets a copy of in and the reason is written to stderr, once per distinct reason.
    void Update(const uint32_t* in, uint32_t* out);

private:
    /// Sets the effect's controls that differ from what the last render used.
    void ApplyParams();
    /// Renders in into out; throws on any failure.
    void Render(const uint32_t* in, uint32_t* out);

    mutable std::mutex mutex_;  ///< held by every call: one call on the instance at a time
    int32_t width_;
    int32_t height_;
    double values_[kParamCount];
    std::unique_ptr<host::Module> module_;
    std::unique_ptr<host::Effect> effect_;
    /// The effect's controls as last set, by frei0r index; NaN = not set yet.
    double applied_[kParamCount];
    host::Image input_;
    std::string last_error_;
};

}  // namespace lentora::frei0r
