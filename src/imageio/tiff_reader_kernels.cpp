// Row conversions: 16-bit samples are assembled from bytes in the file's order, 8-bit samples widened by
// 257, grey replicated into R, G, B, a fourth sample dropped.
#include "imageio/tiff_reader_kernels.h"

#include <bit>
#include <cstring>

#include "imageio/image.h"

namespace tv {
namespace {

// The value is assembled by shifts, so the result does not depend on the host's byte order and p
// needs no alignment: bytes 0x12, 0x34 give 0x1234 with Big and 0x3412 without.
template <bool Big>
inline uint16_t load16(const uint8_t* p) {
    return Big ? static_cast<uint16_t>(p[0] << 8 | p[1]) : static_cast<uint16_t>(p[1] << 8 | p[0]);
}

// Samples sets only the source step, 2, 6 or 8 bytes per pixel; dst always advances by three
// samples, so a row needs room for width * 3.
template <int Samples, bool Big>
void convert16(const uint8_t* src, uint16_t* dst, int32_t width) {
    {
        for (int32_t x = 0; x < width; ++x) {
            const uint8_t* p = src + static_cast<size_t>(x) * Samples * 2;
            if constexpr (Samples == 1) {
                const uint16_t v = load16<Big>(p);
                dst[3 * x] = v;
                dst[3 * x + 1] = v;
                dst[3 * x + 2] = v;
            } else {
                dst[3 * x] = load16<Big>(p);
                dst[3 * x + 1] = load16<Big>(p + 2);
                dst[3 * x + 2] = load16<Big>(p + 4);
            }
        }
    }
}

template <int Samples>
void convert8(const uint8_t* src, uint16_t* dst, int32_t width) {
    for (int32_t x = 0; x < width; ++x) {
        const uint8_t* p = src + static_cast<size_t>(x) * Samples;
        if constexpr (Samples == 1) {
            // The factor 257 maps the full 8-bit range onto the full 16-bit one: 0 stays 0, 128
            // becomes 32896 and 255 becomes 65535.
            const uint16_t v = widen8To16(p[0]);
            dst[3 * x] = v;
            dst[3 * x + 1] = v;
            dst[3 * x + 2] = v;
        } else {
            dst[3 * x] = widen8To16(p[0]);
            dst[3 * x + 1] = widen8To16(p[1]);
            dst[3 * x + 2] = widen8To16(p[2]);
        }
    }
}

}  // namespace

// Any depth other than 8 is handled as 16 and any sample count other than 1 or 3 as 4, so the
// caller must have checked both; readTiff does so through accepted.
RowConverter selectRowConverter(uint16_t bits, uint16_t samplesPerPixel, bool bigEndian) {
    if (bits == 8) {
        if (samplesPerPixel == 1) return convert8<1>;
        return samplesPerPixel == 3 ? convert8<3> : convert8<4>;
    }
    if (samplesPerPixel == 1) return bigEndian ? convert16<1, true> : convert16<1, false>;
    if (samplesPerPixel == 3) {
        // Only three samples can match the image in place, since grey and four-sample pixels have
        // another size.
        if (!bigEndian && std::endian::native == std::endian::little) return nullptr;
        return bigEndian ? convert16<3, true> : convert16<3, false>;
    }
    return bigEndian ? convert16<4, true> : convert16<4, false>;
}

}  // namespace tv
