// The program's commands: render, info, stmap and demo, each run from a parsed command line.
#pragma once

#include "standalone/cli/args.h"
#include "standalone/cli/status.h"

namespace lentora::cli {

/// Runs the command of line (help and version excepted, see help.h). Prints results on standard
/// output and returns the outcome; the caller prints a failure's message.
Status RunCommand(const CommandLine& line);

/// The frames and the output names of a render command line, refused for the reasons lentora
/// render would refuse them before it starts (patterns, --frames, outputs naming inputs,
/// output folders), so that a farm job is checked before it is submitted.
Status PlanRender(const CommandLine& render, FrameRange& range, FramePattern& output);

}  // namespace lentora::cli
