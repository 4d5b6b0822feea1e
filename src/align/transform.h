// Alignment working images and the frame transform: a reduced luminance image per frame (longer side at
// most 2048), an optional full-resolution 16-bit luma plane, and the plane projective transform that maps
// a reference position to the frame position showing the same scene point (coordinates centred on the
// image centre).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/problem.h"
#include "imageio/image.h"

namespace tv {

struct Luma16 {
    int32_t width = 0;
    int32_t height = 0;
    SampleBuffer samples;  // y * width + x; a frame-sized plane comes from the large-buffer cache
};

struct AlignFrame {
    GrayImage work;
    Luma16 luma;
    int32_t fullWidth = 0;
    int32_t fullHeight = 0;
    float workScale = 1.0f;
};

struct CropRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
};

// h0..h7 of a 3 x 3 matrix read row by row, ninth entry 1.
struct FrameTransform {
    double h[8] = {1, 0, 0, 0, 1, 0, 0, 0};
};

struct MappedPoint {
    double x, y;
};

struct IntegerShift {
    bool isShift;
    int32_t ix, iy;
};

// Decodes path and builds the working image (and the luma plane when withLuma). False with the loader's
// problem, frame untouched, when the file cannot be read.
bool prepareAlignFrame(const std::string& path, AlignFrame& frame, bool withLuma, Problem& problem);
// The same from an image already decoded.
void buildAlignFrame(const Image16& image, AlignFrame& frame, bool withLuma);

FrameTransform identityTransform();
// (s cos t, -s sin t, tx, s sin t, s cos t, ty, 0, 0), s and t widened to double first.
FrameTransform similarityTransform(float s, float theta, float tx, float ty);
// Frame position of reference position (x, y) for W x H images; the division by the third row is skipped
// when its magnitude is 1e-9 or less.
[[gnu::always_inline]] inline MappedPoint mapPoint(const FrameTransform& T, int32_t W, int32_t H, double x, double y) {
    const double cx = (W - 1) / 2.0, cy = (H - 1) / 2.0;
    const double X = x - cx, Y = y - cy;
    const double* h = T.h;
    const double d = h[6] * X + h[7] * Y + 1;
    const double q = (d > 1e-9 || d < -1e-9) ? 1 / d : 1;
    return {(h[0] * X + h[1] * Y + h[2]) * q + cx, (h[3] * X + h[4] * Y + h[5]) * q + cy};
}
// Apply B first, then A; normalised to ninth entry 1 unless that entry vanishes.
FrameTransform composeTransforms(const FrameTransform& A, const FrameTransform& B);
// The inverse, or the identity when the linear part is singular.
FrameTransform invertTransform(const FrameTransform& T);
// Largest distance a corner pixel moves.
double maxCornerShift(const FrameTransform& T, int32_t W, int32_t H);
bool isNearIdentity(const FrameTransform& T, int32_t W, int32_t H);
IntegerShift isIntegerShift(const FrameTransform& T);
// Frame-to-frame transforms (pairwise[k] maps frame k-1 into frame k) to frame-to-reference ones, r the
// reference index.
std::vector<FrameTransform> chainToReference(const std::vector<FrameTransform>& pairwise, int32_t r);

}  // namespace tv
