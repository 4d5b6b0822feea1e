// Image buffers and the shared conversions. Luminance: (R*k)*0.2126 + (G*k)*0.7152 formed first, then
// (B*k)*0.0722 + that sum, every step rounded to single precision.
#include "imageio/image.h"

#include <algorithm>
#include <cstring>

#include "base/parallel_rows.h"
#include "base/process_settings.h"
#include "imageio/image_kernels.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tv {

// Sizes the 16-bit and float image buffers and converts pixels row by row, from RGBX to packed RGB
// and from RGB to luminance. Resizing leaves new elements unset because the allocator
// default-initialises them, so reset and the filling GrayImage constructor write them afterwards
// in ParallelRows bands. The conversions split their rows the same way, and a band writes only its
// own rows of the target. Neither conversion resizes its target, so the caller must size it first.
void Image16::resizeForOverwrite(int32_t w, int32_t h) {
    width = w;
    height = h;
    const size_t count = static_cast<size_t>(w) * static_cast<size_t>(h) * 3;
    // A vector that grows past its capacity holds the old and the new block at the same time.
    // Giving up the old one first avoids that peak; a buffer with enough capacity is kept and
    // reused.
    if (samples.capacity() < count) SampleBuffer().swap(samples);  // nothing old is copied
    samples.resize(count);
}

void Image16::reset(int32_t w, int32_t h) {
    resizeForOverwrite(w, h);
    // Cleared by all threads: the first touch of a large buffer costs more than the writing.
    const size_t row = static_cast<size_t>(w > 0 ? w : 0) * 3;
    ParallelRows(h, [&](int32_t y0, int32_t y1) {
        std::fill(samples.data() + size_t(y0) * row, samples.data() + size_t(y1) * row, uint16_t(0));
    });
}

GrayImage::GrayImage(int32_t w, int32_t h, float fill) : GrayImage(uninitialized(w, h)) {
    const size_t stride = static_cast<size_t>(width);
    ParallelRows(height, [&](int32_t y0, int32_t y1) {
        std::fill(data.begin() + ptrdiff_t(y0 * stride), data.begin() + ptrdiff_t(y1 * stride), fill);
    });
}

GrayImage GrayImage::uninitialized(int32_t w, int32_t h) {
    GrayImage g;
    g.width = w;
    g.height = h;
    // Negative sizes count as zero, since a cast to size_t would turn them into huge counts.
    const size_t count = static_cast<size_t>(w > 0 ? w : 0) * static_cast<size_t>(h > 0 ? h : 0);
    g.data.resize(count);
    return g;
}

void GrayImage::release() {
    width = 0;
    height = 0;
    // resize(0) or clear() would keep the capacity; the temporary takes the buffer and gives it
    // back at the end of the statement.
    FloatBuffer().swap(data);
}

namespace kernels {

namespace {
constexpr float kWeightR = 0.2126f;
constexpr float kWeightG = 0.7152f;
constexpr float kWeightB = 0.0722f;
}  // namespace

void luminanceRowScalar(const uint16_t* rgb, float* out, int32_t width) {
    for (int32_t x = 0; x < width; ++x) {
        const float r = static_cast<float>(rgb[3 * x]) * kSampleScale;
        const float g = static_cast<float>(rgb[3 * x + 1]) * kSampleScale;
        const float b = static_cast<float>(rgb[3 * x + 2]) * kSampleScale;
        const float s = r * kWeightR + g * kWeightG;
        out[x] = b * kWeightB + s;
    }
}

void luminanceRowVector(const uint16_t* rgb, float* out, int32_t width) {
    int32_t x = 0;
#if defined(__SSE2__)
    const __m128 k = _mm_set1_ps(kSampleScale);
    const __m128 wr = _mm_set1_ps(kWeightR), wg = _mm_set1_ps(kWeightG), wb = _mm_set1_ps(kWeightB);
    for (; x + 4 <= width; x += 4) {
        const uint16_t* p = rgb + 3 * x;
        // The reds of four interleaved pixels lie 3 samples apart, and setr puts the first in the
        // lowest lane, so out keeps pixel order. One step reads 12 samples, which x + 4 <= width
        // keeps inside the row.
        const __m128 r = _mm_mul_ps(_mm_cvtepi32_ps(_mm_setr_epi32(p[0], p[3], p[6], p[9])), k);
        const __m128 g = _mm_mul_ps(_mm_cvtepi32_ps(_mm_setr_epi32(p[1], p[4], p[7], p[10])), k);
        const __m128 b = _mm_mul_ps(_mm_cvtepi32_ps(_mm_setr_epi32(p[2], p[5], p[8], p[11])), k);
        const __m128 s = _mm_add_ps(_mm_mul_ps(r, wr), _mm_mul_ps(g, wg));
        _mm_storeu_ps(out + x, _mm_add_ps(_mm_mul_ps(b, wb), s));
    }
#endif
    // Takes the pixels left over, or the whole row without SSE2: at width 10 the loop covers
    // pixels 0 to 7 and this call does 2.
    luminanceRowScalar(rgb + 3 * x, out + x, width - x);
}

void rgbxRowScalar(const uint16_t* rgbx, uint16_t* rgb, int32_t width) {
    for (int32_t x = 0; x < width; ++x) {
        rgb[3 * x] = rgbx[4 * x];
        rgb[3 * x + 1] = rgbx[4 * x + 1];
        rgb[3 * x + 2] = rgbx[4 * x + 2];
    }
}

}  // namespace kernels

void rgbx16ToImage16(const uint16_t* buffer, int32_t width, int32_t height, Image16& image) {
    const size_t w = static_cast<size_t>(width);
    ParallelRows(height, [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y) {
            kernels::rgbxRowScalar(buffer + static_cast<size_t>(y) * w * 4,
                                   image.samples.data() + static_cast<size_t>(y) * w * 3, width);
        }
    });
}

void toLuminance(const Image16& source, GrayImage& target, int32_t rows) {
    const size_t sw = static_cast<size_t>(source.width);
    const size_t tw = static_cast<size_t>(target.width);
    ParallelRows(rows, [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y) {
            // The strides differ when target is wider than source; columns from source.width on
            // keep what they held.
            kernels::luminanceRowVector(source.samples.data() + static_cast<size_t>(y) * sw * 3,
                                        target.data.data() + static_cast<size_t>(y) * tw, source.width);
        }
    });
}

}  // namespace tv
