// SPDX-License-Identifier: Apache-2.0
// The program's commands: render, info, stmap and demo, each run from a parsed command line.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "fit/lens_models.h"
#include "programs/lentora/args.h"
#include "programs/lentora/status.h"

namespace lentora::cli {

/// The effect's own map of a lens, for one setting after another: the ST-map of a frame,
/// rendered through the module as `lentora stmap` renders it (resize off, so the output is the
/// frame), turned into a sampled map of continuous pixel coordinates. What fit and explain
/// compare with the other tools' models, so that a setting means what the effect renders.
class LensMapper {
public:
    LensMapper();
    ~LensMapper();
    /// Loads the module the command line names (--module, else the usual places) and checks
    /// that it declares Lentora's controls.
    Status Open(const CommandLine& line, Size frame);
    /// The map of lens over a grid of the frame; outputs without a source are left out.
    Status Map(const LensControls& lens, LensMap& map);
    /// How many maps were rendered.
    int64_t Renders() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

/// remap (remap.cpp).
Status RunRemap(const CommandLine& line);

/// The map of the other tool's lens data line gives as fit takes it (--opencv, --barrel,
/// --lenscorrection, --lensfun) for a frame of size: the source an output position samples when
/// the tool removes the distortion, continuous pixel coordinates (fit.cpp).
Status LensDataMap(const CommandLine& line, Size frame, std::function<Point2(Point2)>& source);

/// calibrate (fit/calibrate.cpp).
Status RunCalibrate(const CommandLine& line);

/// Warns on standard error when every key of --center lies within 0..1 in pixels on a frame of
/// width x height larger than a few pixels: a fraction of the frame typed as pixels (the way
/// ffmpeg, frei0r and GEGL take centres), which puts the lens in the top-left pixel.
void WarnFractionalCenter(const LensControls& lens, int64_t width, int64_t height);

/// fit and explain (fit.cpp).
Status RunFit(const CommandLine& line);
Status RunExplain(const CommandLine& line);

/// Runs the command of line (help and version excepted, see help.h). Prints results on standard
/// output and returns the outcome; the caller prints a failure's message.
Status RunCommand(const CommandLine& line);

/// The frames and the output names of a render command line, refused for the reasons lentora
/// render would refuse them before it starts (patterns, --frames, outputs naming inputs,
/// output folders), so that a farm job is checked before it is submitted.
Status PlanRender(const CommandLine& render, FrameRange& range, FramePattern& output);

}  // namespace lentora::cli
