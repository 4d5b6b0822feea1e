// What a person sees of a running job on standard error: on a terminal one progress bar redrawn in place
// (stage, frame k of N, elapsed and remaining time); elsewhere one plain line per stage.
#pragma once

#include <chrono>
#include <iosfwd>
#include <string>

#include "pipeline/job_progress.h"

namespace tv::people {

class ProgressDisplay {
public:
    // columns: the terminal's width (0 when err is not a terminal: plain lines).
    ProgressDisplay(std::ostream& err, int columns, int32_t frames);
    void step(const JobStep& step);
    // Ends the bar's line, so that what follows starts on a line of its own.
    void finish();

    // Seconds as a person reads a duration: "0:07", "12:30", "1:02:03".
    static std::string clock(double seconds);

private:
    std::ostream& err_;
    int columns_;
    int32_t frames_;
    std::chrono::steady_clock::time_point start_;
    bool drawn_ = false;
    int lastStage_ = -1;
};

}  // namespace tv::people
