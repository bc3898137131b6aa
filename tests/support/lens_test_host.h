// SPDX-License-Identifier: Apache-2.0
// A minimal host for the lens tests: a request whose utility table has the four math operations
// (counted), text formatting and a service table that hands out the float sampling suite, so that
// a Sampler can be constructed and a lens model built in it.
#pragma once

#include <cstdint>

#include "host/host_api.h"
#include "lens/lens_model.h"
#include "params/params.h"
#include "render/sampler.h"

namespace lentora::test {

/// Calls of the host math operations since the last Reset.
struct MathCalls {
    int sqrt = 0;
    int tan = 0;
    int atan2 = 0;
    int cos = 0;

    void Reset() { *this = MathCalls{}; }
    int Total() const { return sqrt + tan + atan2 + cos; }
};

/// The counters of every test host; the lens tests run on one thread.
MathCalls& HostMathCalls();

/// A request for a layer of width x height at full resolution, square pixels, high quality.
class LensTestHost {
public:
    LensTestHost(int32_t width = 1920, int32_t height = 1080);
    LensTestHost(const LensTestHost&) = delete;
    LensTestHost& operator=(const LensTestHost&) = delete;

    HostRequest request{};
    HostReply reply{};
    ZR_LayerDef layer{};
};

/// Settings with the given field of view and view centre; distortion introduced, horizontal.
LensSettings MakeSettings(double fov, float center_x, float center_y, bool reverse = false,
                          int32_t orientation = kHorizontal);

/// A Sampler constructed for a host's request with a model built from settings.
struct BuiltLens {
    BuiltLens(LensTestHost& host, const LensSettings& settings)
        : sampler(host.request, host.reply),
          result(BuildLensModel(host.request, settings, &host.layer, sampler)) {}

    Sampler sampler;
    ZR_Err result;
};

}  // namespace lentora::test
