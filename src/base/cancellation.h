// Cancellation by signal: a front end cancels a job by terminating the engine, or by closing its end of the
// engine's output pipe. Temporary files that the job owns (the median spool, a half-written output) are
// registered here and removed by the handlers of SIGINT, SIGTERM, SIGHUP and SIGPIPE before the process ends
// with the conventional status for that signal.
#pragma once

#include <string>

namespace tv {

// Installs the handlers once; later calls do nothing.
void installCancellationHandlers();

// Registers a file for removal on cancellation; returns a slot (-1 when none is free or the path is too
// long, in which case the file is simply not covered). Pair every registration with an unregistration.
int registerTemporaryFile(const std::string& path);
void unregisterTemporaryFile(int slot);

}  // namespace tv
