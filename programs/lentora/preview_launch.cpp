// SPDX-License-Identifier: Apache-2.0
// lentora preview in the lentora program: hands the command line over to lentora-preview, the
// program that links the HTTP server (see preview_command.h).
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lentora_host/module.h"
#include "programs/lentora/preview_command.h"

namespace lentora::cli {

const bool kServesPreview = false;

namespace {

/// Found beside this program (a build tree), else in the installed module folder, where the
/// installed module and OpenImageIO bridge are found beside it.
constexpr const char* kPreviewProgram = "lentora-preview";

/// This process's arguments exactly as it was started with them, from /proc/self/cmdline (the
/// parsed command line no longer spells them as the user did).
std::vector<std::string> OwnArguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    size_t start = 0;
    while (start < all.size()) {
        const size_t end = all.find('\0', start);
        args.push_back(
            all.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return args;
}

}  // namespace

Status RunPreview(const CommandLine&) {
    std::vector<std::string> args = OwnArguments();
    if (args.empty()) {
        return Status::Fail(kExitModule,
                            "cannot start lentora-preview: the program's own "
                            "arguments cannot be read from /proc/self/cmdline");
    }
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::string tried;
    for (const std::string& program : host::ProgramFileCandidates(kPreviewProgram)) {
        if (access(program.c_str(), X_OK) != 0) {
            tried += (tried.empty() ? "" : ", ") + program;
            continue;
        }
        execv(program.c_str(), argv.data());
        const int error = errno;
        return Status::Fail(kExitModule, "cannot start " + program + ": " + std::strerror(error));
    }
    return Status::Fail(kExitModule,
                        "the preview program (lentora-preview) is missing; looked for " + tried);
}

}  // namespace lentora::cli
