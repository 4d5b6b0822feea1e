// What the focus-driven modes share besides the filters: colour frames as three float planes (0..1), the
// conversions to and from Image16, and the per-pixel focus measure.
#pragma once

#include <cstdint>

#include "imageio/image.h"

namespace tv {

struct RgbPlanes {
    int32_t width = 0;
    int32_t height = 0;
    GrayImage r, g, b;

    RgbPlanes() = default;
    RgbPlanes(int32_t w, int32_t h, float fill = 0.0f)
        : width(w), height(h), r(w, h, fill), g(w, h, fill), b(w, h, fill) {}
    GrayImage& plane(int k) { return k == 0 ? r : k == 1 ? g : b; }
    const GrayImage& plane(int k) const { return k == 0 ? r : k == 1 ? g : b; }
    void release() {
        r.release(), g.release(), b.release();
        width = height = 0;
    }
};

// Sharpness score of every pixel of a luminance image (values >= 0): second-difference energy over the local
// gradient, damped where the smoothed gradient is strong, spread by box means of max(2, c/2) and max(2, c)
// and, for c >= 1, a guided filter of radius c.
GrayImage focusMeasure(const GrayImage& gray, int32_t c);

// focusMeasure of a colour frame's luminance (toLuminance), the luminance let go once it is measured.
GrayImage focusOfFrame(const Image16& frame, int32_t c);

// sample * k per channel into a target created at the source's size.
void splitPlanes(const Image16& source, RgbPlanes& target);
// The same for channel c (0 red, 1 green, 2 blue) alone, into a target of the image's size.
void splitPlane(const Image16& source, int c, GrayImage& target);
// B*0.0722 + (R*0.2126 + G*0.7152): bit-identical to toLuminance of the image the planes came from.
void planesLuminance(const RgbPlanes& source, GrayImage& target);
// toSample16 of every plane sample into a target created at the same size.
void planesToImage16(const RgbPlanes& source, Image16& target);

// 0 below 0 (and for NaN), 65535 above 1, else (uint16)(v * 65535 + 0.5) in single precision.
inline uint16_t toSample16(float v) {
    if (!(v >= 0.0f)) return 0;
    if (v > 1.0f) return 65535;
    return static_cast<uint16_t>(v * 65535.0f + 0.5f);
}

}  // namespace tv
