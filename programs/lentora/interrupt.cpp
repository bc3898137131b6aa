// SPDX-License-Identifier: Apache-2.0
// Signal handling of the program. The handlers only touch lock-free atomics, fixed buffers, this
// thread's own counter and the async-signal-safe calls unlink, nanosleep and _exit.
#include "programs/lentora/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>

namespace lentora::cli {
namespace {

/// Temporary files that a second signal removes; one per writer running at a time suffices.
constexpr int kSlotCount = 8;

struct Slot {
    std::atomic<int> state{0};  ///< 0 free, 1 being filled or cleared, 2 holds a path
    char path[PATH_MAX] = {};
};

/// How long a read of an input may go on after the first signal before the process ends: a read
/// that the signal does not stop within it is blocked (a stalled network file system).
constexpr int kBlockedReadGraceMs = 3000;

std::atomic<bool> g_interrupted{false};
std::atomic<int> g_reads{0};
/// The handler's wake-up of the watcher: the write end of a pipe, or -1.
std::atomic<int> g_wake_fd{-1};
std::atomic<int> g_signal{0};
std::array<Slot, kSlotCount> g_slots;

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "signal handlers need lock-free atomics");

/// Creations of temporary files under way (FileCreation), in all threads and in this one; and
/// whether the process is leaving, after which none begins.
std::atomic<int> g_creating{0};
thread_local int t_creating = 0;
std::atomic<bool> g_leaving{false};

/// Removes what is half-written; for the moment the process ends at once. Creations under way
/// in other threads are waited for first (at most two seconds), so that a file created just
/// after its removal is not left behind; the sequentially consistent order of the two atomics
/// makes each creation either seen here or stopped before it begins.
void RemoveTemporaries() {
    g_leaving.store(true);
    for (int waited = 0; waited < 2000 && g_creating.load() - t_creating > 0; ++waited) {
        const timespec millisecond{0, 1000000};
        nanosleep(&millisecond, nullptr);
    }
    for (Slot& slot : g_slots) {
        if (slot.state.load(std::memory_order_acquire) == 2) unlink(slot.path);
    }
}

extern "C" void OnInterrupt(int signal_number) {
    if (!g_interrupted.exchange(true)) {
        g_signal.store(signal_number);
        const int wake = g_wake_fd.load();
        if (wake >= 0) {
            const char byte = 1;
            const ssize_t ignored = write(wake, &byte, 1);
            (void)ignored;
        }
        return;
    }
    // A second signal: the user insists. Remove what is half-written and leave now.
    RemoveTemporaries();
    _exit(128 + signal_number);
}

/// Waits for the first signal; when a read of an input is still under way the grace time after
/// it, that read is blocked where no signal reaches it, and the process ends as on a second
/// signal, with its line.
void WatchBlockedReads(int wake_read_fd) {
    char byte = 0;
    while (read(wake_read_fd, &byte, 1) < 0 && errno == EINTR) {
    }
    for (int waited = 0; waited < kBlockedReadGraceMs; waited += 100) {
        poll(nullptr, 0, 100);
        if (g_reads.load() == 0) return;
    }
    RemoveTemporaries();
    static constexpr char kLine[] = "lentora: interrupted; a read of an input did not return\n";
    const ssize_t ignored = write(STDERR_FILENO, kLine, sizeof kLine - 1);
    (void)ignored;
    _exit(128 + g_signal.load());
}

}  // namespace

void InstallInterruptHandlers() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A closed terminal or a job runner's hang-up stops the program as SIGTERM does, removing
    // the file being written.
    sigaction(SIGHUP, &action, nullptr);
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) == 0) {
        try {
            std::thread(WatchBlockedReads, pipe_fds[0]).detach();
            g_wake_fd.store(pipe_fds[1]);
        } catch (const std::system_error&) {
            // No thread to spare: blocked reads are left to a second signal.
            close(pipe_fds[0]);
            close(pipe_fds[1]);
        }
    }
}

InputRead::InputRead() { g_reads.fetch_add(1); }

InputRead::~InputRead() { g_reads.fetch_sub(1); }

const std::atomic<bool>& InterruptFlag() { return g_interrupted; }

FileCreation::FileCreation() {
    ++t_creating;
    g_creating.fetch_add(1);
    if (g_leaving.load()) {
        // The process is removing its temporaries and ending: creating one now would leave it.
        g_creating.fetch_sub(1);
        --t_creating;
        for (;;) pause();
    }
}

FileCreation::~FileCreation() {
    g_creating.fetch_sub(1);
    --t_creating;
}

TempFileRegistration::TempFileRegistration(const std::string& path) {
    if (path.size() >= PATH_MAX) return;
    for (int i = 0; i < kSlotCount; ++i) {
        int expected = 0;
        if (g_slots[i].state.compare_exchange_strong(expected, 1)) {
            std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
            g_slots[i].state.store(2, std::memory_order_release);
            slot_ = i;
            return;
        }
    }
}

TempFileRegistration::~TempFileRegistration() {
    if (slot_ >= 0) g_slots[slot_].state.store(0, std::memory_order_release);
}

}  // namespace lentora::cli
