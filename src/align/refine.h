// Precise refinement of a frame's alignment on its full-resolution luminance, at the reference's sample
// points: a robust similarity fit (rotation and shift), then a robust projective fit that is kept only when it
// is plausible and clearly better.
#pragma once

#include <vector>

#include "align/motion.h"
#include "align/reference.h"
#include "align/transform.h"

namespace tv {

struct RobustFit {
    double rms;             // Tukey-weighted RMS residual of the inliers; 1e9 when they carry no weight
    double inlierFraction;  // inliers (|residual| < ct) among the points that map inside the frame; 0 without any
};

// How well T maps the reference points onto the frame's plane, with robust threshold ct.
RobustFit robustRms(const Luma16& luma, const std::vector<RefPoint>& points, const FrameTransform& T, float ct);

// The geometric tests a projective fit P must pass to replace the similarity S on a W x H frame: linear-part
// determinant strictly between 0.85 and 1.18, and no corner more than 0.02 * max(W, H) from where S puts it.
bool plausibleProjective(const FrameTransform& P, const FrameTransform& S, int32_t W, int32_t H);

// The frame's transform (reference position to frame position) refined from estimate (translation in frame
// pixels). Fewer than 128 points or a plane below 64 pixels on a side give the estimate's similarity; the
// identity when the result moves no corner by 0.06 pixel. Never fails.
FrameTransform refineTransform(const Luma16& luma, const std::vector<RefPoint>& points, const MotionEstimate& estimate);

}  // namespace tv
