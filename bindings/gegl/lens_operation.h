// SPDX-License-Identifier: Apache-2.0
// The GEGL operation's link to the effect, free of GEGL: the effect linked into the plug-in and
// started through the host runtime, the operation's property values turned into the effect's
// controls, the output rectangle of an input, and the render of one output rectangle from
// premultiplied float RGBA (GEGL's "RaGaBaA float") into the same.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "lentora_host/effect.h"
#include "lentora_host/image.h"
#include "lentora_host/module.h"
#include "lentora_host/render_options.h"

namespace lentora::gegl {

/// The operation's property values. Choices are the effect's choice numbers (from 1); the
/// centre is relative to the input's width and height, 0.5 its middle.
struct LensValues {
    double fov = 0.0;
    bool reverse = false;
    int32_t orientation = 1;
    double center_x = 0.5;
    double center_y = 0.5;
    bool optimal = false;
    int32_t resize = 1;
    host::Filter filter = host::Filter::kBilinear;
    host::Quality quality = host::Quality::kHigh;
};

/// The linked-in effect as a module of the host runtime.
std::unique_ptr<host::Module> LinkedModule();

/// The controls the effect declares (started once for the question), in declaration order.
/// Throws HostError when the effect cannot be started or is not Lentora.
std::vector<host::ControlInfo> DeclaredControls();

/// One operation's effect instance, started on first use. Calls take turns (a mutex): GEGL may
/// ask for rectangles and renders from several threads.
class LensOperation {
public:
    LensOperation();
    ~LensOperation();
    LensOperation(const LensOperation&) = delete;
    LensOperation& operator=(const LensOperation&) = delete;

    /// The output rectangle for an input of width x height with values, in the input's pixels
    /// (the input at (0, 0)): the effect's whole output, grown when distortion is removed and
    /// resize allows it. Throws HostError.
    host::Rect OutputRect(int32_t width, int32_t height, const LensValues& values);

    /// Renders the output rectangle region (the input's pixels, as OutputRect) from the input,
    /// width x height pixels of premultiplied float R, G, B, A, into out, region's width x height
    /// pixels of the same layout; pixels the effect does not produce are transparent. Throws
    /// HostError with the effect's or the runtime's message.
    void Render(const float* input, int32_t width, int32_t height, const LensValues& values,
                const host::Rect& region, float* out);

private:
    /// Starts the effect when needed and sets its controls; mutex_ is held.
    host::Effect& Prepared(int32_t width, int32_t height, const LensValues& values);

    std::mutex mutex_;
    std::unique_ptr<host::Module> module_;
    std::unique_ptr<host::Effect> effect_;
    host::Image input_;  ///< the last input, kept so that its memory is reused
};

}  // namespace lentora::gegl
