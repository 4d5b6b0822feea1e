// Kernels of the general resampling: a scalar kernel and one vector kernel per instruction set, all with one
// signature and the same order of operations, so every table gives the same bits. Exposed for the tests that
// compare them.
#pragma once

#include <cstdint>

#include "align/transform.h"
#include "base/process_settings.h"
#include "imageio/image.h"

namespace tv::kernels {

// Single-precision constants of the kernel sine: pi split in three parts for the reduction (k * kPiA and
// k * kPiB are exact for k <= 3), and an odd polynomial, minimax on [-pi/2, pi/2] for the relative error.
inline constexpr float kInvPi = 0.318309886f;
inline constexpr float kPiA = 3.140625f;
inline constexpr float kPiB = 0x1.fb4p-11f;
inline constexpr float kPiC = 0x1.4442d2p-23f;
inline constexpr float kSin3 = -1.666665971e-01f;
inline constexpr float kSin5 = 8.333066478e-03f;
inline constexpr float kSin7 = -1.980960224e-04f;
inline constexpr float kSin9 = 2.605780310e-06f;

// A resampling request in plain values, as every kernel takes it. The source may be a band of the frame's
// rows: frame row r is read from source row clamp(clamp(r, 0, height - 1) - firstRow, 0, rowCount - 1).
struct WarpJob {
    const uint16_t* source;  // rowCount rows of width interleaved R, G, B samples
    int32_t width, height;   // the frame's size
    int32_t firstRow, rowCount;
    FrameTransform T;
    CropRect area;     // output pixels to compute, in the frame's grid
    uint16_t* out;     // pixel (outRect.x, outRect.y) of the grid
    CropRect outRect;  // the region out holds; its rows are outRect.width pixels apart
};

// The pixel left of (or above) a position, from its floor; origins beyond [-3, n + 2] select the same clamped
// taps as that end, so they are held there (which also keeps far positions within integer range).
[[gnu::always_inline]] inline int32_t holdOrigin(double floorOfPosition, int32_t n) {
    if (floorOfPosition < -3.0) return -3;
    if (floorOfPosition > n + 2.0) return n + 2;
    return static_cast<int32_t>(floorOfPosition);
}

// The source samples of frame row r (any row: clamped into the frame, then into the band).
[[gnu::always_inline]] inline const uint16_t* sourceRow(const WarpJob& job, int32_t r) {
    r = r < 0 ? 0 : (r > job.height - 1 ? job.height - 1 : r);
    r -= job.firstRow;
    r = r < 0 ? 0 : (r > job.rowCount - 1 ? job.rowCount - 1 : r);
    return job.source + size_t(r) * job.width * 3;
}

// Where output pixel (x, y) of the grid is stored.
[[gnu::always_inline]] inline uint16_t* outputAt(const WarpJob& job, int32_t x, int32_t y) {
    return job.out + (size_t(y - job.outRect.y) * job.outRect.width + size_t(x - job.outRect.x)) * 3;
}

struct WarpKernels {
    // Resamples the output pixels of job.area: each by the normalised 6 x 6 kernel at mapPoint(T, pixel), held
    // within its 2 x 2 neighbours.
    void (*warp)(const WarpJob& job);
};

extern const WarpKernels kWarpKernelsScalar;
extern const WarpKernels kWarpKernelsSse2;
extern const WarpKernels kWarpKernelsAvx2;
extern const WarpKernels kWarpKernelsAvx512;

// The table of the widest instruction set built into the engine at or below level (the level the process runs at
// unless a test compares the tables).
const WarpKernels& warpKernels(SimdLevel level = simdLevel());

// The scalar kernel for output pixels [x0, x1) of row y; the vector kernels hand it the pixels left over at the
// end of a tile row.
void warpPixelsScalar(const WarpJob& job, int32_t x0, int32_t y, int32_t x1);

}  // namespace tv::kernels
