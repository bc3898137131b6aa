// SPDX-License-Identifier: Apache-2.0
// Process set-up of the program and the last word on what escapes its commands. The terminate
// handler covers exceptions that cannot reach main: those thrown on a thread of a library or
// through a function that may not throw.
#include "programs/lentora/process_setup.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace lentora::cli {
void ReportFailure(const Status& status);

namespace {

/// Allocation arenas of the process when its address space is limited.
constexpr int kArenasUnderLimit = 2;

/// Address space a run needs beyond what is mapped at start, besides its thread stacks: the
/// libraries' working memory, their allocation arenas and the smallest images. Measured with
/// ulimit -v sweeps: below it, OpenImageIO's and oneTBB's thread pools fail to start threads.
constexpr uint64_t kBaseHeadroom = uint64_t{192} << 20;

/// Threads the libraries start for a run of n threads: the render's workers, OpenImageIO's and
/// OpenEXR's pools, and the sequence's reader and writer.
uint64_t LibraryThreads(uint64_t n) { return 2 * n + 2; }

/// Ends the process from the terminate handler: one line, no core dump, no unwinding (which
/// could itself need memory that is not there).
[[noreturn]] void OnTerminate() {
    try {
        const Status status = StatusOfException(std::current_exception());
        ReportFailure(status);
        std::_Exit(status.code);
    } catch (...) {
        // Building the line needed memory that was not there either.
        static constexpr char kLine[] = "lentora: out of memory\n";
        const ssize_t ignored = write(STDERR_FILENO, kLine, sizeof kLine - 1);
        (void)ignored;
        std::_Exit(kExitMemory);
    }
}

}  // namespace

void ReportFailure(const Status& status) {
    // The first failure of the run is its line: a thread that fails while main reports (or the
    // other way round) adds none.
    static std::atomic<bool> reported{false};
    if (reported.exchange(true)) return;
    const std::string line = "lentora: " + status.message + "\n";
    const ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

void PrepareProcess() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // open returns the lowest free descriptor, which is this one; a descriptor that
            // cannot be opened is left closed, and the next open would take it just the same.
            const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
            if (opened != fd && opened >= 0) close(opened);
        }
    }
    signal(SIGXFSZ, SIG_IGN);
    std::set_terminate(OnTerminate);
    // Under an address-space limit (ulimit -v) the C library's per-thread allocation arenas, each
    // reserving 64 MiB of address space it may never use, would take most of the limit from the
    // images; a few shared arenas leave it to them.
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        mallopt(M_ARENA_MAX, kArenasUnderLimit);
    }
}

Status CheckAddressSpace(int threads) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return Status::Ok();
    const uint64_t n = threads > 0 ? static_cast<uint64_t>(threads)
                                   : std::max(1u, std::thread::hardware_concurrency());
    // A thread's stack is as large as the stack limit says (8 MiB by default), plus a guard page.
    struct rlimit stack;
    uint64_t stack_bytes = uint64_t{8} << 20;
    if (getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY) {
        stack_bytes = stack.rlim_cur;
    }
    const uint64_t needed = kBaseHeadroom + LibraryThreads(n) * (stack_bytes + 4096);
    // Reserving the room, untouched, tells whether the limit leaves it.
    void* room =
        mmap(nullptr, needed, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (room != MAP_FAILED) {
        munmap(room, needed);
        return Status::Ok();
    }
    return Status::Fail(kExitMemory,
                        "out of memory: the address-space limit (ulimit -v) of " +
                            std::to_string(limit.rlim_cur >> 20) + " MiB leaves less than the " +
                            std::to_string(needed >> 20) + " MiB that " + std::to_string(n) +
                            " threads need beside the libraries; raise it or give fewer --threads");
}

Status StatusOfException(std::exception_ptr error) {
    if (!error) return Status::Fail(kExitEffect, "ended by an internal error");
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
        return Status::Fail(kExitMemory, "out of memory");
    } catch (const std::system_error& e) {
        // std::thread and std::async report a thread that could not start (pthread_create's
        // EAGAIN: no memory for its stack, or the limit of threads) this way.
        if (e.code() == std::errc::resource_unavailable_try_again ||
            e.code() == std::errc::not_enough_memory) {
            return Status::Fail(kExitMemory, std::string("out of memory: ") + e.what());
        }
        return Status::Fail(kExitEffect, std::string("internal error: ") + e.what());
    } catch (const std::exception& e) {
        // oneTBB reports a worker thread that could not start as a runtime_error.
        if (std::string_view(e.what()).find("pthread_create") != std::string_view::npos) {
            return Status::Fail(kExitMemory, std::string("out of memory: ") + e.what());
        }
        return Status::Fail(kExitEffect, std::string("internal error: ") + e.what());
    } catch (...) {
        return Status::Fail(kExitEffect, "ended by an internal error");
    }
}

Status FinishStandardOutput() {
    errno = 0;
    const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
    if (!failed) return Status::Ok();
    const int error = errno;
    std::clearerr(stdout);
    return Status::Fail(kExitOutput, std::string("cannot write to standard output: ") +
                                         (error != 0 ? std::strerror(error) : "write error"));
}

}  // namespace lentora::cli
