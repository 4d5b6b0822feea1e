// Every kernel table built into the engine, at every instruction-set level this processor runs, against the
// scalar twin, bit for bit, for every width from 1 to 67.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "align/motion_kernels.h"
#include "align/warp_kernels.h"
#include "base/process_settings.h"
#include "filters/filter_kernels.h"
#include "fusion/focus_kernels.h"
#include "fusion/median_kernels.h"
#include "imageio/luminance_kernels.h"
#include "test_support.h"

using namespace tv;

namespace {

// Rows of width n: random values spread over 2^-40 .. 2^40, so that double sums of them round, with zeros,
// negative zeros and negatives mixed in.
std::vector<float> rowsOf(int32_t n, int32_t rows, uint32_t seed) {
    // The same arguments have to give the same rows: a case builds its inputs anew for the scalar
    // run and for each vector level, and only the outputs are compared.
    const FloatBuffer random = tvtest::randomGray(n, rows, seed).data;
    std::vector<float> v(random.begin(), random.end());
    std::mt19937 rng(seed);
    for (size_t i = 0; i < v.size(); ++i) {
        // rng() % 81 lies in 0 .. 80, so the exponent lies in -40 .. 40. ldexp only shifts the
        // exponent, which keeps the random mantissa bits that make later sums round.
        v[i] = std::ldexp(v[i], int(rng() % 81) - 40);
        // Index 3 becomes 0, index 10 becomes -0 and index 17 a negated value, then the pattern
        // repeats every 21 elements. A single row shorter than 4 therefore has none of these
        // special values.
        if (i % 7 == 3) v[i] = (i % 3 == 0) ? 0.0f : (i % 3 == 1 ? -0.0f : -v[i]);
    }
    return v;
}

// Compares bytes rather than values: 0 and -0 count as different, and a NaN equals a NaN with the
// same bits, where == would say the opposite in both cases. A difference in length also fails.
bool sameFloats(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// One kernel of one table: the output it writes for width n, as bytes to compare.
using Run = std::function<std::vector<float>(SimdLevel level, int32_t n)>;

// A case must return whatever the kernel writes that matters, since a result left out of the
// vector is not checked. The name appears only in failure messages.
struct KernelCase {
    const char* name;
    Run run;
};

// The lambdas capture nothing and seed their inputs from n, so runs do not depend on each other or
// on their order. Results of several calls are strung together in one vector, and 16-bit samples
// are stored as floats, which hold integers up to 65535 exactly. A new kernel needs only one more
// entry here.
std::vector<KernelCase> kernelCases() {
    std::vector<KernelCase> cases;
    cases.push_back({"blur5Row", [](SimdLevel level, int32_t n) {
                         const std::vector<float> in = rowsOf(n, 1, n);
                         std::vector<float> out(n);
                         kernels::filterKernels(level).blur5Row(in.data(), out.data(), n);
                         return out;
                     }});
    cases.push_back({"blur5RowEven", [](SimdLevel level, int32_t n) {
                         const std::vector<float> in = rowsOf(n, 1, n);
                         // One output for every second input, rounded up: 5 inputs give 3 outputs,
                         // 4 give 2, and 1 gives 1.
                         std::vector<float> out((n + 1) / 2);
                         kernels::filterKernels(level).blur5RowEven(in.data(), out.data(), n);
                         return out;
                     }});
    cases.push_back({"blur5Columns", [](SimdLevel level, int32_t n) {
                         const std::vector<float> in = rowsOf(n, 5, n);
                         std::vector<float> out(n);
                         const float* r = in.data();
                         kernels::filterKernels(level).blur5Columns(r, r + n, r + 2 * n, r + 3 * n, r + 4 * n,
                                                                    out.data(), n);
                         return out;
                     }});
    cases.push_back({"boxRows", [](SimdLevel level, int32_t n) {
                         // Up to 37 rows cover every group size and the rows left over; radii from 0 to the width.
                         std::vector<float> all;
                         for (int32_t radius : {0, 1, 2, 7, n / 2, n - 1}) {
                             // Keeps the radius below the width. At width 1 the six radii all
                             // become 0; at width 5 they become 0, 1, 2, 4, 2 and 4.
                             const int32_t rx = std::min(radius, n - 1);
                             // Always in 1 .. 37 and varying with both width and radius: n = 10
                             // with rx = 2 gives 13 rows, n = 37 with rx = 0 gives 1.
                             const int32_t rows = 1 + (n + rx) % 37;
                             const std::vector<float> in = rowsOf(n, rows, n + rx);
                             std::vector<float> out(in.size());
                             kernels::filterKernels(level).boxRows(in.data(), out.data(), n, rows, rx);
                             all.insert(all.end(), out.begin(), out.end());
                         }
                         return all;
                     }});
    cases.push_back({"boxColumns", [](SimdLevel level, int32_t n) {
                         const std::vector<float> in = rowsOf(n, 2, n);
                         std::vector<double> sums(n);
                         // The product with 3.1 generally has more bits than a float can hold, so
                         // an update of the sums done in single precision would show up in the
                         // result.
                         for (int32_t j = 0; j < n; ++j) sums[j] = double(in[j]) * 3.1;
                         // Outputs stored through the caches and around them, from an aligned and a misaligned
                         // start.
                         std::vector<float> out(6 * n + 1);
                         const auto& k = kernels::filterKernels(level);
                         for (bool streamed : {false, true}) {
                             float* o = out.data() + (streamed ? 3 * n + 1 : 0);
                             // The four calls cover both input rows, either one missing, and no
                             // output at all. They share sums, so each call continues from the
                             // values the previous one left and their order is part of the test.
                             // The second round, with streamed set, goes on from the sums of the
                             // first.
                             k.boxColumns(o, 1.0 / 7, in.data(), in.data() + n, sums.data(), n, streamed);
                             k.boxColumns(o + n, 1.0 / 3, nullptr, in.data(), sums.data(), n, streamed);
                             k.boxColumns(o + 2 * n, 0.25, in.data() + n, nullptr, sums.data(), n, streamed);
                             k.boxColumns(nullptr, 0.0, nullptr, in.data(), sums.data(), n, streamed);
                         }
                         // Splits a double into its nearest float and what that float misses, so
                         // that small differences survive the conversion. For 1 + 2^-30 the first
                         // part is 1 and the second 2^-30; the first part alone would hide the
                         // tail.
                         for (double s : sums) out.push_back(float(s)), out.push_back(float(s - double(float(s))));
                         return out;
                     }});
    cases.push_back({"expandRow", [](SimdLevel level, int32_t n) {
                         // Sources half the width (either rounding) and narrower, whose last taps clamp.
                         std::vector<float> all;
                         // For n = 10 the source widths are 5, 6 and 3. For n = 1 they are all 1,
                         // where max keeps n / 3 from giving an empty source.
                         for (int32_t ns : {(n + 1) / 2, n / 2 + 1, std::max(1, n / 3)}) {
                             const std::vector<float> in = rowsOf(ns, 2, n + ns);
                             for (float fy : {0.0f, 0.5f, 0.75f}) {
                                 std::vector<float> out(n);
                                 kernels::filterKernels(level).expandRow(in.data(), in.data() + ns, fy, out.data(), n,
                                                                         ns);
                                 all.insert(all.end(), out.begin(), out.end());
                             }
                         }
                         return all;
                     }});
    cases.push_back({"focus energyRow", [](SimdLevel level, int32_t n) {
                         const std::vector<float> in = rowsOf(n, 5, n);
                         const float* r = in.data();
                         // The kernel writes two rows; they lie one behind the other here, so a
                         // single comparison covers both.
                         std::vector<float> out(2 * n);
                         kernels::focusKernels(level).energyRow({r, r + n, r + 2 * n, r + 3 * n, r + 4 * n}, out.data(),
                                                                out.data() + n, n);
                         return out;
                     }});
    cases.push_back({"focus scoreRow", [](SimdLevel level, int32_t n) {
                         std::vector<float> in = rowsOf(n, 3, n);
                         // The comparison with 0 leaves a -0 as it is, so negative zeros still
                         // reach the kernel.
                         for (float& v : in) v = v < 0 ? -v : v;  // magnitudes, as the energy pass gives them
                         std::vector<float> out(n);
                         const auto& k = kernels::focusKernels(level);
                         k.scoreRow(in.data(), in.data() + n, in.data() + 2 * n, out.data(), n);
                         // This call overwrites the first row of in, so it has to come after the
                         // one that writes to out. Both results are returned, which also checks
                         // the in-place form against the scalar one.
                         k.scoreRow(in.data(), in.data() + n, in.data() + 2 * n, in.data(), n);  // in place of M
                         out.insert(out.end(), in.begin(), in.begin() + n);
                         return out;
                     }});
    cases.push_back({"depth candidateRow", [](SimdLevel level, int32_t n) {
                         // Scores of a few values, so that ties (which change nothing) are common, against a state
                         // that starts empty (-1); three frames, and the whole state after each.
                         std::mt19937 rng(n);
                         // Samples and their sums have three values per pixel, scores and indices
                         // one. The state is created once, before the frames, so that later frames
                         // meet what earlier ones left.
                         std::vector<float> sums(3 * n), best(n, -1.0f), second(n, -1.0f), bestAt(n), secondAt(n);
                         std::vector<uint16_t> bestSamples(3 * n), secondSamples(3 * n), samples(3 * n);
                         std::vector<float> all, score(n);
                         for (int frame = 0; frame < 3; ++frame) {
                             for (auto& v : samples) v = uint16_t(rng());
                             // Only 0, 0.25, 0.5 and 0.75 occur. They are exact in binary, so
                             // equal scores are truly equal and not just close.
                             for (auto& v : score) v = float(rng() % 4) * 0.25f;
                             kernels::focusKernels(level).candidateRow(
                                 {samples.data(), score.data(), sums.data(), best.data(), second.data(), bestAt.data(),
                                  secondAt.data(), bestSamples.data(), secondSamples.data()},
                                 float(frame), n);
                             // Saving the state after each frame catches a wrong value that a
                             // later frame would overwrite. One frame adds 7n floats here and 6n
                             // samples below, 39n values over the three frames.
                             for (const auto* v : {&sums, &best, &second, &bestAt, &secondAt})
                                 all.insert(all.end(), v->begin(), v->end());
                             all.insert(all.end(), bestSamples.begin(), bestSamples.end());
                             all.insert(all.end(), secondSamples.begin(), secondSamples.end());
                         }
                         return all;
                     }});
    cases.push_back({"sharpestRow", [](SimdLevel level, int32_t n) {
                         // Ties change nothing; three frames against a state that starts empty (-1).
                         std::mt19937 rng(n);
                         std::vector<float> best(n, -1.0f), score(n), all;
                         std::vector<uint16_t> bestSamples(3 * n), samples(3 * n);
                         for (int frame = 0; frame < 3; ++frame) {
                             for (auto& v : samples) v = uint16_t(rng());
                             for (auto& v : score) v = float(rng() % 4) * 0.25f;
                             kernels::focusKernels(level).sharpestRow(samples.data(), score.data(), best.data(),
                                                                      bestSamples.data(), n);
                             // Both the best scores and their samples are kept per frame: a kernel
                             // could update one correctly and pick the wrong lanes for the other.
                             all.insert(all.end(), best.begin(), best.end());
                             all.insert(all.end(), bestSamples.begin(), bestSamples.end());
                         }
                         return all;
                     }});
    cases.push_back({"weightedRow", [](SimdLevel level, int32_t n) {
                         // Scores below, at and above 0, NaN among them; three frames into the same sums.
                         std::mt19937 rng(n);
                         std::vector<float> sums(3 * n), weights(n), all;
                         std::vector<uint16_t> samples(3 * n);
                         for (int frame = 0; frame < 3; ++frame) {
                             // The seed moves on with the frame, so the three frames bring
                             // different scores. The NaNs are put in afterwards at columns 5, 16,
                             // 27 and so on, which means that widths below 6 run without any.
                             std::vector<float> score = rowsOf(n, 1, n + frame);
                             for (int32_t x = 0; x < n; ++x)
                                 if (x % 11 == 5) score[x] = std::nanf("");
                             for (auto& v : samples) v = uint16_t(rng());
                             kernels::focusKernels(level).weightedRow(samples.data(), score.data(), sums.data(),
                                                                      weights.data(), n);
                             // sums and weights are not cleared between frames, so an error in one
                             // frame also carries into the copies taken after the later ones.
                             all.insert(all.end(), sums.begin(), sums.end());
                             all.insert(all.end(), weights.begin(), weights.end());
                         }
                         return all;
                     }});
    cases.push_back({"depth weightsRow", [](SimdLevel level, int32_t n) {
                         // Scores below, at and above 0 (the empty state's -1 among them), indices near and far
                         // from the depth.
                         std::vector<float> in = rowsOf(n, 5, n);
                         for (int32_t x = 0; x < n; ++x) {
                             if (x % 5 == 1) in[x] = -1.0f;
                             // Rows 2 and 3 hold the indices and row 4 the depth they are measured
                             // against. Column 8, for example, has indices 1 and 2 and a depth of
                             // 8 * 0.37 = 2.96, while column 0 has 0 in all three.
                             in[2 * n + x] = float(x % 7), in[3 * n + x] = float(x % 3);
                             in[4 * n + x] = float(x % 9) * 0.37f;
                         }
                         std::vector<float> out(2 * n);
                         for (float threshold : {1e-7f, 0.25f}) {
                             // Taken again in each round because the insert below can move the
                             // buffer of in and leave old pointers dangling. The five input rows
                             // stay at the front, so the second threshold sees the same input as
                             // the first. The returned vector is the inputs followed by both
                             // results, 9n values.
                             const float* r = in.data();
                             kernels::focusKernels(level).depthWeightsRow(
                                 {r, r + n, r + 2 * n, r + 3 * n, r + 4 * n, out.data(), out.data() + n}, threshold, n);
                             in.insert(in.end(), out.begin(), out.end());
                         }
                         return in;
                     }});
    cases.push_back({"depth blendRow", [](SimdLevel level, int32_t n) {
                         // Shares and confidences beyond 0 .. 1 and a NaN, sums that push samples past both ends.
                         std::mt19937 rng(n);
                         std::vector<uint16_t> best(3 * n), second(3 * n), out(3 * n);
                         std::vector<float> sums(3 * n), share(n), confidence(n);
                         // The cast to a signed type comes before the subtraction; in unsigned
                         // arithmetic 0 - 200 would wrap to a huge number. The sums run from -2.00
                         // to 21.99.
                         for (int32_t j = 0; j < 3 * n; ++j)
                             best[j] = uint16_t(rng()), second[j] = uint16_t(rng()),
                             sums[j] = float(int32_t(rng() % 2400) - 200) * 0.01f;
                         for (int32_t x = 0; x < n; ++x) {
                             // From -0.30 to 1.29, so values on both sides of the range 0 .. 1
                             // turn up. The confidence below uses the same range, with NaN at
                             // columns 4, 15, 26 and so on.
                             share[x] = float(int32_t(rng() % 160) - 30) * 0.01f;
                             confidence[x] = x % 11 == 4 ? NAN : float(int32_t(rng() % 160) - 30) * 0.01f;
                         }
                         kernels::focusKernels(level).depthBlendRow(
                             {best.data(), second.data(), sums.data(), share.data(), confidence.data(), out.data()},
                             0.1f, n);
                         return std::vector<float>(out.begin(), out.end());
                     }});
    cases.push_back({"warp", [](SimdLevel level, int32_t n) {
                         const int32_t h = 7;
                         const Image16 src = tvtest::patternImage(n, h, 100 + n);
                         // Starting from a copy of the source gives out its size and known
                         // contents, so pixels that the kernel does not write still compare equal
                         // between levels.
                         Image16 out = src;
                         const FrameTransform T{{0.99, 0.02, -2.5, -0.015, 1.01, 1.75, 2e-4, -1e-4}};
                         const CropRect whole{0, 0, n, h};
                         // The job spans the 7 rows and uses the same full rectangle in both
                         // places, so no pixel is left out by cropping and widths down to 1 go
                         // through whole.
                         const kernels::WarpJob job{src.samples.data(), n,    h, 0, h, T, whole,
                                                    out.samples.data(), whole};
                         kernels::warpKernels(level).warp(job);
                         return std::vector<float>(out.samples.begin(), out.samples.end());
                     }});
    cases.push_back({"motion search", [](SimdLevel level, int32_t n) {
                         // Images of width n + 9: positions clamped at every edge by the larger shifts and the
                         // scales, values in 0 .. 1 (differences below and above the cap) and over many magnitudes
                         // with zeros and negatives (sums that round).
                         const int32_t w = n + 9, h = 11 + n % 5;
                         const GrayImage plainR = tvtest::randomGray(w, h, n), plainV = tvtest::randomGray(w, h, n + 1);
                         const std::vector<float> wildR = rowsOf(w, h, n + 2), wildV = rowsOf(w, h, n + 3);
                         // R and V only borrow the buffers declared above, which must outlive the
                         // loop over the configurations.
                         struct Config {
                             const float *R, *V;
                             float sigma;
                             int32_t dy;
                         };
                         const Config configs[] = {{plainR.data.data(), plainV.data.data(), 1.0f, 0},
                                                   {plainR.data.data(), plainV.data.data(), 0.984f, -6},
                                                   {wildR.data(), wildV.data(), 1.016f, 5}};
                         std::vector<float> all;
                         for (const Config& c : configs) {
                             // Not initialized, so the kernel has to write every one of the
                             // kSearchShifts sums; a sum it skipped would be read below with an
                             // undefined value.
                             double sums[kernels::kSearchShifts];
                             // The max matters for small images: w / 8 stays at or below 4 until w
                             // reaches 40, and h / 8 is always 1 here, so my is 4 throughout. At
                             // the largest width, w = 76 gives mx = 9.
                             kernels::motionKernels(level).searchRow({.first = c.R,
                                                                      .second = c.V,
                                                                      .width = w,
                                                                      .height = h,
                                                                      .mx = std::max(w / 8, 4),
                                                                      .my = std::max(h / 8, 4),
                                                                      .cx = (w - 1) / 2.0f,
                                                                      .cy = (h - 1) / 2.0f,
                                                                      .sigma = c.sigma,
                                                                      .dy = c.dy,
                                                                      .sums = sums});
                             // The sums are doubles and are split into a float and its remainder,
                             // as for boxColumns.
                             for (double sum : sums)
                                 all.insert(all.end(), {float(sum), float(sum - double(float(sum)))});
                         }
                         return all;
                     }});
    cases.push_back(
        {"motion terms", [](SimdLevel level, int32_t n) {
             // Points mapped partly outside (unused lanes); Huber and Tukey weights with rejected points;
             // with and without the scale; steps 1 and 2; and a mapping onto positions just below whole
             // pixels, where a neighbour one pixel on rounds up to the next origin.
             struct Config {
                 float s, theta, tx, ty, Y;
                 int32_t step;
                 bool huber, breathing;
             };
             // 4 - 2^-22 is the largest float below 4. One pixel on, 5 - 2^-22 lies midway between
             // two floats, because their spacing doubles from 4 upwards, and rounds to 5. Flooring
             // the neighbour's position on its own would then give a different origin from adding
             // 1 to the first.
             const float justBelow = -std::ldexp(1.0f, -22);
             const Config configs[] = {{1.01f, 0.03f, -3.0f, 0.4f, 2.5f, 1, true, true},
                                       {0.99f, -0.05f, 1.7f, -0.3f, -1.0f, 2, false, false},
                                       {1.0f, 0.0f, justBelow, justBelow, -1.5f, 1, false, true}};
             // 2n + 12 columns leave room for n points at step 2. The first image has 12 rows to
             // be mapped into; the other needs only the single row that the points come from.
             const int32_t w = 2 * n + 12, h = 12;
             const GrayImage V = tvtest::randomGray(w, h, n), R = tvtest::randomGray(w, 1, n + 1);
             std::vector<float> all;
             for (const Config& c : configs) {
                 std::vector<float> e(n), wt(n), J(4 * n);
                 std::vector<int32_t> used(n);
                 // Worked out once here and handed to the kernel, so differences between levels
                 // cannot come from the trigonometric functions. The scale goes into a and b only;
                 // cosT and sinT stay a pure rotation.
                 const float cosT = std::cos(c.theta), sinT = std::sin(c.theta);
                 const kernels::MotionTermsRow row{.second = V.data.data(),
                                                   .width = w,
                                                   .firstRow = R.data.data(),
                                                   .mx = 4,
                                                   .step = c.step,
                                                   .columns = n,
                                                   .Y = c.Y,
                                                   .a = c.s * cosT,
                                                   .b = c.s * sinT,
                                                   .cosT = cosT,
                                                   .sinT = sinT,
                                                   .cx = (w - 1) / 2.0f,
                                                   .cy = (h - 1) / 2.0f,
                                                   .tx = c.tx,
                                                   .ty = c.ty,
                                                   .xLimit = float(w - 3),
                                                   .yLimit = float(h - 3),
                                                   .huber = c.huber,
                                                   .c = 0.3f,
                                                   .breathing = c.breathing,
                                                   .out = {e.data(), wt.data(), J.data(), used.data()}};
                 kernels::motionKernels(level).termsRow(row);
                 for (int32_t i = 0; i < n; ++i) {
                     all.push_back(float(used[i]));
                     // For an unused point only the flag is compared, as a vector kernel may leave
                     // other values in that lane than the scalar one. If the flags differ, the
                     // lengths usually do too, and either is enough to fail.
                     if (used[i])
                         all.insert(all.end(), {e[i], wt[i], J[4 * i], J[4 * i + 1], J[4 * i + 2], J[4 * i + 3]});
                 }
             }
             return all;
         }});
    cases.push_back(
        {"motion sums", [](SimdLevel level, int32_t n) {
             // Values of both signs over many magnitudes, so that every chain of additions rounds; every
             // third point unused.
             const std::vector<float> J = rowsOf(4 * n, 1, n), e = rowsOf(n, 1, n + 1), wt = rowsOf(n, 1, n + 2);
             std::vector<int32_t> used(n);
             // For n = 5 the flags are 1, 0, 1, 1, 0. The unused points hold ordinary nonzero
             // values, so adding one by mistake changes the sums.
             for (int32_t i = 0; i < n; ++i) used[i] = i % 3 != 1;
             kernels::NormalSums sums;
             // The parameter struct takes plain pointers, shared with the kernel that fills these
             // arrays. Casting const away is valid only as long as sumTerms just reads them, since
             // the vectors are const objects.
             kernels::motionKernels(level).sumTerms({const_cast<float*>(e.data()), const_cast<float*>(wt.data()),
                                                     const_cast<float*>(J.data()), used.data()},
                                                    n, sums);
             std::vector<float> all{float(sums.accepted)};
             // Only the entries on and above the diagonal are compared, 10 of the 16 in A,
             // together with the 4 of g. With both halves of each double and the accepted count
             // that makes 29 floats, whatever the width.
             for (int32_t i = 0; i < 4; ++i) {
                 for (int32_t j = i; j < 4; ++j)
                     all.insert(all.end(), {float(sums.A[i * 4 + j]),
                                            float(sums.A[i * 4 + j] - double(float(sums.A[i * 4 + j])))});
                 all.insert(all.end(), {float(sums.g[i]), float(sums.g[i] - double(float(sums.g[i])))});
             }
             return all;
         }});
    cases.push_back({"luminance", [](SimdLevel level, int32_t n) {
                         // One row of n pixels with three samples each goes in, and one float per
                         // pixel comes out.
                         const Image16 rgb = tvtest::patternImage(n, 1, 300 + n);
                         std::vector<float> out(n);
                         kernels::luminanceKernels(level).row(rgb.samples.data(), out.data(), n);
                         return out;
                     }});
    cases.push_back({"median", [](SimdLevel level, int32_t n) {
                         std::mt19937 rng(n);
                         std::vector<float> all;
                         // The counts include one frame, odd and even numbers, and both sides of
                         // kMedianNetworkMax, so the last count at the limit and the first beyond
                         // it are both tried.
                         for (int32_t frames : {1, 2, 5, 16, kMedianNetworkMax, kMedianNetworkMax + 1, 100}) {
                             std::vector<std::vector<uint16_t>> data(frames, std::vector<uint16_t>(n));
                             std::vector<const uint16_t*> sources;
                             for (auto& d : data) {
                                 // About one sample in five is 65535, the largest value; a
                                 // comparison that took samples as signed would sort it below 0.
                                 // The others stay below 3000, which makes equal values among many
                                 // frames likely.
                                 for (auto& v : d) v = rng() % 5 == 0 ? 65535 : uint16_t(rng() % 3000);
                                 // Points into the inner vectors of data, which are not resized
                                 // afterwards, so the pointers hold for the call below.
                                 sources.push_back(d.data());
                             }
                             std::vector<uint16_t> out(n);
                             kernels::medianKernels(level).across(frames, sources.data(), n, out.data());
                             all.insert(all.end(), out.begin(), out.end());
                         }
                         return all;
                     }});
    return cases;
}

}  // namespace

// The widths reach past four full vectors of 16 floats: 67 = 4 * 16 + 3. That covers rows shorter
// than one vector, exact multiples and the remainders between them. A mismatch does not stop the
// loops, so one run lists the failing kernels, levels and widths together.
TEST(KernelTables, EveryTableEqualsTheScalarTwinForWidthsOneTo67) {
    // Indexed by the numeric value of SimdLevel, so the names must stay in the order of that enum.
    const char* levels[] = {"scalar", "sse2", "avx2", "avx512"};
    for (const KernelCase& c : kernelCases())
        for (int32_t n = 1; n <= 67; ++n) {
            const std::vector<float> scalar = c.run(SimdLevel::Scalar, n);
            // Stops at the level detected on this processor, because running a higher one would
            // hit illegal instructions. Where only the scalar level is available, the loop has no
            // rounds and nothing is compared.
            for (int level = int(SimdLevel::Sse2); level <= int(detectedSimdLevel()); ++level)
                EXPECT_TRUE(sameFloats(c.run(SimdLevel(level), n), scalar))
                    << c.name << " on the " << levels[level] << " table, width " << n;
        }
}
