// Every progress report of a stacking job, its stage, percentage and text, in one place.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pipeline/output_lines.h"

namespace tv {

// The stages of a job as a program running it in-process sees them.
enum class JobStage { Reading, Aligning, Fusing, Writing, Done };

// One progress report: its stage, the percentage of the protocol line, and the frames (or strips) of the stage
// begun so far out of all (both 0 where the stage counts none).
struct FrameGeometry;

struct JobStep {
    JobStage stage;
    int32_t percent;
    int32_t done;
    int32_t total;
    // Set once, when the alignment is done: how every frame of inputs was placed (the listener's alone; no line is
    // printed).
    const FrameGeometry* aligned = nullptr;
    const std::vector<std::string>* inputs = nullptr;
};
using JobListener = std::function<void(const JobStep&)>;

struct JobProgress {
    const ProgressReporter& reporter;
    int32_t frames;                         // N
    const JobListener* listener = nullptr;  // told every report too, when given

    // The job starts with frames frames.
    void start() const { report(JobStage::Reading, 0, frames, "INIT", 2, "正在读取照片数据…"); }
    // Frame geometry without alignment is done.
    void geometryDone() const { report(JobStage::Aligning, frames, frames, "ALIGN", 42, "正在准备合成…"); }
    // Frame k (from 0) is about to be aligned: 5 for the first, below 43 for the last.
    void aligning(int32_t k) const {
        report(JobStage::Aligning, k + 1, frames, "ALIGN", (k * 38) / frames + 5,
               "正在对齐照片 (" + ofFrames(k) + ")…");
    }
    // The reference frame is about to be analysed for the precise alignment.
    void analysingReference() const {
        report(JobStage::Aligning, 1, frames, "ALIGN", 5, "正在分析基准帧 (1/" + std::to_string(frames) + ")…");
    }
    // The c-th frame (counting the reference, c = 2 ... N) is about to be aligned precisely: 43 for the last.
    void aligningPrecisely(int32_t c) const {
        report(JobStage::Aligning, c, frames, "ALIGN", (c * 38) / frames + 5,
               "正在高精度对齐照片 (" + std::to_string(c) + "/" + std::to_string(frames) + ")…");
    }
    // Frame k (from 0) is about to be fused: 88 for the last.
    void fusing(int32_t k) const {
        report(JobStage::Fusing, k + 1, frames, "FUSE", (43 * (k + 1)) / frames + 45,
               "正在合成照片 (" + ofFrames(k) + ")…");
    }
    // Strip s (from 0) of the strip-wise median is about to be computed: 92 for the last.
    void fusingStrip(int32_t s, int32_t strips) const {
        report(JobStage::Fusing, s + 1, strips, "FUSE", 45 + (47 * (s + 1)) / std::max(strips, 1),
               "正在分条带精确计算中位数 (" + std::to_string(s + 1) + "/" + std::to_string(strips) + ")…");
    }
    // The alignment is done: the listener alone is told how every frame was placed.
    void alignmentDone(const FrameGeometry& geometry, const std::vector<std::string>& inputs) const {
        if (listener && *listener) (*listener)(JobStep{JobStage::Aligning, 43, frames, frames, &geometry, &inputs});
    }
    void medianReadBack() const { report(JobStage::Fusing, frames, frames, "FUSE", 90, "正在分条带计算精确中位数…"); }
    // 95 after a median read back from its spool, 92 otherwise.
    void writing(bool afterSpool) const {
        report(JobStage::Writing, 0, 0, "WRITE", afterSpool ? 95 : 92, "正在保存合成文件…");
    }
    void done() const { report(JobStage::Done, 0, 0, "DONE", 100, "合成完成！"); }

private:
    void report(JobStage stage, int32_t done, int32_t total, const char* code, int32_t percent,
                const std::string& message) const {
        reporter.report(code, percent, message);
        if (listener && *listener) (*listener)(JobStep{stage, percent, done, total, nullptr, nullptr});
    }
    std::string ofFrames(int32_t k) const { return std::to_string(k + 1) + "/" + std::to_string(frames); }
};

}  // namespace tv
