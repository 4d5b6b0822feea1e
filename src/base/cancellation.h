// Cancellation by signal: a front end cancels a job by terminating the engine, or by closing its end of the
// engine's output pipe. Temporary files that the job owns (the median spool, a half-written output) are
// registered here and removed by the handlers of SIGINT, SIGTERM, SIGHUP and SIGPIPE before the process ends
// with the conventional status for that signal.
#pragma once

#include <csignal>
#include <string>

namespace tv {

// Installs the handlers once; later calls do nothing.
void installCancellationHandlers();

// Registers a file for removal on cancellation; returns a slot (-1 when none is free or the path is too
// long, in which case the file is simply not covered). Pair every registration with an unregistration.
int registerTemporaryFile(const std::string& path);
void unregisterTemporaryFile(int slot);

// A numbered series of finished files a job writes into one folder (folder/<prefix>NNN<suffix>, numbered from 1,
// at least three digits), registered for removal on cancellation: the first `count` of them (seriesWritten), and
// the folder too when removeFolder (it was made for them). Returns a slot (-1 when none is free or a path would be
// too long); pair every registration with an unregistration.
int registerFileSeries(const std::string& folder, const std::string& prefix, const std::string& suffix,
                       bool removeFolder);
void seriesWritten(int slot, int count);
void unregisterFileSeries(int slot);

// While one is alive, the cancellation signals are held back on the calling thread; a thread started meanwhile
// starts with them held back for its whole life. Worker threads are started under one, so that a cancellation
// signal always reaches the main thread, never a worker that is just starting or ending. A signal that arrives
// meanwhile reaches the calling thread when the last one goes.
class CancelSignalsHeld {
public:
    CancelSignalsHeld();
    ~CancelSignalsHeld();
    CancelSignalsHeld(const CancelSignalsHeld&) = delete;
    CancelSignalsHeld& operator=(const CancelSignalsHeld&) = delete;

private:
    sigset_t previous_;
};

}  // namespace tv
