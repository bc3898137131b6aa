// Signal handling of the program. The handlers only touch lock-free atomics, fixed buffers and the
// async-signal-safe calls unlink and _exit.
#include "standalone/cli/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstring>

namespace lentora::cli {
namespace {

/// Temporary files that a second signal removes; one per writer running at a time suffices.
constexpr int kSlotCount = 8;

struct Slot {
    std::atomic<int> state{0};  ///< 0 free, 1 being filled or cleared, 2 holds a path
    char path[PATH_MAX] = {};
};

std::atomic<bool> g_interrupted{false};
std::atomic<int> g_signal{0};
std::array<Slot, kSlotCount> g_slots;

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "signal handlers need lock-free atomics");

extern "C" void OnInterrupt(int signal_number) {
    if (!g_interrupted.exchange(true)) {
        g_signal.store(signal_number);
        return;
    }
    // A second signal: the user insists. Remove what is half-written and leave now.
    for (Slot& slot : g_slots) {
        if (slot.state.load(std::memory_order_acquire) == 2) unlink(slot.path);
    }
    _exit(128 + signal_number);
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
}

const std::atomic<bool>& InterruptFlag() { return g_interrupted; }

int InterruptSignal() { return g_signal.load(); }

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
