// SPDX-License-Identifier: Apache-2.0
// lentora preview: the program's side of the preview server. It reads the input through the
// program's own reader (so the page shows what lentora render would read), names the command
// line's options for the command box, opens the page in the desktop's browser with --open, and
// stops the server when a signal arrives.
#include "programs/lentora/preview_command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lentora_host/effect.h"
#include "lentora_host/errors.h"
#include "lentora_host/module.h"
#include "programs/lentora/image_io.h"
#include "programs/lentora/interrupt.h"
#include "programs/preview/server.h"

extern char** environ;

namespace lentora::cli {
namespace {

/// How often the server's watcher looks for a signal.
constexpr auto kSignalPoll = std::chrono::milliseconds(50);

/// The options of lentora render and the keywords of lentora.render for Lentora's controls, by
/// parameter index, with the kind the module must have declared there.
struct Slot {
    int32_t index;
    const char* option;
    const char* keyword;
    host::ControlKind kind;
};

constexpr Slot kSlots[] = {
    {1, "--fov", "fov", host::ControlKind::kSlider},
    {2, "--reverse", "reverse", host::ControlKind::kCheckbox},
    {3, "--orientation", "orientation", host::ControlKind::kPopup},
    {4, "--center", "center", host::ControlKind::kPoint},
    {5, "--optimal", "optimal", host::ControlKind::kCheckbox},
    {6, "--resize", "resize", host::ControlKind::kPopup},
};

std::vector<preview::ControlSyntax> CommandSyntax() {
    std::vector<preview::ControlSyntax> syntax;
    for (const Slot& slot : kSlots) {
        preview::ControlSyntax s{slot.index, slot.option, slot.keyword, {}};
        const std::vector<std::string_view>* words = slot.index == 3   ? &OrientationNames()
                                                     : slot.index == 6 ? &ResizeNames()
                                                                       : nullptr;
        if (words != nullptr) s.choice_words.assign(words->begin(), words->end());
        syntax.push_back(std::move(s));
    }
    return syntax;
}

/// The output the command box's command writes: the input's name with "_lentora" before its
/// first dot, in the same folder, so it never names the input.
std::string OutputNameFor(const std::string& input) {
    const size_t slash = input.rfind('/');
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = input.find('.', start == input.size() ? start : start + 1);
    if (dot == std::string::npos) return input + "_lentora.exr";
    return input.substr(0, dot) + "_lentora" + input.substr(dot);
}

/// A page on the local disk that sends the browser on to the preview's address, so that --open
/// hands xdg-open and the browser a file's path instead of the address: every local user can read
/// a process's command line, and the address holds the token. The file is readable by the user
/// only (0600), in a folder of its own that only the user can enter (0700), under
/// $XDG_RUNTIME_DIR (else $TMPDIR, else /tmp); it and its folder are removed with this object.
class RedirectPage {
public:
    RedirectPage() = default;
    RedirectPage(const RedirectPage&) = delete;
    RedirectPage& operator=(const RedirectPage&) = delete;
    ~RedirectPage() {
        if (!path_.empty()) unlink(path_.c_str());
        if (!folder_.empty()) rmdir(folder_.c_str());
    }

    /// Writes the page for url; on failure returns the reason and leaves nothing behind.
    std::string Write(const std::string& url) {
        std::string base = "/tmp";
        for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
            const char* value = std::getenv(name);
            struct stat st {};
            if (value != nullptr && value[0] == '/' && stat(value, &st) == 0 &&
                S_ISDIR(st.st_mode) && access(value, W_OK | X_OK) == 0) {
                base = value;
                break;
            }
        }
        std::string folder = base + "/lentora-preview-XXXXXX";
        if (mkdtemp(folder.data()) == nullptr) {
            return "cannot make a folder in " + base + ": " + std::strerror(errno);
        }
        folder_ = folder;
        const std::string path = folder + "/open.html";
        const int fd =
            open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return "cannot write " + path + ": " + std::strerror(errno);
        path_ = path;
        // The address is http://127.0.0.1:PORT/?token=HEX: nothing in it needs quoting in an
        // attribute or in a script's string.
        const std::string& quoted = url;
        const std::string text =
            "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
            "<meta name=\"referrer\" content=\"no-referrer\">\n"
            "<meta http-equiv=\"refresh\" content=\"0;url=" +
            quoted +
            "\">\n"
            "<title>Lentora preview</title>\n"
            "<script>location.replace(\"" +
            quoted +
            "\")</script>\n"
            "</head><body><p><a href=\"" +
            quoted + "\">Lentora preview</a></p></body></html>\n";
        bool ok = fchmod(fd, 0600) == 0;
        for (size_t done = 0; ok && done < text.size();) {
            const ssize_t n = write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            ok = n > 0;
            if (ok) done += static_cast<size_t>(n);
        }
        const int error = errno;
        ok = close(fd) == 0 && ok;
        if (!ok) return "cannot write " + path + ": " + std::strerror(error);
        return "";
    }

    const std::string& Path() const { return path_; }

private:
    std::string folder_;
    std::string path_;
};

/// Opens a file in the desktop's browser through xdg-open (found on PATH), without a shell; a
/// failure only prints. Returns the opener's process, or -1.
pid_t OpenInBrowser(const std::string& path) {
    std::string program = "xdg-open";
    std::vector<char*> argv = {program.data(), const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr,
                     "lentora preview: xdg-open cannot be started; open the address by hand\n");
        return -1;
    }
    return pid;
}

/// Runs fn, which talks to the host runtime, and turns what it throws into a failure of code.
template <typename Fn>
Status Guarded(ExitStatus code, Fn&& fn) {
    try {
        fn();
        return Status::Ok();
    } catch (const std::bad_alloc&) {
        return Status::Fail(kExitMemory, "out of memory");
    } catch (const std::exception& e) {
        return Status::Fail(code, e.what());
    }
}

}  // namespace

const bool kServesPreview = true;

Status RunPreview(const CommandLine& line) {
    const std::string& input_name = line.positional[0];
    const Parsed<FramePattern> pattern = ParseFramePattern(input_name);
    if (!pattern.ok()) return Status::Fail(kExitUsage, "INPUT: " + pattern.error);
    if (pattern.value.has_frame && !line.frames) {
        return Status::Fail(kExitUsage, "INPUT \"" + input_name +
                                            "\" has a frame pattern; give the frames with "
                                            "--frames FIRST-LAST");
    }

    std::unique_ptr<host::Module> module;
    std::unique_ptr<host::Effect> effect;
    const std::string module_path = host::ResolveModulePath(
        line.module.empty() ? std::nullopt : std::optional<std::string>(line.module));
    if (Status s =
            Guarded(kExitModule, [&] { module = std::make_unique<host::Module>(module_path); });
        !s.ok()) {
        return s;
    }
    if (Status s = Guarded(kExitEffect, [&] { effect = std::make_unique<host::Effect>(*module); });
        !s.ok()) {
        return s;
    }
    for (const Slot& slot : kSlots) {
        const std::vector<host::ControlInfo>& controls = effect->Controls();
        if (static_cast<size_t>(slot.index) > controls.size() ||
            controls[slot.index - 1].kind != slot.kind) {
            return Status::Fail(kExitModule, "module " + module->Path() +
                                                 " does not declare Lentora's controls (" +
                                                 slot.option + " has no " +
                                                 host::ControlKindName(slot.kind) + " to set)");
        }
    }

    const FramePattern frames = pattern.value;
    preview::FrameLoader loader = [frames, input_name](int32_t frame) {
        InputImage input;
        const std::string name = frames.has_frame ? frames.Format(frame) : input_name;
        const Status s = ReadImage(name, std::nullopt, input);
        if (!s.ok()) throw std::runtime_error(s.message);
        return preview::Frame{std::move(input.image), input.pixel_aspect.value_or(host::Ratio{})};
    };
    preview::Frame first;
    const int32_t first_frame = line.frames ? line.frames->first : 0;
    if (Status s = Guarded(kExitInput, [&] { first = loader(first_frame); }); !s.ok()) return s;

    preview::PreviewOptions options;
    options.input_name = input_name;
    if (line.frames) options.frames = std::make_pair(line.frames->first, line.frames->last);
    options.sequence = frames.has_frame;
    options.module_option = line.module;
    options.output_name = OutputNameFor(input_name);
    options.syntax = CommandSyntax();
    options.port = line.port;

    std::unique_ptr<preview::PreviewServer> server;
    if (Status s = Guarded(kExitUsage,
                           [&] {
                               server = std::make_unique<preview::PreviewServer>(
                                   *effect, loader, std::move(first), options);
                               server->Bind();
                           });
        !s.ok()) {
        return s;
    }
    const std::string url = server->Url();
    std::printf("Lentora preview of %s\n%s\nPress Ctrl+C to stop.\n", input_name.c_str(),
                url.c_str());
    std::fflush(stdout);
    RedirectPage page;
    pid_t opener = -1;
    if (line.open) {
        if (const std::string error = page.Write(url); !error.empty()) {
            std::fprintf(stderr, "lentora preview: %s; open the address by hand\n", error.c_str());
        } else {
            opener = OpenInBrowser(page.Path());
        }
    }

    std::atomic<bool> served{false};
    std::thread watcher([&] {
        while (!served.load()) {
            if (Interrupted()) {
                server->Stop();
                return;
            }
            std::this_thread::sleep_for(kSignalPoll);
        }
    });
    const bool ok = server->Serve();
    served.store(true);
    watcher.join();
    server.reset();
    if (opener > 0) waitpid(opener, nullptr, WNOHANG);  // xdg-open has long returned
    if (!ok && !Interrupted()) return Status::Fail(kExitEffect, "the preview server failed");
    std::fprintf(stderr, "lentora preview: stopped\n");
    return Status::Ok();
}

}  // namespace lentora::cli
