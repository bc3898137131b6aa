// SPDX-License-Identifier: Apache-2.0
// Running another program (the scheduler's clients) with an argument vector, never through a
// shell, and collecting what it prints.
#pragma once

#include <string>
#include <vector>

namespace lentora::cli {

struct ProgramResult {
    bool started = false;  ///< false: the program could not be run at all (see error)
    int status = -1;       ///< exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
    std::string error;  ///< why it could not be run
};

/// Runs argv[0] (looked up on PATH) with argv as its arguments and this process's environment,
/// standard input from /dev/null, and waits for it.
ProgramResult RunProgram(const std::vector<std::string>& argv);

}  // namespace lentora::cli
