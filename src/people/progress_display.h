// What a person sees of a running job on standard error: on a terminal one progress bar redrawn in place
// (stage, frame k of N, elapsed and remaining time, the clock ticking every second between reports); elsewhere one
// plain line per stage. The remaining time counts every output the job writes: the aligned frames and the depth
// map when they are asked for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/job_progress.h"
#include "pipeline/stack_request.h"

namespace tv::people {

class ProgressDisplay {
public:
    // columns: the terminal's width (0 when err is not a terminal: plain lines). The job's request tells the
    // frames and the outputs.
    ProgressDisplay(std::ostream& err, int columns, const StackOptions& job);
    ~ProgressDisplay();
    ProgressDisplay(const ProgressDisplay&) = delete;
    ProgressDisplay& operator=(const ProgressDisplay&) = delete;

    void step(const JobStep& step);
    // Lines to show above the bar (what -v tells of the alignment), the bar drawn again at the next report.
    void print(const std::vector<std::string>& lines);
    // Ends the bar's line (and the clock), so that what follows starts on a line of its own.
    void finish();
    // How long each stage took, for -v: "reading and aligning 1.2 s, fusing 3.4 s, writing 0.5 s".
    std::string stageTimes() const;

    // Seconds as a person reads a duration: "0:07", "12:30", "1:02:03".
    static std::string clock(double seconds);

private:
    double seconds() const;
    void draw();  // the bar for the last step at the present time; the lock held
    double doneUnits(const JobStep& step) const;

    std::ostream& err_;
    int columns_;
    int32_t frames_;
    double fuseUnits_;   // a frame's share of the fusion pass: fusing it, writing it aligned
    double writeUnits_;  // the result and the depth map
    bool fuses_;
    std::chrono::steady_clock::time_point start_;
    std::vector<std::pair<JobStage, double>> stageStarts_;  // each stage and when it began
    std::optional<JobStep> last_;
    double lastUnits_ = 0, lastAt_ = 0;
    bool drawn_ = false;
    int lastStage_ = -1;

    mutable std::mutex lock_;
    std::condition_variable tick_;
    bool stopping_ = false;
    std::thread ticker_;
};

}  // namespace tv::people
