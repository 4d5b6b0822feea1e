/*
 * Points descriptor 2 at /dev/null for the first holder and back for the last, counting holders
 * under one lock.
 */
#include "base/quiet_stderr.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace tv {
namespace {

std::mutex gLock;
int gHolders = 0;
int gSaved = -1;

}  // namespace

QuietStandardError::QuietStandardError() {
    std::lock_guard<std::mutex> hold(gLock);
    if (gHolders++ > 0) return;
    std::fflush(stderr);
    gSaved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Redirected only once a copy is saved, as there would be nothing to restore from.
    if (gSaved >= 0 && nowhere >= 0) ::dup2(nowhere, STDERR_FILENO);
    if (nowhere >= 0) ::close(nowhere);
}

QuietStandardError::~QuietStandardError() {
    std::lock_guard<std::mutex> hold(gLock);
    if (--gHolders > 0) return;
    // Flushed before restoring, so text still buffered is discarded too.
    std::fflush(stderr);
    if (gSaved >= 0) {
        ::dup2(gSaved, STDERR_FILENO);
        ::close(gSaved);
    }
    gSaved = -1;
}

}  // namespace tv
