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
// Counts the terminating null, so the longest path that fits has 4095 bytes.
constexpr size_t kMaxPath = 4096;

// Whoever moves state from 0 to 1 owns the path until it stores 2; the handler reads the path only
// at 2.
struct Slot {
    std::atomic<int> state{0};  // 0 free, 1 being written, 2 published
    char path[kMaxPath];
};

Slot gSlots[kSlots];
std::atomic<bool> gInstalled{false};

constexpr int kSeriesSlots = 2;
constexpr size_t kMaxName = 64;

// The plain fields are set only while state is 1. The count is atomic because it goes on changing
// after the series is published.
struct Series {
    std::atomic<int> state{0};  // as a slot's
    char folder[kMaxPath];
    char prefix[kMaxName];
    char suffix[kMaxName];
    bool removeFolder = false;
    std::atomic<int> written{0};
};

Series gSeries[kSeriesSlots];

// Appends text to out at at (within kMaxPath); false when it does not fit. Async-signal-safe.
bool append(char* out, size_t& at, const char* text) {
    for (; *text; ++text) {
        // Keeps one byte back for the terminator written after the loop.
        if (at + 1 >= kMaxPath) return false;
        out[at++] = *text;
    }
    out[at] = '\0';
    return true;
}

// Removes the files of a series and, when it was made for them, its folder. Async-signal-safe.
void removeSeries(Series& series) {
    char path[kMaxPath];
    const int written = series.written.load(std::memory_order_acquire);
    for (int n = 1; n <= written; ++n) {
        char digits[16];
        int length = 0;
        // Digits come out lowest first, padded with zeros to three, and are turned round below: 7
        // gives 7, 0, 0 and then "007", while 1234 keeps its four digits.
        for (int v = n; v > 0 || length < 3; v /= 10) digits[length++] = char('0' + v % 10);
        char number[16];
        for (int i = 0; i < length; ++i) number[i] = digits[length - 1 - i];
        number[length] = '\0';
        size_t at = 0;
        path[0] = '\0';
        if (append(path, at, series.folder) && append(path, at, "/") && append(path, at, series.prefix) &&
            append(path, at, number) && append(path, at, series.suffix))
            ::unlink(path);
    }
    // Must follow the unlinks, since rmdir removes only an empty folder; one that still holds
    // other files stays.
    if (series.removeFolder) ::rmdir(series.folder);
}

extern "C" void onCancelSignal(int sig) {
    for (auto& slot : gSlots) {
        if (slot.state.load(std::memory_order_acquire) == 2) ::unlink(slot.path);
    }
    for (auto& series : gSeries)
        if (series.state.load(std::memory_order_acquire) == 2) removeSeries(series);
    // The signal is blocked while its handler runs, so the raised one stays pending and ends the
    // process by the default action once the handler returns.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

}  // namespace

void installCancellationHandlers() {
    if (gInstalled.exchange(true)) return;
    struct sigaction action {};
    action.sa_handler = onCancelSignal;
    sigemptyset(&action.sa_mask);
    // Blocks all the cancellation signals during the handler, so that a second one cannot
    // interrupt the removal halfway.
    for (int sig : kCancelSignals) sigaddset(&action.sa_mask, sig);
    for (int sig : kCancelSignals) sigaction(sig, &action, nullptr);
}

int registerTemporaryFile(const std::string& path) {
    if (path.size() + 1 > kMaxPath) return -1;
    for (int i = 0; i < kSlots; ++i) {
        int expected = 0;
        // Claims a free slot atomically, so two threads cannot get the same one. A signal that
        // arrives before the store of 2 skips the slot instead of reading half a path.
        if (gSlots[i].state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
            std::memcpy(gSlots[i].path, path.c_str(), path.size() + 1);
            gSlots[i].state.store(2, std::memory_order_release);
            return i;
        }
    }
    return -1;
}

int registerFileSeries(const std::string& folder, const std::string& prefix, const std::string& suffix,
                       bool removeFolder) {
    // The 16 spare bytes hold the "/", up to ten digits of an int and the terminator.
    if (folder.size() + prefix.size() + suffix.size() + 16 > kMaxPath || prefix.size() >= kMaxName ||
        suffix.size() >= kMaxName)
        return -1;
    for (int i = 0; i < kSeriesSlots; ++i) {
        int expected = 0;
        Series& s = gSeries[i];
        if (s.state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
            std::memcpy(s.folder, folder.c_str(), folder.size() + 1);
            std::memcpy(s.prefix, prefix.c_str(), prefix.size() + 1);
            std::memcpy(s.suffix, suffix.c_str(), suffix.size() + 1);
            s.removeFolder = removeFolder;
            // Reset before publishing, or a reused slot would apply the last series' count to the
            // new names. The release store below makes this relaxed one visible too.
            s.written.store(0, std::memory_order_relaxed);
            s.state.store(2, std::memory_order_release);
            return i;
        }
    }
    return -1;
}

// count is the total so far, not an increment, so it should be raised only once the file of that
// number may be removed. A slot of -1 is ignored, so a failed registration needs no special case.
void seriesWritten(int slot, int count) {
    if (slot >= 0 && slot < kSeriesSlots) gSeries[slot].written.store(count, std::memory_order_release);
}

// Only ends the cover: the files stay on disk and the slot is free again.
void unregisterFileSeries(int slot) {
    if (slot < 0 || slot >= kSeriesSlots) return;
    gSeries[slot].state.store(0, std::memory_order_release);
}

CancelSignalsHeld::CancelSignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int sig : kCancelSignals) sigaddset(&held, sig);
    pthread_sigmask(SIG_BLOCK, &held, &previous_);
}

// Restores the saved mask rather than unblocking the signals, so when these objects are nested the
// inner one leaves them held for the outer.
CancelSignalsHeld::~CancelSignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

void unregisterTemporaryFile(int slot) {
    if (slot < 0 || slot >= kSlots) return;
    gSlots[slot].state.store(0, std::memory_order_release);
}

}  // namespace tv
