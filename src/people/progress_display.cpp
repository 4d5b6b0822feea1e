#include "people/progress_display.h"

#include <algorithm>
#include <cstdio>
#include <ostream>

namespace tv::people {
namespace {

const char* stageName(JobStage stage) {
    switch (stage) {
        case JobStage::Reading:
            return "Reading";
        case JobStage::Aligning:
            return "Aligning";
        case JobStage::Fusing:
            return "Fusing";
        case JobStage::Writing:
            return "Writing";
        case JobStage::Done:
            return "Done";
    }
    return "";
}

}  // namespace

ProgressDisplay::ProgressDisplay(std::ostream& err, int columns, int32_t frames)
    : err_(err), columns_(columns), frames_(frames), start_(std::chrono::steady_clock::now()) {}

std::string ProgressDisplay::clock(double seconds) {
    const long s = std::max(0L, long(seconds + 0.5));
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

void ProgressDisplay::step(const JobStep& step) {
    if (step.aligned) return;  // no progress of its own
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    if (columns_ <= 0) {
        // One plain line per stage.
        if (int(step.stage) == lastStage_ || step.stage == JobStage::Done) return;
        lastStage_ = int(step.stage);
        std::string line = stageName(step.stage);
        if (step.stage == JobStage::Reading) line += " " + std::to_string(step.total > 0 ? step.total : frames_) + " frames";
        err_ << line << " (" << clock(elapsed) << ")\n" << std::flush;
        return;
    }
    std::string counted;
    if (step.total > 0 && step.stage != JobStage::Reading) counted = " " + std::to_string(step.done) + "/" + std::to_string(step.total);
    std::string times = " " + clock(elapsed);
    if (step.percent >= 5 && step.percent < 100)
        times += ", " + clock(elapsed * (100 - step.percent) / step.percent) + " left";
    const std::string label = std::string(stageName(step.stage));
    // The bar takes what the line has left, between 10 and 40 cells.
    const int fixed = int(label.size() + counted.size() + times.size()) + 4;
    const int cells = std::clamp(columns_ - 1 - fixed, 0, 40);
    std::string line = label;
    line.resize(std::max<size_t>(line.size(), 8), ' ');
    if (cells >= 10) {
        const int filled = cells * std::clamp(step.percent, 0, 100) / 100;
        line += " [" + std::string(size_t(filled), '#') + std::string(size_t(cells - filled), '.') + "]";
    }
    line += counted + times;
    if (int(line.size()) >= columns_) line.resize(size_t(std::max(columns_ - 1, 0)));
    err_ << "\r" << line << "\x1b[K" << std::flush;
    drawn_ = true;
}

void ProgressDisplay::finish() {
    if (drawn_) err_ << "\r\x1b[K" << std::flush;
    drawn_ = false;
}

}  // namespace tv::people
