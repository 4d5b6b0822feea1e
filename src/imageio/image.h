// In-memory images: Image16 (interleaved 16-bit RGB, full scale 65535) for frames, GrayImage (one float
// per pixel) for luminance, focus measures, weights and pyramid levels; and the shared pixel conversions.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/large_buffers.h"

namespace tv {

// Allocator whose elements start uninitialised, so an image that is about to be overwritten in full is
// not cleared first (clearing hundreds of megabytes on one thread shows up in every frame's cost), and whose
// image-sized buffers come from the large-buffer cache.
template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    using std::allocator<T>::allocator;
    T* allocate(size_t n) {
        if (n * sizeof(T) >= kLargeBufferMinimum) return static_cast<T*>(allocateLargeBuffer(n * sizeof(T)));
        return std::allocator<T>::allocate(n);
    }
    void deallocate(T* p, size_t n) {
        if (n * sizeof(T) >= kLargeBufferMinimum)
            releaseLargeBuffer(p);
        else
            std::allocator<T>::deallocate(p, n);
    }
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

using FloatBuffer = std::vector<float, DefaultInitAllocator<float>>;
using SampleBuffer = std::vector<uint16_t, DefaultInitAllocator<uint16_t>>;

struct Image16 {
    int32_t width = 0;
    int32_t height = 0;
    SampleBuffer samples;  // (y * width + x) * 3 + channel

    // Sets the size and width * height * 3 zero samples, overwriting everything held before.
    void reset(int32_t w, int32_t h);
    // Sets the size for a caller about to write every sample: they are left as they are, not cleared (a
    // clearing pass over a frame-sized buffer costs as much as the writing that follows it).
    void resizeForOverwrite(int32_t w, int32_t h);
};

struct GrayImage {
    int32_t width = 0;
    int32_t height = 0;
    FloatBuffer data;  // y * width + x

    GrayImage() = default;
    // Every element set to fill (rows spread over threads).
    GrayImage(int32_t w, int32_t h, float fill = 0.0f);
    // An image whose every element the caller is about to write.
    static GrayImage uninitialized(int32_t w, int32_t h);
    // Releases the buffer and sets the size to 0 x 0.
    void release();
};

// The single-precision number nearest to 1/65535: 16-bit samples become floats by multiplying with it.
inline constexpr float kSampleScale = 1.0f / 65535.0f;

// v * 257: 0 -> 0, 255 -> 65535.
inline uint16_t widen8To16(uint8_t v) { return static_cast<uint16_t>(v * 257u); }

// Rec. 709 luminance of rows [0, rows) of source into target (row stride target.width), which the caller
// created with at least source.width columns and rows rows. White gives exactly 1.0.
void toLuminance(const Image16& source, GrayImage& target, int32_t rows);

// The image as a viewer shows it under an EXIF orientation (1 to 8; anything else is 1): mirrored and turned, so
// that it shows upright with orientation 1. Orientations 5 to 8 swap width and height.
Image16 orientedUpright(const Image16& image, uint16_t orientation);

}  // namespace tv
