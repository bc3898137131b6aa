// SPDX-License-Identifier: Apache-2.0
// Standard input and output as image files for lentora render.
#include "programs/lentora/pipes.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace lentora::cli {

PipeFile::~PipeFile() {
    if (!path_.empty()) unlink(path_.c_str());
}

Status PipeFile::Create(const std::string& what, const std::string& extension) {
    const char* folder = std::getenv("TMPDIR");
    std::string name = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") +
                       "/lentora-" + what + "-XXXXXX." + extension;
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    const int fd = mkstemps(buffer.data(), static_cast<int>(extension.size() + 1));
    if (fd < 0) {
        return Status::Fail(kExitOutput, "cannot make a temporary file for standard " + what +
                                             ": " + std::strerror(errno));
    }
    close(fd);
    path_ = buffer.data();
    registration_ = std::make_unique<TempFileRegistration>(path_);
    return Status::Ok();
}

Status PipeFile::FillFromStandardInput() {
    if (isatty(STDIN_FILENO)) {
        return Status::Fail(kExitInput,
                            "INPUT - reads an image from standard input, which is a terminal; "
                            "pipe or redirect an image into it");
    }
    std::FILE* out = std::fopen(path_.c_str(), "wb");
    if (out == nullptr) {
        return Status::Fail(kExitInput,
                            std::string("cannot store standard input: ") + std::strerror(errno));
    }
    std::vector<char> block(1 << 16);
    size_t total = 0;
    bool written = true;
    while (true) {
        const ssize_t n = read(STDIN_FILENO, block.data(), block.size());
        if (n < 0 && errno == EINTR && !Interrupted()) continue;
        if (n <= 0) {
            if (n < 0) written = false;
            break;
        }
        written =
            std::fwrite(block.data(), 1, static_cast<size_t>(n), out) == static_cast<size_t>(n);
        if (!written) break;
        total += static_cast<size_t>(n);
    }
    const bool closed = std::fclose(out) == 0;
    if (Interrupted()) return Status::Fail(kExitInterrupted, "interrupted; nothing was written");
    if (!written || !closed) {
        return Status::Fail(kExitInput,
                            std::string("cannot store standard input: ") + std::strerror(errno));
    }
    if (total == 0) return Status::Fail(kExitInput, "cannot read standard input: it is empty");
    return Status::Ok();
}

Status PipeFile::CopyToStandardOutput() const {
    std::FILE* in = std::fopen(path_.c_str(), "rb");
    if (in == nullptr) {
        return Status::Fail(kExitOutput,
                            std::string("cannot write standard output: ") + std::strerror(errno));
    }
    std::fflush(stdout);
    // A reader that closes the pipe early makes write fail with EPIPE instead of ending the
    // program before the temporary files are removed.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<char> block(1 << 16);
    bool ok = true;
    int error = 0;
    while (ok) {
        const size_t n = std::fread(block.data(), 1, block.size(), in);
        if (n == 0) break;
        size_t done = 0;
        while (done < n) {
            const ssize_t w = write(STDOUT_FILENO, block.data() + done, n - done);
            if (w < 0 && errno == EINTR && !Interrupted()) continue;
            if (w <= 0) {
                ok = false;
                error = errno;
                break;
            }
            done += static_cast<size_t>(w);
        }
    }
    std::fclose(in);
    if (!ok) {
        return Status::Fail(kExitOutput,
                            std::string("cannot write standard output: ") + std::strerror(error));
    }
    return Status::Ok();
}

std::string ShownAsPipe(std::string message, const std::string& path, const std::string& as) {
    if (path.empty()) return message;
    const std::string quoted = "\"" + path + "\"";
    for (size_t at = message.find(quoted); at != std::string::npos;
         at = message.find(quoted, at + as.size())) {
        message.replace(at, quoted.size(), as);
    }
    for (size_t at = message.find(path); at != std::string::npos;
         at = message.find(path, at + as.size())) {
        message.replace(at, path.size(), as);
    }
    return message;
}

}  // namespace lentora::cli
