// The focus-measure and depth-candidate row kernels written once with the compiler's vector types and compiled once per
// instruction set, beside their scalar twins. Everything here has internal linkage and the square root is the
// instruction set's own, so no symbol built for a wider instruction set is shared with code that runs without it.
#pragma once

#include <cstdint>
#include <cstring>

#include "fusion/focus_kernels.h"
#include "imageio/image.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace tv::kernels {

namespace {

// Computes, a row at a time, how sharp each pixel of a frame is and which frames of a stack it
// should come from. The energy kernel fills M and G, the score kernel turns M, G and Gb into one
// score, and the remaining kernels use a score row to keep the best samples, blend two candidates
// with the mean, or add up weighted sums. The Range functions hold the scalar arithmetic. The
// scalar Row functions run them over a whole row, while the Lanes functions take K elements at
// once and hand the columns they cannot fill to the same Range functions, so both forms must keep
// the same formulas and grouping.
inline int32_t clampFocusIndex(int32_t i, int32_t n) { return i < 0 ? 0 : (i > n - 1 ? n - 1 : i); }

// M adds up absolute second differences, twice the centre less two opposite neighbours, in four
// directions one step away and in two directions two steps away. G is a quarter of the length of
// the gradient (sx, sy), built from differences weighted 2-1-1.
void focusEnergyRange(const FocusRows& R, float* M, float* G, int32_t n, int32_t x0, int32_t x1) {
    for (int32_t x = x0; x < x1; ++x) {
        // Clamping repeats the edge column. At x = 0 both l1 and l2 are 0, so h1 becomes the plain
        // difference between columns 0 and 1.
        const int32_t l1 = clampFocusIndex(x - 1, n), r1 = clampFocusIndex(x + 1, n);
        const int32_t l2 = clampFocusIndex(x - 2, n), r2 = clampFocusIndex(x + 2, n);
        const float e = R.c[x] + R.c[x];
        const float h1 = __builtin_fabsf((e - R.c[l1]) - R.c[r1]);
        const float v1 = __builtin_fabsf((e - R.m1[x]) - R.p1[x]);
        const float da = __builtin_fabsf((e - R.m1[l1]) - R.p1[r1]);
        const float db = __builtin_fabsf((e - R.m1[r1]) - R.p1[l1]);
        const float h2 = __builtin_fabsf((e - R.c[l2]) - R.c[r2]);
        const float v2 = __builtin_fabsf((e - R.m2[x]) - R.p2[x]);
        // Float addition is not associative: regrouping this sum would change its last bits and
        // part it from focusEnergyRowLanes, which adds in the same order.
        M[x] = ((((h1 + v1) + 0.7071f * da) + 0.7071f * db) + 0.4f * h2) + 0.4f * v2;
        const float sx = ((2.0f * R.c[r1] + R.m1[r1]) + R.p1[r1]) - ((2.0f * R.c[l1] + R.m1[l1]) + R.p1[l1]);
        const float sy = ((2.0f * R.p1[x] + R.p1[l1]) + R.p1[r1]) - ((2.0f * R.m1[x] + R.m1[l1]) + R.m1[r1]);
        // If all rows rise alike by 0.01 a column, sx is 4 * 0.02 = 0.08, sy is 0 and G is 0.02.
        G[x] = __builtin_sqrtf(sx * sx + sy * sy) * 0.25f;
    }
}

// The score grows with M squared and with the ratio of M to G, and is damped where Gb is large.
// With M = 0.1, G = 0.092 and Gb = 0, q is 1, v is 1.5 * 0.01 = 0.015 and D is about 0.0018.
void focusScoreRange(const float* M, const float* G, const float* Gb, float* D, int32_t x0, int32_t x1) {
    for (int32_t x = x0; x < x1; ++x) {
        // The added 0.008 keeps the quotient finite where the gradient is 0, and small where M is
        // tiny too.
        const float q = M[x] / (G[x] + 0.008f);
        const float v = ((q + 0.5f) * (M[x] * M[x])) / ((Gb[x] * 6.0f) * Gb[x] + 1.0f);
        // D is close to v to the power 1.5; a v of 0 gives exactly 0, as the root is multiplied by
        // v.
        D[x] = __builtin_sqrtf(v + 1e-8f) * v;
    }
}

// j counts samples, three to a pixel, not pixels. The sums carry over from call to call, so the
// row must hold the earlier frames' totals on entry.
void candidateSumsRange(const CandidateRow& r, int32_t j0, int32_t j1) {
    for (int32_t j = j0; j < j1; ++j) r.sums[j] = static_cast<float>(r.samples[j]) * kSampleScale + r.sums[j];
}

// Pixel x takes the frame's place as the best (first) or the second candidate, as the scores decide.
inline void takeCandidate(const CandidateRow& r, float index, int32_t x, bool first) {
    const uint16_t* s = r.samples + 3 * size_t(x);
    uint16_t* b = r.best + 3 * size_t(x);
    uint16_t* t = r.second + 3 * size_t(x);
    if (first) {
        // The old best moves down to second place before it is overwritten; in the other order
        // both places would end up holding the new frame.
        r.secondScore[x] = r.bestScore[x];
        r.secondIndex[x] = r.bestIndex[x];
        t[0] = b[0], t[1] = b[1], t[2] = b[2];
        r.bestScore[x] = r.score[x];
        r.bestIndex[x] = index;
        b[0] = s[0], b[1] = s[1], b[2] = s[2];
    } else {
        // Only the second place changes here: its former holder is dropped and the best stays.
        r.secondScore[x] = r.score[x];
        r.secondIndex[x] = index;
        t[0] = s[0], t[1] = s[1], t[2] = s[2];
    }
}

void candidateRange(const CandidateRow& r, float index, int32_t x0, int32_t x1) {
    for (int32_t x = x0; x < x1; ++x) {
        if (r.score[x] > r.bestScore[x])
            takeCandidate(r, index, x, true);
        else if (r.score[x] > r.secondScore[x])
            takeCandidate(r, index, x, false);
    }
}

// A NaN fails the comparison and becomes 0.
inline float positivePart(float v) { return v > 0.0f ? v : 0.0f; }
// A NaN fails both comparisons and passes through; blendSample then turns the sample it reaches
// into 0.
inline float unitRange(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

// Each candidate's weight is its score divided by 1 + 0.75 d * d, d being the distance of its
// index from the depth. A best score of 0.2 at index 3 with depth 5 weighs 0.2 / 4 = 0.05; a
// second score of 0.1 at index 5 weighs 0.1, so the best gets a share of about one third.
void depthWeightsRange(const DepthWeightsRow& r, float threshold, int32_t x0, int32_t x1) {
    for (int32_t x = x0; x < x1; ++x) {
        const float a1 = positivePart(r.bestScore[x]), a2 = positivePart(r.secondScore[x]);
        const float d1 = __builtin_fabsf(r.bestIndex[x] - r.depth[x]);
        const float d2 = __builtin_fabsf(r.secondIndex[x] - r.depth[x]);
        // The 1e-7 lets distance alone decide when both scores are 0: with both distances 0 as
        // well, the share is about 0.498 rather than 0 / 0.
        const float w1 = (a1 + 1e-7f) / (d1 * 0.75f * d1 + 1.0f);
        const float w2 = (a2 + 1e-7f) / (d2 * 0.75f * d2 + 1.0f);
        r.share[x] = w1 / ((w2 + w1) + 1e-9f);
        // Confidence is 0.5 where the score equals the threshold and nears 1 far above it. The
        // floor of 0.15 keeps a little of the chosen candidates in the blend even where the score
        // is very low.
        const float c = a1 / (threshold + a1);
        r.confidence[x] = c < 0.15f ? 0.15f : (c > 1.0f ? 1.0f : c);
    }
}

// One blended sample, J and K already held to 0 .. 1; rounded to 16 bits as every fused output is.
inline uint16_t blendSample(uint16_t best, uint16_t second, float sum, float J, float K, float inverseCount) {
    // The two candidates are scaled here but sum is not, so sum must arrive already scaled, as
    // candidateSumsRange builds it.
    const float sel =
        (static_cast<float>(best) * kSampleScale) * J + (static_cast<float>(second) * kSampleScale) * (1.0f - J);
    // K moves the result from the mean over the frames (K = 0) to the candidates' blend (K = 1).
    const float v = sel * K + (sum * inverseCount) * (1.0f - K);
    // Written as a negated test so that NaN also lands here; converting NaN to an integer would be
    // undefined.
    if (!(v >= 0.0f)) return 0;
    if (v > 1.0f) return 65535;
    // Adding 0.5 before truncation rounds to nearest. At v = 1 this is 65535.5, which truncates to
    // 65535 and still fits.
    return static_cast<uint16_t>(v * 65535.0f + 0.5f);
}

// For the sums to become a mean, inverseCount has to be one over the number of frames added to
// them. J and K are read once per pixel and shared by its three samples.
void depthBlendRange(const DepthBlendRow& r, float inverseCount, int32_t x0, int32_t x1) {
    for (int32_t x = x0; x < x1; ++x) {
        const float J = unitRange(r.share[x]), K = unitRange(r.confidence[x]);
        for (size_t j = 3 * size_t(x); j < 3 * size_t(x) + 3; ++j)
            r.out[j] = blendSample(r.best[j], r.second[j], r.sums[j], J, K, inverseCount);
    }
}

// Each sample is weighted by its squared score, so dividing sums by weights later gives a weighted
// mean. Scores of 0.3 and 0.1 weigh about 0.09 and 0.01, nine parts to one. The 1e-7 keeps the
// total above 0 where every score is 0, which leaves a plain mean.
void weightedRange(const uint16_t* samples, const float* score, float* sums, float* weights, int32_t x0, int32_t x1) {
    for (int32_t x = x0; x < x1; ++x) {
        const float w = positivePart(score[x]) * positivePart(score[x]) + 1e-7f;
        for (int32_t c = 0; c < 3; ++c) {
            const size_t j = 3 * size_t(x) + c;
            sums[j] = static_cast<float>(samples[j]) * kSampleScale * w + sums[j];
        }
        weights[x] = w + weights[x];
    }
}

// The scalar table is what names these Row twins. A file that includes this header for the vector
// kernels leaves them unused, and with internal linkage that would draw warnings without the
// attribute.
[[maybe_unused]] void weightedRowScalar(const uint16_t* samples, const float* score, float* sums, float* weights,
                                        int32_t n) {
    weightedRange(samples, score, sums, weights, 0, n);
}

[[maybe_unused]] void depthWeightsRowScalar(const DepthWeightsRow& row, float threshold, int32_t n) {
    depthWeightsRange(row, threshold, 0, n);
}

[[maybe_unused]] void depthBlendRowScalar(const DepthBlendRow& row, float inverseCount, int32_t n) {
    depthBlendRange(row, inverseCount, 0, n);
}

// A tie keeps the earlier frame and a NaN score never wins. The starting bestScore matters: if it
// is 0 and every score is 0, best is never written and keeps what it held on entry.
void sharpestRange(const uint16_t* samples, const float* score, float* bestScore, uint16_t* best, int32_t x0,
                   int32_t x1) {
    for (int32_t x = x0; x < x1; ++x)
        if (score[x] > bestScore[x]) {
            bestScore[x] = score[x];
            const size_t p = 3 * size_t(x);
            best[p] = samples[p], best[p + 1] = samples[p + 1], best[p + 2] = samples[p + 2];
        }
}

[[maybe_unused]] void sharpestRowScalar(const uint16_t* samples, const float* score, float* bestScore, uint16_t* best,
                                        int32_t n) {
    sharpestRange(samples, score, bestScore, best, 0, n);
}

[[maybe_unused]] void candidateRowScalar(const CandidateRow& row, float index, int32_t n) {
    // Sums run over 3 * n samples, the candidates below over n pixels.
    candidateSumsRange(row, 0, 3 * n);
    candidateRange(row, index, 0, n);
}

[[maybe_unused]] void focusEnergyRowScalar(const FocusRows& rows, float* M, float* G, int32_t n) {
    focusEnergyRange(rows, M, G, n, 0, n);
}

[[maybe_unused]] void focusScoreRowScalar(const float* M, const float* G, const float* Gb, float* D, int32_t n) {
    focusScoreRange(M, G, Gb, D, 0, n);
}

template <int K>
struct FocusLanes {
    typedef float F __attribute__((vector_size(4 * K)));
    typedef int32_t I __attribute__((vector_size(4 * K)));
};

// Copying through memcpy allows any float address; dereferencing a vector pointer would assume the
// alignment of the whole vector. K floats must be readable from p.
template <int K>
[[gnu::always_inline]] inline typename FocusLanes<K>::F focusLoad(const float* p) {
    typename FocusLanes<K>::F v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <int K>
[[gnu::always_inline]] inline typename FocusLanes<K>::F absLanes(typename FocusLanes<K>::F v) {
    using F = typename FocusLanes<K>::F;
    using I = typename FocusLanes<K>::I;
    // Clearing the sign bit gives the same result as fabsf, negative zero included.
    return (F)((I)v & 0x7fffffff);
}

// The correctly rounded square root of every lane, with the instruction set's own instruction.
template <int K>
[[gnu::always_inline]] inline typename FocusLanes<K>::F sqrtLanes(typename FocusLanes<K>::F v) {
#if defined(__AVX512F__)
    // Each intrinsic is compiled only where its instruction set is enabled; a K wider than that
    // falls through to the loop over lanes at the end.
    if constexpr (K == 16) return (typename FocusLanes<K>::F)_mm512_sqrt_ps((__m512)v);
#endif
#if defined(__AVX__)
    if constexpr (K == 8) return (typename FocusLanes<K>::F)_mm256_sqrt_ps((__m256)v);
#endif
#if defined(__SSE2__)
    if constexpr (K == 4) return (typename FocusLanes<K>::F)_mm_sqrt_ps((__m128)v);
#endif
    for (int i = 0; i < K; ++i) v[i] = __builtin_sqrtf(v[i]);
    return v;
}

// The vector loop loads neighbours up to two columns away without clamping, so the first two and
// last two columns must go through focusEnergyRange, which clamps.
template <int K>
void focusEnergyRowLanes(const FocusRows& R, float* M, float* G, int32_t n) {
    using F = typename FocusLanes<K>::F;
    auto ld = [](const float* p) { return focusLoad<K>(p); };
    int32_t x = n < 2 ? n : 2;
    focusEnergyRange(R, M, G, n, 0, x);
    // The furthest load ends at column x + K + 1, which this bound keeps at n - 1 or below. With n
    // = 20 and K = 8 the vectors start at 2 and 10, and columns 18 and 19 are left to the scalar
    // code.
    for (; x + K <= n - 2; x += K) {
        const F c = ld(R.c + x);
        const F e = c + c;
        // Loading from one column earlier or later puts each lane's left or right neighbour in
        // that same lane.
        const F h1 = absLanes<K>((e - ld(R.c + x - 1)) - ld(R.c + x + 1));
        const F v1 = absLanes<K>((e - ld(R.m1 + x)) - ld(R.p1 + x));
        const F da = absLanes<K>((e - ld(R.m1 + x - 1)) - ld(R.p1 + x + 1));
        const F db = absLanes<K>((e - ld(R.m1 + x + 1)) - ld(R.p1 + x - 1));
        const F h2 = absLanes<K>((e - ld(R.c + x - 2)) - ld(R.c + x + 2));
        const F v2 = absLanes<K>((e - ld(R.m2 + x)) - ld(R.p2 + x));
        const F m = ((((h1 + v1) + 0.7071f * da) + 0.7071f * db) + 0.4f * h2) + 0.4f * v2;
        std::memcpy(M + x, &m, sizeof m);
        const F right = (2.0f * ld(R.c + x + 1) + ld(R.m1 + x + 1)) + ld(R.p1 + x + 1);
        const F left = (2.0f * ld(R.c + x - 1) + ld(R.m1 + x - 1)) + ld(R.p1 + x - 1);
        const F sx = right - left;
        const F down = (2.0f * ld(R.p1 + x) + ld(R.p1 + x - 1)) + ld(R.p1 + x + 1);
        const F up = (2.0f * ld(R.m1 + x) + ld(R.m1 + x - 1)) + ld(R.m1 + x + 1);
        const F sy = down - up;
        const F g = sqrtLanes<K>(sx * sx + sy * sy) * 0.25f;
        std::memcpy(G + x, &g, sizeof g);
    }
    // Finishes the row, and does all of it past column 1 when n is below K + 4 and no vector fits.
    focusEnergyRange(R, M, G, n, x, n);
}

// No neighbours are read, so vectors start at column 0 and only a tail shorter than K is scalar:
// with n = 10 and K = 4, columns 8 and 9.
template <int K>
void focusScoreRowLanes(const float* M, const float* G, const float* Gb, float* D, int32_t n) {
    using F = typename FocusLanes<K>::F;
    int32_t x = 0;
    for (; x + K <= n; x += K) {
        const F m = focusLoad<K>(M + x), gb = focusLoad<K>(Gb + x);
        const F q = m / (focusLoad<K>(G + x) + 0.008f);
        const F v = ((q + 0.5f) * (m * m)) / ((gb * 6.0f) * gb + 1.0f);
        const F d = sqrtLanes<K>(v + 1e-8f) * v;
        std::memcpy(D + x, &d, sizeof d);
    }
    focusScoreRange(M, G, Gb, D, x, n);
}

// One bit a lane, lane 0 lowest, set where the lane is all ones.
template <int K>
[[gnu::always_inline]] inline uint32_t laneBits(typename FocusLanes<K>::I m) {
#if defined(__AVX512F__)
    if constexpr (K == 16) return _mm512_test_epi32_mask((__m512i)m, (__m512i)m);
#endif
#if defined(__AVX__)
    // movemask reads only the sign bit of each lane, so the argument must be a comparison mask,
    // all ones or all zeros in each lane.
    if constexpr (K == 8) return uint32_t(_mm256_movemask_ps((__m256)m));
#endif
#if defined(__SSE2__)
    if constexpr (K == 4) return uint32_t(_mm_movemask_ps((__m128)m));
#endif
    uint32_t bits = 0;
    for (int i = 0; i < K; ++i) bits |= uint32_t(m[i] != 0) << i;
    return bits;
}

// The sums a vector of samples at a time; then the scores, a vector of pixels at a time: a vector where the
// frame takes no place is left as it is, else its scores and indices are selected lane by lane and its samples
// copied pixel by pixel where they change. Comparisons and selections only, so every lane gives the bits of
// the scalar twin.
template <int K>
void candidateRowLanes(const CandidateRow& r, float index, int32_t n) {
    using F = typename FocusLanes<K>::F;
    using I = typename FocusLanes<K>::I;
    // K samples of 16 bits fill half the bytes of an F, which gives the conversion to float equal
    // lane counts.
    typedef uint16_t U __attribute__((vector_size(2 * K)));
    const int32_t m = 3 * n;
    int32_t j = 0;
    // Steps of K samples may split a pixel between two vectors; that does no harm, as each sample
    // has its own sum.
    for (; j + K <= m; j += K) {
        U u;
        std::memcpy(&u, r.samples + j, sizeof u);
        const F v = __builtin_convertvector(u, F) * kSampleScale + focusLoad<K>(r.sums + j);
        std::memcpy(r.sums + j, &v, sizeof v);
    }
    candidateSumsRange(r, j, m);
    // Picks a where the mask is all ones and b where it is 0, copying bits without arithmetic.
    auto select = [](I mask, F a, F b) { return (F)(((I)a & mask) | ((I)b & ~mask)); };
    const F f = F{} + index;
    int32_t x = 0;
    for (; x + K <= n; x += K) {
        const F score = focusLoad<K>(r.score + x), best = focusLoad<K>(r.bestScore + x);
        const F second = focusLoad<K>(r.secondScore + x);
        const I first = score > best;
        // Excluding the lanes in first reproduces the else-if of candidateRange: a score that
        // beats the best usually beats the second too, but must not be counted twice.
        const I next = ~first & (score > second);
        uint32_t changed = laneBits<K>(first | next);
        if (changed == 0) continue;
        const F bestIndex = focusLoad<K>(r.bestIndex + x), secondIndex = focusLoad<K>(r.secondIndex + x);
        // All four results are formed from the values loaded before any store, so second place
        // receives the old best score and index, not the new ones.
        const F scores[4] = {select(first, best, select(next, score, second)), select(first, score, best),
                             select(first, bestIndex, select(next, f, secondIndex)), select(first, f, bestIndex)};
        std::memcpy(r.secondScore + x, &scores[0], sizeof(F));
        std::memcpy(r.bestScore + x, &scores[1], sizeof(F));
        std::memcpy(r.secondIndex + x, &scores[2], sizeof(F));
        std::memcpy(r.bestIndex + x, &scores[3], sizeof(F));
        const uint32_t firsts = laneBits<K>(first);
        // Each pass clears the lowest set bit: 0110 becomes 0100 and then 0, visiting lanes 1 and
        // 2.
        for (; changed != 0; changed &= changed - 1) {
            const int lane = __builtin_ctz(changed);
            const size_t p = 3 * size_t(x + lane);
            const uint16_t* s = r.samples + p;
            uint16_t* b = r.best + p;
            uint16_t* t = r.second + p;
            const uint16_t* down = (firsts >> lane & 1) ? b : s;  // what the second place takes
            // Where the frame came first, down points into best, so this copy has to precede the
            // overwriting of b.
            t[0] = down[0], t[1] = down[1], t[2] = down[2];
            if (firsts >> lane & 1) b[0] = s[0], b[1] = s[1], b[2] = s[2];
        }
    }
    candidateRange(r, index, x, n);
}

// A vector of pixels where no score beats the best is left as it is; else the best scores are selected lane by
// lane and the samples copied pixel by pixel where they change.
template <int K>
void sharpestRowLanes(const uint16_t* samples, const float* score, float* bestScore, uint16_t* best, int32_t n) {
    using F = typename FocusLanes<K>::F;
    using I = typename FocusLanes<K>::I;
    int32_t x = 0;
    for (; x + K <= n; x += K) {
        const F s = focusLoad<K>(score + x), b = focusLoad<K>(bestScore + x);
        const I better = s > b;
        uint32_t changed = laneBits<K>(better);
        if (changed == 0) continue;
        // Lanes that did not win get their old score written back unchanged.
        const F kept = (F)(((I)s & better) | ((I)b & ~better));
        std::memcpy(bestScore + x, &kept, sizeof kept);
        for (; changed != 0; changed &= changed - 1) {
            const size_t p = 3 * size_t(x + __builtin_ctz(changed));
            best[p] = samples[p], best[p + 1] = samples[p + 1], best[p + 2] = samples[p + 2];
        }
    }
    sharpestRange(samples, score, bestScore, best, x, n);
}

template <int K>
void depthWeightsRowLanes(const DepthWeightsRow& r, float threshold, int32_t n) {
    using F = typename FocusLanes<K>::F;
    const F zero = {}, low = zero + 0.15f, one = zero + 1.0f;
    int32_t x = 0;
    for (; x + K <= n; x += K) {
        const F b = focusLoad<K>(r.bestScore + x), s = focusLoad<K>(r.secondScore + x);
        // The vector conditional chooses lane by lane, and a NaN score gives 0 as in positivePart.
        const F a1 = b > zero ? b : zero, a2 = s > zero ? s : zero;
        const F depth = focusLoad<K>(r.depth + x);
        const F d1 = absLanes<K>(focusLoad<K>(r.bestIndex + x) - depth);
        const F d2 = absLanes<K>(focusLoad<K>(r.secondIndex + x) - depth);
        const F w1 = (a1 + 1e-7f) / (d1 * 0.75f * d1 + 1.0f);
        const F w2 = (a2 + 1e-7f) / (d2 * 0.75f * d2 + 1.0f);
        const F share = w1 / ((w2 + w1) + 1e-9f);
        const F c = a1 / (threshold + a1);
        const F confidence = c < low ? low : (c > one ? one : c);
        std::memcpy(r.share + x, &share, sizeof share);
        std::memcpy(r.confidence + x, &confidence, sizeof confidence);
    }
    depthWeightsRange(r, threshold, x, n);
}

// The blend a vector of samples at a time: J and K of a run of pixels are first spread to their three samples.
template <int K>
void depthBlendRowLanes(const DepthBlendRow& r, float inverseCount, int32_t n) {
    using F = typename FocusLanes<K>::F;
    using I = typename FocusLanes<K>::I;
    typedef uint16_t U __attribute__((vector_size(2 * K)));
    // A run of 128 pixels needs 384 floats in each buffer, a multiple of 4, 8 and 16, so only a
    // shorter last run can leave samples for the scalar loop.
    constexpr int32_t kRun = 128;
    alignas(64) float spreadJ[3 * kRun], spreadK[3 * kRun];
    const F zero = {}, one = zero + 1.0f;
    for (int32_t x0 = 0; x0 < n; x0 += kRun) {
        const int32_t count = n - x0 < kRun ? n - x0 : kRun;
        for (int32_t x = 0; x < count; ++x) {
            const float J = unitRange(r.share[x0 + x]), Kx = unitRange(r.confidence[x0 + x]);
            spreadJ[3 * x] = spreadJ[3 * x + 1] = spreadJ[3 * x + 2] = J;
            spreadK[3 * x] = spreadK[3 * x + 1] = spreadK[3 * x + 2] = Kx;
        }
        const size_t first = 3 * size_t(x0);
        const int32_t m = 3 * count;
        int32_t i = 0;
        for (; i + K <= m; i += K) {
            U b, s;
            std::memcpy(&b, r.best + first + i, sizeof b);
            std::memcpy(&s, r.second + first + i, sizeof s);
            const F J = focusLoad<K>(spreadJ + i), Kv = focusLoad<K>(spreadK + i);
            const F sel = (__builtin_convertvector(b, F) * kSampleScale) * J +
                          (__builtin_convertvector(s, F) * kSampleScale) * (1.0f - J);
            const F v = sel * Kv + (focusLoad<K>(r.sums + first + i) * inverseCount) * (1.0f - Kv);
            const F held = v >= zero ? (v > one ? one : v) : zero;  // NaN to 0, as the scalar twin
            // The values pass through 32-bit integers, then narrow to 16 bits. Narrowing keeps
            // only the low bits, so it relies on held being at most 1.
            const U out = __builtin_convertvector(__builtin_convertvector(held * 65535.0f + 0.5f, I), U);
            std::memcpy(r.out + first + i, &out, sizeof out);
        }
        // The spread values were already held to 0 .. 1, as blendSample requires.
        for (; i < m; ++i)
            r.out[first + i] = blendSample(r.best[first + i], r.second[first + i], r.sums[first + i], spreadJ[i],
                                           spreadK[i], inverseCount);
    }
}

// Lane l of the p-th vector of the 3K samples of K pixels: the weight of pixel (p * K + l) / 3.
template <int K>
[[gnu::always_inline]] inline typename FocusLanes<K>::F weightOfSamples(typename FocusLanes<K>::F w, int p) {
    typename FocusLanes<K>::I index;
    // For K = 4 the pixel indices are 0 0 0 1, then 1 1 2 2, then 2 3 3 3.
    for (int l = 0; l < K; ++l) index[l] = (p * K + l) / 3;
#if defined(__clang__)
    typename FocusLanes<K>::F spread;
    for (int l = 0; l < K; ++l) spread[l] = w[index[l]];
    return spread;
#else
    // __builtin_shuffle belongs to GCC and Clang lacks it, hence the lane-by-lane copy above.
    return __builtin_shuffle(w, index);
#endif
}

template <int K>
void weightedRowLanes(const uint16_t* samples, const float* score, float* sums, float* weights, int32_t n) {
    using F = typename FocusLanes<K>::F;
    using I = typename FocusLanes<K>::I;
    typedef uint16_t U __attribute__((vector_size(2 * K)));
    int32_t x = 0;
    for (; x + K <= n; x += K) {
        const F s = focusLoad<K>(score + x);
        const F a = (F)((I)s & (s > 0.0f));  // 0 where the score is not above 0, NaN included
        const F w = a * a + 1e-7f;
        const F total = w + focusLoad<K>(weights + x);
        std::memcpy(weights + x, &total, sizeof total);
#pragma GCC unroll 3
        for (int p = 0; p < 3; ++p) {
            // K pixels hold 3K samples, exactly three vectors, so p = 0, 1, 2 covers them without
            // gap or overlap.
            const size_t j = 3 * size_t(x) + size_t(p) * K;
            U u;
            std::memcpy(&u, samples + j, sizeof u);
            const F v =
                __builtin_convertvector(u, F) * kSampleScale * weightOfSamples<K>(w, p) + focusLoad<K>(sums + j);
            std::memcpy(sums + j, &v, sizeof v);
        }
    }
    weightedRange(samples, score, sums, weights, x, n);
}

// The table of an instruction set whose registers hold K floats.
template <int K>
constexpr FocusKernels focusKernelsLanes() {
    // Taking these addresses instantiates every kernel for K in the including file, as
    // focus_sse2.cpp does with K = 4.
    return {.energyRow = focusEnergyRowLanes<K>,
            .scoreRow = focusScoreRowLanes<K>,
            .candidateRow = candidateRowLanes<K>,
            .sharpestRow = sharpestRowLanes<K>,
            .depthWeightsRow = depthWeightsRowLanes<K>,
            .depthBlendRow = depthBlendRowLanes<K>,
            .weightedRow = weightedRowLanes<K>};
}

}  // namespace

}  // namespace tv::kernels
