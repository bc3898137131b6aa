// The program's commands: render, info, stmap and demo, each run from a parsed command line.
#pragma once

#include "standalone/cli/args.h"
#include "standalone/cli/status.h"

namespace lentora::cli {

/// Runs the command of line (help and version excepted, see help.h). Prints results on standard
/// output and returns the outcome; the caller prints a failure's message.
Status RunCommand(const CommandLine& line);

}  // namespace lentora::cli
