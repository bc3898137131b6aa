// SPDX-License-Identifier: Apache-2.0
// The program's help and version texts.
#pragma once

#include <string>

#include "programs/lentora/args.h"

namespace lentora::cli {

/// The text of lentora --help: commands, the module's precedence and the exit statuses.
std::string ProgramHelp();

/// The text of lentora COMMAND --help: the command's arguments and every option it takes.
std::string CommandHelp(Command command);

/// The text of lentora --version.
std::string VersionText();

}  // namespace lentora::cli
