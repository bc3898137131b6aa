// SPDX-License-Identifier: Apache-2.0
// Lenses of Debian's lensfun database (liblensfun, linked dynamically; its data in
// liblensfun-data-v1): a lens found by maker and model, its distortion at a focal length
// (lensfun interpolates between the calibrated ones) on a camera of a crop factor (lensfun
// rescales the calibration to it), as the map liblensfun itself applies.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "fit/lens_models.h"
#include "lentora_host/image.h"
#include "programs/lentora/args.h"
#include "programs/lentora/status.h"

namespace lentora::cli {

/// --lensfun "MAKER" "MODEL" --focal MM [--crop-factor C].
struct LensfunRequest {
    std::string maker;
    std::string model;
    double focal = 0.0;                 ///< mm; 0: not given
    std::optional<double> crop_factor;  ///< absent: the calibration's own camera
};

/// A lens at one focal length for one frame, introduced or removed.
class LensfunLens {
public:
    /// Finds the lens (maker and model as lensfun names them, in any case) and prepares its map
    /// for frame. correct: the map that removes the distortion (lensfun's correction), else the
    /// one that introduces it. Fails with kExitUsage for an unknown lens (naming lensfun's
    /// nearest), a focal length outside the lens's range or a lens without a distortion
    /// calibration, and with kExitEffect when the database cannot be loaded.
    static Status Open(const LensfunRequest& request, Size frame, bool correct,
                       std::unique_ptr<LensfunLens>& lens);
    ~LensfunLens();
    LensfunLens(const LensfunLens&) = delete;
    LensfunLens& operator=(const LensfunLens&) = delete;

    /// The source position of output position p, continuous pixel coordinates (pixel i spans
    /// [i, i + 1)), as liblensfun's ApplyGeometryDistortion gives it.
    Point2 Source(Point2 p) const;

    /// The map as an ST-map in lentora stmap's convention, at float depth in the host's order:
    /// u, v of each pixel's source, alpha its coverage (a source across the frame's edge holds
    /// the nearest position inside), all zero where the source lies outside the frame. Rows are
    /// computed in parallel. Throws HostError when the image cannot be had.
    host::Image StMap() const;

    /// "Maker Model", as the database names the lens.
    const std::string& Name() const;
    /// The calibration lensfun uses at the focal length (interpolated): "ptlens a=... b=...
    /// c=..." and the like, and the crop factors.
    std::string Calibration() const;

private:
    LensfunLens();
    struct State;
    std::unique_ptr<State> state_;
};

/// "; its exact map: lentora stmap ... then lentora remap ..." for a fit of a lens of lensfun's
/// database that the effect cannot follow; "" for other lens data.
std::string ExactPathOf(const CommandLine& line, Size frame);

/// lentora explain --lensfun: the lens's calibration as lensfun applies it, the exact path, and
/// the other tools' nearest models of its map with their residuals.
Status ExplainLensfun(const CommandLine& line);

}  // namespace lentora::cli
