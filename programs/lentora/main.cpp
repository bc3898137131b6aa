// SPDX-License-Identifier: Apache-2.0
// The lentora program: parses the command line, sets up threads and signals, runs the command and
// turns its outcome into one line on standard error and the exit status.
#include <tbb/global_control.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string_view>
#include <vector>

#include "programs/lentora/args.h"
#include "programs/lentora/commands.h"
#include "programs/lentora/help.h"
#include "programs/lentora/interrupt.h"
#include "programs/lentora/preview_command.h"
#include "programs/lentora/process_setup.h"
#include "programs/lentora/reader_process.h"

namespace {

using namespace lentora::cli;

/// Writes text to standard output and reports whether all of it arrived, as coreutils do for
/// --help: a full disk or a closed pipe behind stdout is an error, not a silent success.
int PrintText(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    const Status written = FinishStandardOutput();
    if (!written.ok()) ReportFailure(written);
    return written.code;
}

int Run(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const Parsed<CommandLine> parsed = ParseCommandLine(args);
    if (!parsed.ok()) {
        std::fprintf(stderr, "lentora: %s\n", parsed.error.c_str());
        return kExitUsage;
    }
    const CommandLine& line = parsed.value;
    if (line.help) return PrintText(CommandHelp(line.command));
    if (line.version) return PrintText(VersionText());

    if (Status s = CheckAddressSpace(line.threads); !s.ok()) {
        ReportFailure(s);
        return s.code;
    }
    // The commands that read images fork their reader helper first, before any of the program's
    // threads start (lentora hands preview over to lentora-preview, which forks its own).
    if (line.command == Command::kRender || line.command == Command::kRemap ||
        (line.command == Command::kPreview && kServesPreview)) {
        StartReaderHelper(line.threads);
    }
    InstallInterruptHandlers();
    // The image libraries and our own loops share the thread count the user gives.
    const std::unique_ptr<tbb::global_control> threads = UseThreads(line.threads);
    Status status = RunCommand(line);
    if (const Status written = FinishStandardOutput(); status.ok() && !written.ok()) {
        status = written;
    }
    if (!status.ok()) ReportFailure(status);
    return status.code;
}

}  // namespace

int main(int argc, char** argv) {
    PrepareProcess();
    try {
        return Run(argc, argv);
    } catch (...) {
        // What escaped the commands: a lack of memory or threads, or a fault of the program.
        const Status status = StatusOfException(std::current_exception());
        ReportFailure(status);
        return status.code;
    }
}
