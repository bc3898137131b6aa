// The lentora program: parses the command line, sets up threads and signals, runs the command and
// turns its outcome into one line on standard error and the exit status.
#include <OpenImageIO/imageio.h>
#include <tbb/global_control.h>

#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

#include "standalone/cli/args.h"
#include "standalone/cli/commands.h"
#include "standalone/cli/help.h"
#include "standalone/cli/interrupt.h"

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

    InstallInterruptHandlers();
    // OpenImageIO and our own loops share the thread count the user gives.
    std::unique_ptr<tbb::global_control> threads;
    if (line.threads > 0) {
        threads = std::make_unique<tbb::global_control>(
            tbb::global_control::max_allowed_parallelism, static_cast<size_t>(line.threads));
        OIIO::attribute("threads", line.threads);
    }
#if defined(__SANITIZE_THREAD__)
    // OpenImageIO's and OpenEXR's thread pools are not built for the thread sanitizer; in its
    // builds the program's file I/O runs on the calling thread.
    OIIO::attribute("threads", 1);
    OIIO::attribute("exr_threads", -1);
#endif
    const Status status = RunCommand(line);
    std::fflush(stdout);
    if (!status.ok()) std::fprintf(stderr, "lentora: %s\n", status.message.c_str());
    return status.code;
}
