// Working-image preparation and transform algebra. Geometry is in double precision; the 16-bit luma uses
// integer Rec. 709 weights scaled by 65536 (13933, 46871, 4732).
#include "align/transform.h"

#include <algorithm>
#include <cmath>

#include "base/parallel_rows.h"
#include "imageio/loader.h"

namespace tv {

// Turns a decoded RGB image into what alignment needs, a block-averaged luminance image and
// optionally a full-size 16-bit plane, and provides the algebra on the eight-number transforms.
// The two halves share no state: image rows are filled in parallel, while the transform functions
// return new values. Transforms act on coordinates centred on the image, so composing or chaining
// them is a plain matrix product, valid only when they all refer to the same frame size. Chaining
// relies on composition and inversion, and the near-identity test on the corner shift.
bool prepareAlignFrame(const std::string& path, AlignFrame& frame, bool withLuma, Problem& problem) {
    Image16 image;
    if (!loadImage(path, image, problem)) return false;
    buildAlignFrame(image, frame, withLuma);
    return true;
}

void buildAlignFrame(const Image16& image, AlignFrame& frame, bool withLuma) {
    const int32_t W = image.width, H = image.height;
    frame.fullWidth = W;
    frame.fullHeight = H;
    if (withLuma) {
        frame.luma.width = W, frame.luma.height = H;
        frame.luma.samples.resize(size_t(W) * H);  // every sample is written below
        ParallelRows(H, [&](int32_t y0, int32_t y1) {
            for (size_t i = size_t(y0) * W; i < size_t(y1) * W; ++i) {
                const uint32_t r = image.samples[3 * i], g = image.samples[3 * i + 1], b = image.samples[3 * i + 2];
                // The weights sum to exactly 65536, so white stays 65535. Its sum with the
                // rounding half is 4294934528, which still fits in 32 unsigned bits.
                frame.luma.samples[i] = static_cast<uint16_t>((13933u * r + 46871u * g + 4732u * b + 32768u) >> 16);
            }
        });
    } else {
        // A frame being reused must not keep the plane of its previous image.
        frame.luma = Luma16{};
    }
    // The factor is a power of two found with truncating division: 6000 x 4000 gives 4 and a 1500
    // x 1000 image. A width of 4097 gives 2, and its last column enters no block.
    int32_t g = 1;
    while (std::max(W / g, H / g) > 2048) g *= 2;
    frame.workScale = 1.0f / static_cast<float>(g);
    if (g == 1) {
        frame.work = GrayImage(W, H);
        toLuminance(image, frame.work, H);
        return;
    }
    // The minimum of 16 matters for very elongated images: 8192 x 20 has factor 4 and only 5 rows
    // of blocks, yet 16 output rows.
    const int32_t ww = std::max(W / g, 16), hw = std::max(H / g, 16);
    frame.work = GrayImage(ww, hw);
    const double k = static_cast<double>(kSampleScale);
    auto luminance = [](const uint16_t* p) { return p[2] * 0.0722 + (p[0] * 0.2126 + p[1] * 0.7152); };
    // Each output is the mean of its g x g block, summed row by row, left to right. Four neighbouring blocks
    // are summed side by side, each in that order: one running sum alone waits on every addition.
    constexpr int32_t kSide = 4;
    ParallelRows(hw, [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y) {
            const int32_t r0 = g * y;
            // Reached only when the minimum height adds rows past the image; they keep the values
            // the constructor gave them.
            if (r0 >= H) continue;
            const int32_t r1 = std::min(r0 + g, H);
            float* out = &frame.work.data[size_t(y) * ww];
            int32_t x = 0;
            // Four blocks are taken together only if all lie fully inside the width, so the
            // divisor can use g columns; the loop after this one handles the rest, including
            // blocks cut by the right edge.
            for (; x + kSide <= ww && g * (x + kSide) <= W; x += kSide) {
                double sum[kSide] = {};
                for (int32_t r = r0; r < r1; ++r) {
                    const uint16_t* row = &image.samples[(size_t(r) * W + size_t(g) * x) * 3];
                    for (int32_t c = 0; c < g; ++c)
#pragma GCC unroll 4
                        for (int32_t b = 0; b < kSide; ++b) sum[b] += luminance(row + (size_t(g) * b + c) * 3);
                }
                const double n = double(r1 - r0) * double(g);
                for (int32_t b = 0; b < kSide; ++b) out[x + b] = static_cast<float>((sum[b] / n) * k);
            }
            for (; x < ww; ++x) {
                const int32_t c0 = g * x;
                if (c0 >= W) continue;
                const int32_t c1 = std::min(c0 + g, W);
                double sum = 0;
                for (int32_t r = r0; r < r1; ++r)
                    for (int32_t c = c0; c < c1; ++c) sum += luminance(&image.samples[(size_t(r) * W + c) * 3]);
                const double n = double(r1 - r0) * double(c1 - c0);
                out[x] = static_cast<float>((sum / n) * k);
            }
        }
    });
}

FrameTransform identityTransform() { return FrameTransform{}; }

FrameTransform similarityTransform(float s, float theta, float tx, float ty) {
    const double sd = s, t = theta, c = std::cos(t), sn = std::sin(t);
    return FrameTransform{{sd * c, -sd * sn, double(tx), sd * sn, sd * c, double(ty), 0, 0}};
}

// With A.h[6] = 1e-5 and B.h[2] = 100 the ninth entry becomes 1.001, and dividing by it restores
// the implied 1.
FrameTransform composeTransforms(const FrameTransform& A, const FrameTransform& B) {
    const double a[9] = {A.h[0], A.h[1], A.h[2], A.h[3], A.h[4], A.h[5], A.h[6], A.h[7], 1};
    const double b[9] = {B.h[0], B.h[1], B.h[2], B.h[3], B.h[4], B.h[5], B.h[6], B.h[7], 1};
    double p[9];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) p[3 * r + c] = a[3 * r] * b[c] + a[3 * r + 1] * b[3 + c] + a[3 * r + 2] * b[6 + c];
    FrameTransform out;
    const double p8 = a[6] * b[2] + a[7] * b[5] + 1;
    const double inv = std::fabs(p8) > 1e-12 ? 1 / p8 : 1;  // x * 1 is x exactly: undivided when p8 vanishes
    for (int i = 0; i < 8; ++i) out.h[i] = p[i] * inv;
    return out;
}

FrameTransform invertTransform(const FrameTransform& T) {
    const double* h = T.h;
    const double D = h[0] * h[4] - h[1] * h[3];
    if (std::fabs(D) < 1e-12) return identityTransform();
    // These are the first eight entries of the adjugate. Its ninth is D, so dividing by D gives
    // the ninth entry 1 without the full determinant. A shift of 5 columns yields -5.
    const double r[8] = {h[4] - h[5] * h[7],        -(h[1] - h[2] * h[7]),       h[1] * h[5] - h[2] * h[4],
                         -(h[3] - h[5] * h[6]),     h[0] - h[2] * h[6],          -(h[0] * h[5] - h[2] * h[3]),
                         h[3] * h[7] - h[4] * h[6], -(h[0] * h[7] - h[1] * h[6])};
    const double inv = 1 / D;
    FrameTransform out;
    for (int i = 0; i < 8; ++i) out.h[i] = r[i] * inv;
    return out;
}

// Without perspective terms, no pixel moves farther than the worst corner.
double maxCornerShift(const FrameTransform& T, int32_t W, int32_t H) {
    double worst = 0;
    const double corners[4][2] = {{0, 0}, {double(W - 1), 0}, {0, double(H - 1)}, {double(W - 1), double(H - 1)}};
    for (const auto& c : corners) {
        const MappedPoint p = mapPoint(T, W, H, c[0], c[1]);
        worst = std::max(worst, std::hypot(p.x - c[0], p.y - c[1]));
    }
    return worst;
}

bool isNearIdentity(const FrameTransform& T, int32_t W, int32_t H) { return maxCornerShift(T, W, H) < 0.06; }

IntegerShift isIntegerShift(const FrameTransform& T) {
    const double* h = T.h;
    const double ix = std::round(h[2]), iy = std::round(h[5]);
    const bool shift = std::fabs(h[0] - 1) < 1e-6 && std::fabs(h[1]) < 1e-6 && std::fabs(h[3]) < 1e-6 &&
                       std::fabs(h[4] - 1) < 1e-6 && std::fabs(h[6]) < 1e-9 && std::fabs(h[7]) < 1e-9 &&
                       std::fabs(h[2] - ix) < 0.04 && std::fabs(h[5] - iy) < 0.04;
    return {shift, static_cast<int32_t>(ix), static_cast<int32_t>(iy)};
}

// r must be a valid index unless the list is empty. Entry 0 of pairwise is never read. With four
// frames and r = 2, frame 3 is composed forwards, then frames 1 and 0 through inverses, each from
// its neighbour nearer the reference. A singular link inverts to the identity, so the earlier
// frame takes over its neighbour's transform.
std::vector<FrameTransform> chainToReference(const std::vector<FrameTransform>& pairwise, int32_t r) {
    const int32_t n = static_cast<int32_t>(pairwise.size());
    std::vector<FrameTransform> T(n);
    if (n == 0) return T;
    T[r] = identityTransform();
    for (int32_t k = r + 1; k < n; ++k) T[k] = composeTransforms(pairwise[k], T[k - 1]);
    for (int32_t k = r; k >= 1; --k) T[k - 1] = composeTransforms(invertTransform(pairwise[k]), T[k]);
    return T;
}

}  // namespace tv
