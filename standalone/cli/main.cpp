// The lentora program: parses the command line, sets up threads and signals, runs the command and
// turns its outcome into one line on standard error and the exit status.
#include <tbb/global_control.h>

#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

#include "standalone/cli/args.h"
#include "standalone/cli/commands.h"
#include "standalone/cli/help.h"
#include "standalone/cli/interrupt.h"
#include "standalone/cli/reader_process.h"

int main(int argc, char** argv) {
    using namespace lentora::cli;
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const Parsed<CommandLine> parsed = ParseCommandLine(args);
    if (!parsed.ok()) {
        std::fprintf(stderr, "lentora: %s\n", parsed.error.c_str());
        return kExitUsage;
    }
    const CommandLine& line = parsed.value;
    if (line.help) {
        std::fputs(CommandHelp(line.command).c_str(), stdout);
        return kExitOk;
    }
    if (line.version) {
        std::fputs(VersionText().c_str(), stdout);
        return kExitOk;
    }

    // The commands that read images fork their reader helper first, before any of the program's
    // threads start.
    if (line.command == Command::kRender || line.command == Command::kPreview) {
        StartReaderHelper(line.threads);
    }
    InstallInterruptHandlers();
    // OpenImageIO and our own loops share the thread count the user gives.
    const std::unique_ptr<tbb::global_control> threads = UseThreads(line.threads);
    const Status status = RunCommand(line);
    std::fflush(stdout);
    if (!status.ok()) std::fprintf(stderr, "lentora: %s\n", status.message.c_str());
    return status.code;
}
