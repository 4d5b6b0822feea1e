// Frames that the alignment pass decoded, kept for the fusion pass where decoding them again would cost more
// than keeping them (a camera raw develops for seconds; an uncompressed TIFF decodes faster than it could be
// written and read back). Kept frames are held in memory up to a budget, the rest in one exclusive temporary
// spool file that is removed when the store goes and on cancellation, and that never takes its disk below a
// reserve. Nothing here fails a job: a frame that cannot be kept, or read back, is decoded again.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <string>

#include "base/temporary_file.h"
#include "imageio/image.h"

namespace tv {

class KeptFrames {
public:
    // spoolDirectory: where the spool goes first (the system's temporary directory after it). A decoder slower than
    // spoolBytesPerSecond is worth keeping for.
    KeptFrames(std::string spoolDirectory, uint64_t memoryBudget, double spoolBytesPerSecond = kSpoolBytesPerSecond);
    KeptFrames(const KeptFrames&) = delete;
    KeptFrames& operator=(const KeptFrames&) = delete;
    ~KeptFrames();

    // Keeps frame k, whose decoding took decodeSeconds of processor time in the decoder's own code, when decoding at
    // the fastest rate seen so far (this frame's included) takes longer than writing and reading it back would; takes
    // the frame's samples when it does. The fastest decode is the decoder's own speed: a slower one was held up by
    // something else (another process, the system's page faults), and keeping a frame for that would make the peak
    // memory of a stack depend on chance.
    void offer(int32_t k, Image16& frame, double decodeSeconds);

    // Whether frame k is kept in memory (taking it is a move).
    bool holdsInMemory(int32_t k);

    // Hands out frame k and forgets it; false when it was not kept or cannot be read back.
    bool take(int32_t k, Image16& frame);

    // Decoding slower than this many bytes a second is worth a round trip through the spool.
    static constexpr double kSpoolBytesPerSecond = 500e6;

private:
    struct Spooled {
        int32_t width, height;
        uint64_t offset;
    };
    bool spool(int32_t k, const Image16& frame);

    std::string directory_;
    uint64_t memoryBudget_, memoryUsed_ = 0;
    double spoolBytesPerSecond_;
    double fastestSecondsPerByte_ = std::numeric_limits<double>::infinity();
    std::mutex lock_;
    std::map<int32_t, Image16> inMemory_;
    std::map<int32_t, Spooled> spooled_;
    TemporaryFile spool_;
    bool spoolFailed_ = false;
    uint64_t spoolEnd_ = 0;
};

}  // namespace tv
