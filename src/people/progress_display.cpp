/*
 * Turns the steps a job reports into text on a stream: step() weighs each report in units of work,
 * notes when that count last moved, and then redraws one bar or prints a plain line. Given a
 * terminal width, a second thread redraws the last step about once a second, so the bar's state is
 * shared under lock_. The stage starts that step() collects are what stageTimes() later adds up.
 * finish() ends the thread, and the destructor calls it.
 */
#include "people/progress_display.h"

#include <algorithm>
#include <cstdio>
#include <ostream>

#include "base/cancellation.h"

namespace tv::people {
namespace {

const char* stageName(JobStage stage, bool fuses) {
    switch (stage) {
        case JobStage::Reading:
            return "Reading";
        case JobStage::Aligning:
            return "Aligning";
        case JobStage::Fusing:
            return fuses ? "Fusing" : "Writing frames";
        case JobStage::Writing:
            return "Writing";
        case JobStage::Done:
            return "Done";
    }
    return "";
}

// Reading and Aligning share their words on purpose: stageTimes() joins neighbouring entries with
// equal words into one time.
const char* stageWords(JobStage stage) {
    switch (stage) {
        case JobStage::Reading:
        case JobStage::Aligning:
            return "reading and aligning";
        case JobStage::Fusing:
            return "fusing";
        case JobStage::Writing:
            return "writing";
        case JobStage::Done:
            break;
    }
    return "";
}

}  // namespace

ProgressDisplay::ProgressDisplay(std::ostream& err, int columns, const StackOptions& job)
    : err_(err),
      columns_(columns),
      frames_(int32_t(job.inputs.size())),
      fuseUnits_((job.outputs.fuse ? 1.0 : 0.0) + (job.outputs.alignedFolder.empty() ? 0.0 : 1.0)),
      writeUnits_((job.outputs.fuse ? 1.0 : 0.0) + (job.outputs.depthMap.empty() ? 0.0 : 1.0)),
      fuses_(job.outputs.fuse),
      start_(std::chrono::steady_clock::now()) {
    if (columns_ <= 0) return;
    const CancelSignalsHeld held;  // a cancellation reaches the main thread, which cleans up
    ticker_ = std::thread([this] {
        std::unique_lock<std::mutex> hold(lock_);
        while (!stopping_) {
            // The wait gives up lock_ while it sleeps and holds it again on return, as draw()
            // needs. stopping_ is tested again because finish() may have ended the wait.
            tick_.wait_for(hold, std::chrono::seconds(1));
            if (!stopping_ && last_) draw();
        }
    });
}

ProgressDisplay::~ProgressDisplay() { finish(); }

std::string ProgressDisplay::clock(double seconds) {
    // Rounds to the nearest second before splitting, so 59.6 gives "1:00" and not "0:60"; negative
    // durations show as "0:00".
    const long s = std::max(0L, long(seconds + 0.5));
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

double ProgressDisplay::seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

// The job's work in units of about one frame's alignment: every frame aligned, then each fused and written
// aligned as asked, then the result and the depth map written.
double ProgressDisplay::doneUnits(const JobStep& step) const {
    // With 10 frames, a fused result and aligned frames (fuseUnits_ 2), Aligning at 4 of 10 gives
    // 3 units and Fusing at 4 of 10 gives 10 + 3 * 2 = 16.
    const double N = frames_, fraction = step.total > 0 ? double(step.done) / step.total : 0.0;
    switch (step.stage) {
        case JobStage::Reading:
            return 0;
        case JobStage::Aligning:
            return std::max(0.0, fraction * N - 1);  // the frame begun is not done
        case JobStage::Fusing:
            return N + std::max(0.0, fraction * N - 1) * fuseUnits_;
        case JobStage::Writing:
            return N + N * fuseUnits_;
        case JobStage::Done:
            break;
    }
    // Equals the total that draw() computes, so a finished job fills the bar.
    return N + N * fuseUnits_ + writeUnits_;
}

void ProgressDisplay::step(const JobStep& step) {
    if (step.aligned) return;  // no progress of its own
    const std::lock_guard<std::mutex> hold(lock_);
    const double now = seconds();
    // A job that starts again without the frames that do not belong counts the frames it has.
    if (step.stage == JobStage::Reading && step.total > 0) frames_ = step.total;
    // Repeated reports of one stage keep its first time; a job that starts over adds a new Reading
    // entry.
    if (stageStarts_.empty() || stageStarts_.back().first != step.stage) stageStarts_.emplace_back(step.stage, now);
    if (columns_ <= 0) {
        // One plain line per stage.
        if (int(step.stage) == lastStage_ || step.stage == JobStage::Done) return;
        lastStage_ = int(step.stage);
        std::string line = stageName(step.stage, fuses_);
        if (step.stage == JobStage::Reading) line += " " + std::to_string(step.total > 0 ? step.total : frames_) + " frames";
        err_ << line << " (" << clock(now) << ")\n" << std::flush;
        return;
    }
    const double units = doneUnits(step);
    // The time moves only when the units do. Reports that repeat a count leave the rate alone, and
    // the remaining time keeps counting down.
    if (!last_ || units != lastUnits_) lastUnits_ = units, lastAt_ = now;
    last_ = step;
    draw();
}

// Needs a step in last_, which it dereferences unchecked; step() sets it just before, and the
// ticker tests for it.
void ProgressDisplay::draw() {
    const JobStep& step = *last_;
    const double now = seconds();
    const double total = frames_ + frames_ * fuseUnits_ + writeUnits_;
    std::string counted;
    if (step.total > 0 && step.stage != JobStage::Reading)
        counted = " " + std::to_string(step.done) + "/" + std::to_string(step.total);
    std::string times = " " + clock(now);
    // What is left at the rate so far: the work since the last report counts as going on at that rate.
    if (lastUnits_ >= 1 && step.stage != JobStage::Done) {
        // With 10 of 31 units done at 20 s, a unit costs 2 s and 42 s are left; 5 s later without
        // a new unit it shows 37 s. The floor of 0 covers a unit that takes longer than the rate
        // foretold.
        const double perUnit = lastAt_ / lastUnits_;
        const double left = std::max(0.0, (total - lastUnits_) * perUnit - (now - lastAt_));
        times += ", " + clock(left) + " left";
    }
    const std::string label = stageName(step.stage, fuses_);
    // The bar takes what the line has left, between 10 and 40 cells.
    const int fixed = int(label.size() + counted.size() + times.size()) + 4;
    // At 60 columns, "Aligning" with " 4/10" and " 0:20, 0:42 left" makes fixed 33 and leaves 26
    // cells. Below 10 cells the bar is dropped and only the text stays.
    const int cells = std::clamp(columns_ - 1 - fixed, 0, 40);
    std::string line = label;
    line.resize(std::max<size_t>(line.size(), 8), ' ');
    if (cells >= 10) {
        const int filled = int(cells * std::clamp(lastUnits_ / total, 0.0, 1.0));
        line += " [" + std::string(size_t(filled), '#') + std::string(size_t(cells - filled), '.') + "]";
    }
    line += counted + times;
    // Stays short of the last column: a line that wrapped could not be redrawn in place, since a
    // carriage return goes back only to the start of the current row.
    if (int(line.size()) >= columns_) line.resize(size_t(std::max(columns_ - 1, 0)));
    // The escape sequence clears to the end of the row, removing what a longer earlier line left
    // there.
    err_ << "\r" << line << "\x1b[K" << std::flush;
    drawn_ = true;
}

void ProgressDisplay::print(const std::vector<std::string>& lines) {
    const std::lock_guard<std::mutex> hold(lock_);
    if (drawn_) err_ << "\r\x1b[K";
    drawn_ = false;
    // Without a last step the ticker draws nothing, so the bar stays away until the next report.
    last_.reset();
    for (const std::string& line : lines) err_ << line << "\n";
    err_ << std::flush;
}

// May be called more than once: the second call finds nothing drawn and no thread to join. The
// lock is released before the join because the ticker must take it again to see stopping_ and
// leave.
void ProgressDisplay::finish() {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
        if (drawn_) err_ << "\r\x1b[K" << std::flush;
        drawn_ = false;
        last_.reset();
    }
    tick_.notify_all();
    if (ticker_.joinable()) ticker_.join();
}

std::string ProgressDisplay::stageTimes() const {
    const std::lock_guard<std::mutex> hold(lock_);
    std::vector<std::pair<std::string, double>> spent;
    for (size_t i = 0; i < stageStarts_.size(); ++i) {
        const JobStage stage = stageStarts_[i].first;
        if (stage == JobStage::Done) continue;
        // A stage lasts until the next one begins, and the latest until now. Starts of Reading 0,
        // Aligning 1, Fusing 5 and Done 9 give "reading and aligning 5.0 s, fusing 4.0 s".
        const double end = i + 1 < stageStarts_.size() ? stageStarts_[i + 1].second : seconds();
        const std::string words = stageWords(stage);
        if (!spent.empty() && spent.back().first == words)
            spent.back().second += end - stageStarts_[i].second;
        else
            spent.emplace_back(words, end - stageStarts_[i].second);
    }
    std::string text;
    for (const auto& [words, s] : spent) {
        char time[32];
        std::snprintf(time, sizeof time, " %.1f s", s);
        text += (text.empty() ? "" : ", ") + words + time;
    }
    return text;
}

}  // namespace tv::people
