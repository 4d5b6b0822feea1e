// Signal handlers only call async-signal-safe functions (unlink, signal, raise); the registry is a fixed
// array of slots whose paths are written before the slot is published.
#include "base/cancellation.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>

namespace tv {
namespace {

constexpr int kSlots = 8;
// SIGPIPE too: a front end that goes away cancels the job at its next line.
constexpr int kCancelSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
constexpr size_t kMaxPath = 4096;

struct Slot {
    std::atomic<int> state{0};  // 0 free, 1 being written, 2 published
    char path[kMaxPath];
};

Slot gSlots[kSlots];
std::atomic<bool> gInstalled{false};

extern "C" void onCancelSignal(int sig) {
    for (auto& slot : gSlots) {
        if (slot.state.load(std::memory_order_acquire) == 2) ::unlink(slot.path);
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

}  // namespace

void installCancellationHandlers() {
    if (gInstalled.exchange(true)) return;
    struct sigaction action {};
    action.sa_handler = onCancelSignal;
    sigemptyset(&action.sa_mask);
    for (int sig : kCancelSignals) sigaddset(&action.sa_mask, sig);
    for (int sig : kCancelSignals) sigaction(sig, &action, nullptr);
}

int registerTemporaryFile(const std::string& path) {
    if (path.size() + 1 > kMaxPath) return -1;
    for (int i = 0; i < kSlots; ++i) {
        int expected = 0;
        if (gSlots[i].state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
            std::memcpy(gSlots[i].path, path.c_str(), path.size() + 1);
            gSlots[i].state.store(2, std::memory_order_release);
            return i;
        }
    }
    return -1;
}

CancelSignalsHeld::CancelSignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int sig : kCancelSignals) sigaddset(&held, sig);
    pthread_sigmask(SIG_BLOCK, &held, &previous_);
}

CancelSignalsHeld::~CancelSignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

void unregisterTemporaryFile(int slot) {
    if (slot < 0 || slot >= kSlots) return;
    gSlots[slot].state.store(0, std::memory_order_release);
}

}  // namespace tv
