// Row kernels of the focus measure and of the depth map's candidates: one table per instruction set, all with
// the same signatures and the same order of operations as the scalar table, so every table gives the same bits.
#pragma once

#include <cstdint>

#include "base/process_settings.h"

namespace tv::kernels {

// Rows y-2 .. y+2 (already clamped) around row y.
struct FocusRows {
    const float* m2;
    const float* m1;
    const float* c;
    const float* p1;
    const float* p2;
};

// One row of the depth map's state and the frame that updates it. samples and sums hold 3 values a pixel (R, G,
// B); best and second the samples of the sharpest and the second sharpest frame so far.
struct CandidateRow {
    const uint16_t* samples;
    const float* score;
    float* sums;
    float* bestScore;
    float* secondScore;
    float* bestIndex;
    float* secondIndex;
    uint16_t* best;
    uint16_t* second;
};

// One row of the depth map's state as it is finally weighed: the candidates' scores and frame indices, and the
// smoothed depth (frame index) of each pixel.
struct DepthWeightsRow {
    const float* bestScore;
    const float* secondScore;
    const float* bestIndex;
    const float* secondIndex;
    const float* depth;
    float* share;       // of the best candidate against the second
    float* confidence;  // in the best candidate against the mean of all frames
};

// One row of the depth map's final blend: candidates' samples and sums (3 a pixel), the smoothed share and
// confidence (1 a pixel), the output samples.
struct DepthBlendRow {
    const uint16_t* best;
    const uint16_t* second;
    const float* sums;
    const float* share;
    const float* confidence;
    uint16_t* out;
};

struct FocusKernels {
    // Second-difference energy M and gradient magnitude G of row y.
    void (*energyRow)(const FocusRows& rows, float* M, float* G, int32_t n);
    // D = sqrt(v + 1e-8) * v with v = ((M / (G + 0.008) + 0.5) * (M * M)) / ((Gb * 6) * Gb + 1). D may be M.
    void (*scoreRow)(const float* M, const float* G, const float* Gb, float* D, int32_t n);
    // Adds each sample, times 1/65535, to its sum (sum = sample * scale + sum). Where the score beats the best
    // score, the best (score, index, samples) moves to second and the frame takes its place; else where it
    // beats the second score, the frame takes the second place. index is the frame's.
    void (*candidateRow)(const CandidateRow& row, float index, int32_t n);
    // Where the score beats the best score so far, the frame's score and samples (3 a pixel) take its place.
    void (*sharpestRow)(const uint16_t* samples, const float* score, float* bestScore, uint16_t* best, int32_t n);
    // With scores a = max(score, 0) and distances d = |index - depth|, weights w = (a + 1e-7) / (d * 0.75 * d + 1):
    // share = w1 / ((w2 + w1) + 1e-9), confidence = a1 / (threshold + a1) held to 0.15 .. 1.
    void (*depthWeightsRow)(const DepthWeightsRow& row, float threshold, int32_t n);
    // With J = share and K = confidence held to 0 .. 1, each sample: ((best * scale) * J + (second * scale) *
    // (1 - J)) * K + (sum * inverseCount) * (1 - K), as a 16-bit sample (0 below 0 or NaN, 65535 above 1).
    void (*depthBlendRow)(const DepthBlendRow& row, float inverseCount, int32_t n);
    // Weighted fusion of one frame's row: each pixel's weight w = a * a + 1e-7 with a = max(score, 0) (0 for
    // NaN) is added to its weight sum, and each sample, times 1/65535, times w, to its sum (3 a pixel).
    void (*weightedRow)(const uint16_t* samples, const float* score, float* sums, float* weights, int32_t n);
};

extern const FocusKernels kFocusKernelsScalar;
extern const FocusKernels kFocusKernelsSse2;
extern const FocusKernels kFocusKernelsAvx2;
extern const FocusKernels kFocusKernelsAvx512;

// The table of the widest instruction set built into the engine at or below level (the level the process
// runs at unless a test compares the tables).
const FocusKernels& focusKernels(SimdLevel level = simdLevel());

}  // namespace tv::kernels
