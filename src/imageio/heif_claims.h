// What the image items of a HEIF (or AVIF) file claim, read from its boxes before anything is decoded, so that a
// file whose declared sizes its data cannot cover is refused before the format library sizes a single buffer: a
// few hundred bytes may describe a grid of gigapixels.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tv {

struct HeifClaims {
    uint64_t width = 0, height = 0;  // of the primary image (a grid's or overlay's output)
    bool deep = false;               // more than 8 bits a sample claimed anywhere
};

// Reads the item boxes of an ISO base media file (meta: pitm, iinf, iloc, idat, iref, iprp) and checks every
// image item: a coded image (HEVC, AV1 and the like) may claim no more pixels than its bytes hold at the most a
// codec compresses (kHeifPixelsPerByte), a grid no more than its tiles cover (tiles that reach past the output by
// less than a tile, as many as its rows and columns ask for), an overlay no more than its layers cover, an
// identity no other size than its source's. False when a box cannot be read or a claim fails; claims then holds
// the primary image's size.
bool readHeifClaims(const uint8_t* data, size_t size, HeifClaims& claims);

// Pixels one byte of a coded image may describe at most. Flat colour costs next to nothing: measured here, AV1
// (libaom) codes a flat 8000 x 8000 image in 697 bytes, about 92 000 pixels a byte; HEVC (x265) a flat 12 MP one
// in 7.6 KB. Beyond this the memory a decode may take is what bounds a claim.
inline constexpr uint64_t kHeifPixelsPerByte = uint64_t(1) << 18;

// Bytes the format library and the engine hold while a HEIF image of width x height is decoded: the library's
// planes (three, 4:4:4 at worst) and its interleaved RGBA copy, then the engine's 16-bit RGB image.
uint64_t heifDecodeBytes(uint64_t width, uint64_t height, bool deep);

}  // namespace tv
