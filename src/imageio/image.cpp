// Image buffers and the shared conversions; the luminance through its kernel table.
#include "imageio/image.h"

#include <algorithm>
#include <cstring>

#include "base/parallel_rows.h"
#include "base/process_settings.h"
#include "imageio/luminance_lanes.h"

namespace tv {

// Sizes, clears and converts the pixel buffers. An Image16 holds three interleaved samples a pixel
// and a GrayImage one float, both in packed rows, so the offsets here follow from the width alone.
// Each has a way to get storage without setting its contents, for callers that write every pixel,
// and one that fills it across threads on top of that. toLuminance goes from the first type to the
// second, into a target sized beforehand.
void Image16::resizeForOverwrite(int32_t w, int32_t h) {
    width = w;
    height = h;
    const size_t count = static_cast<size_t>(w) * static_cast<size_t>(h) * 3;
    if (samples.capacity() < count) SampleBuffer().swap(samples);  // nothing old is copied
    samples.resize(count);
}

void Image16::reset(int32_t w, int32_t h) {
    resizeForOverwrite(w, h);
    // Cleared by all threads: the first touch of a large buffer costs more than the writing.
    const size_t row = static_cast<size_t>(w > 0 ? w : 0) * 3;
    // Each band covers the rows from y0 up to but not including y1, so no two threads write the
    // same sample.
    ParallelRows(h, [&](int32_t y0, int32_t y1) {
        std::fill(samples.data() + size_t(y0) * row, samples.data() + size_t(y1) * row, uint16_t(0));
    });
}

// Delegating first sets width, height and the storage, which the body then relies on.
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
    // A negative side counts as zero, so it cannot turn into a huge unsigned count.
    const size_t count = static_cast<size_t>(w > 0 ? w : 0) * static_cast<size_t>(h > 0 ? h : 0);
    g.data.resize(count);
    return g;
}

void GrayImage::release() {
    width = 0;
    height = 0;
    // Swapping with an empty buffer gives the memory back, where clearing would keep the capacity.
    FloatBuffer().swap(data);
}

namespace kernels {

const LuminanceKernels kLuminanceKernelsScalar{.row = luminanceRowScalar};

const LuminanceKernels& luminanceKernels(SimdLevel level) {
    static constexpr KernelTables<LuminanceKernels> kTables = {&kLuminanceKernelsScalar, &kLuminanceKernelsSse2,
                                                               &kLuminanceKernelsAvx2, &kLuminanceKernelsAvx512};
    return tableAt(kTables, level);
}

}  // namespace kernels

// The target needs at least rows rows, each no narrower than the source; nothing here checks it. A
// wider target works, since each image steps by its own width.
void toLuminance(const Image16& source, GrayImage& target, int32_t rows) {
    const size_t sw = static_cast<size_t>(source.width);
    const size_t tw = static_cast<size_t>(target.width);
    const auto luminanceRow = kernels::luminanceKernels().row;
    ParallelRows(rows, [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y) {
            luminanceRow(source.samples.data() + static_cast<size_t>(y) * sw * 3,
                         target.data.data() + static_cast<size_t>(y) * tw, source.width);
        }
    });
}

Image16 orientedUpright(const Image16& image, uint16_t orientation) {
    if (orientation < 2 || orientation > 8) return image;
    const int32_t w = image.width, h = image.height;
    // The stored pixel shown at (X, Y): x = x0 + xX * X + xY * Y, y = y0 + yX * X + yY * Y.
    struct Map {
        int32_t x0, xX, xY, y0, yX, yY;
    };
    // Indexed by orientation; entries 0 and 1 are not reached. For 6 with a stored 4 x 3 image,
    // the output is 3 x 4 and its (0, 0) comes from x = 0, y = 2, the bottom left: a quarter turn
    // clockwise.
    const Map maps[9] = {{},
                         {0, 1, 0, 0, 0, 1},
                         {w - 1, -1, 0, 0, 0, 1},
                         {w - 1, -1, 0, h - 1, 0, -1},
                         {0, 1, 0, h - 1, 0, -1},
                         {0, 0, 1, 0, 1, 0},
                         {0, 0, 1, h - 1, -1, 0},
                         {w - 1, 0, -1, h - 1, -1, 0},
                         {w - 1, 0, -1, 0, 1, 0}};
    const Map& m = maps[orientation];
    const bool swaps = orientation >= 5;
    Image16 out;
    out.reset(swaps ? h : w, swaps ? w : h);
    for (int32_t Y = 0; Y < out.height; ++Y)
        for (int32_t X = 0; X < out.width; ++X) {
            const int32_t x = m.x0 + m.xX * X + m.xY * Y, y = m.y0 + m.yX * X + m.yY * Y;
            const uint16_t* from = &image.samples[(size_t(y) * w + x) * 3];
            std::copy(from, from + 3, &out.samples[(size_t(Y) * out.width + X) * 3]);
        }
    return out;
}

}  // namespace tv
