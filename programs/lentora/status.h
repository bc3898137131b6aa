// SPDX-License-Identifier: Apache-2.0
// The program's exit statuses and the outcome that its steps pass up: a status and the one line
// the user reads on standard error.
#pragma once

#include <string>

namespace lentora::cli {

/// Exit statuses of the lentora program, as its --help documents them.
enum ExitStatus : int {
    kExitOk = 0,            ///< everything asked for was done
    kExitEffect = 1,        ///< the effect or the host runtime reported an error while rendering
    kExitUsage = 2,         ///< the command line was refused (unknown option, bad or out-of-range
                            ///< value, pattern without --frames, output naming an input)
    kExitInput = 3,         ///< an input image could not be read (missing, unreadable, corrupt)
    kExitOutput = 4,        ///< an output could not be written (folder, permissions, disk full)
    kExitModule = 5,        ///< the effect module could not be loaded
    kExitMemory = 6,        ///< an image too large for memory
    kExitInterrupted = 130  ///< stopped by SIGINT or SIGTERM; finished outputs stay whole
};

/// The outcome of a step: kExitOk, or a failure with its message (one line, no newline).
struct Status {
    ExitStatus code = kExitOk;
    std::string message;

    bool ok() const { return code == kExitOk; }
    static Status Ok() { return {}; }
    static Status Fail(ExitStatus code, std::string message) { return {code, std::move(message)}; }
};

}  // namespace lentora::cli
