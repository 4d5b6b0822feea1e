// WebP (libwebp, first frame of an animation through the demuxer) and HEIF/AVIF (libheif, primary image,
// transformations ignored, its claims checked first) decoders. Alpha is composited over black.
#include <libheif/heif.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "base/large_buffers.h"
#include "base/quiet_stderr.h"
#include "imageio/decoders.h"
#include "imageio/heif_claims.h"

namespace tv::decode {

namespace {

// Turns a WebP or HEIF file into RGB16 rows: the whole file is loaded into memory, its declared
// size is checked, the library decodes it to interleaved RGBA, and the result is copied row by row
// into image. Both WebP paths end in storeRgba8, while HEIF widens its own samples and calls
// storeRow16. The caller's image is resized only after the last check, so a false return leaves it
// as it was. The file bytes must outlive the library objects that read them in place.
bool readWholeFile(const std::string& path, std::vector<uint8_t>& data) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f) return false;
    const std::streamoff size = f.tellg();
    // The stream was opened at its end, so the position is the length; an empty file gives 0 and a
    // failed query -1, and both are refused.
    if (size <= 0) return false;
    data.resize(static_cast<size_t>(size));
    f.seekg(0);
    // A read that delivers fewer bytes than asked sets the fail state, so a file that shrank after
    // it was measured gives false.
    return static_cast<bool>(f.read(reinterpret_cast<char*>(data.data()), size));
}

// The rows of rgba must be packed without padding: at width 100, row 2 starts at byte 800 and goes
// to sample 600.
bool storeRgba8(const uint8_t* rgba, int width, int height, Image16& image) {
    if (!validSize(width, height)) return false;
    image.reset(width, height);
    for (int y = 0; y < height; ++y)
        storeRow8(rgba + size_t(y) * width * 4, 4, image.samples.data() + size_t(y) * width * 3, width);
    return true;
}

}  // namespace

bool decodeWebp(const std::string& path, Image16& image) {
    std::vector<uint8_t> data;
    if (!readWholeFile(path, data)) return false;
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(data.data(), data.size(), &features) != VP8_STATUS_OK) return false;
    if (!validSize(features.width, features.height)) return false;
    // WebPDecodeRGBA does not take animated files, so these go through the demuxer's decoder,
    // which draws the frame on the full canvas.
    if (features.has_animation) {
        WebPAnimDecoderOptions options;
        if (!WebPAnimDecoderOptionsInit(&options)) return false;
        options.color_mode = MODE_RGBA;
        options.use_threads = 0;
        WebPData webpData{data.data(), data.size()};
        std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> dec(WebPAnimDecoderNew(&webpData, &options),
                                                                         WebPAnimDecoderDelete);
        if (!dec) return false;
        WebPAnimInfo info;
        uint8_t* frame = nullptr;
        int timestamp = 0;
        if (!WebPAnimDecoderGetInfo(dec.get(), &info) || !WebPAnimDecoderGetNext(dec.get(), &frame, &timestamp))
            return false;
        // frame points into memory that dec owns, so its pixels must be copied before dec is
        // destroyed.
        return storeRgba8(frame, static_cast<int>(info.canvas_width), static_cast<int>(info.canvas_height), image);
    }
    int width = 0, height = 0;
    std::unique_ptr<uint8_t, void (*)(void*)> rgba(WebPDecodeRGBA(data.data(), data.size(), &width, &height), WebPFree);
    if (!rgba) return false;
    return storeRgba8(rgba.get(), width, height, image);
}

bool decodeHeif(const std::string& path, Image16& image) {
    // Before the library sees the file: every size it declares must be one its data can cover, and the decode's
    // memory, the library's copies included, must fit in what the job can have.
    std::vector<uint8_t> data;
    HeifClaims claims;
    // The claims must be read before their numbers are used. An 8-bit pixel is counted as 14 bytes
    // and a deep one as 22, so a deep 4000 x 3000 image needs 264 MB.
    if (!readWholeFile(path, data) || !readHeifClaims(data.data(), data.size(), claims) ||
        heifDecodeBytes(claims.width, claims.height, claims.deep) > availableMemory())
        return false;
    static std::once_flag once;
    std::call_once(once, [] { heif_init(nullptr); });
    const QuietStandardError quiet;  // the decoders print on a damaged file
    std::unique_ptr<heif_context, void (*)(heif_context*)> ctx(heif_context_alloc(), heif_context_free);
    if (!ctx) return false;
    heif_context_set_maximum_image_size_limit(ctx.get(), 65536);  // the engine's own limit, checked by the library
    // The context keeps pointing into data, which is declared before ctx and therefore destroyed
    // after it.
    if (heif_context_read_from_memory_without_copy(ctx.get(), data.data(), data.size(), nullptr).code != heif_error_Ok)
        return false;
    heif_image_handle* rawHandle = nullptr;
    if (heif_context_get_primary_image_handle(ctx.get(), &rawHandle).code != heif_error_Ok) return false;
    std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)> handle(rawHandle, heif_image_handle_release);
    if (!validSize(heif_image_handle_get_width(handle.get()), heif_image_handle_get_height(handle.get()))) return false;
    const bool deep = heif_image_handle_get_luma_bits_per_pixel(handle.get()) > 8;
    const heif_chroma chroma = deep ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RGBA;
    std::unique_ptr<heif_decoding_options, void (*)(heif_decoding_options*)> options(heif_decoding_options_alloc(),
                                                                                     heif_decoding_options_free);
    if (!options) return false;
    options->ignore_transformations = 1;
    heif_image* rawImage = nullptr;
    if (heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, chroma, options.get()).code != heif_error_Ok)
        return false;
    std::unique_ptr<heif_image, void (*)(const heif_image*)> img(rawImage, heif_image_release);
    const int width = heif_image_get_width(img.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(img.get(), heif_channel_interleaved);
    int stride = 0;
    const uint8_t* plane = heif_image_get_plane_readonly(img.get(), heif_channel_interleaved, &stride);
    if (!plane || !validSize(width, height)) return false;
    const bool premultiplied = heif_image_handle_is_premultiplied_alpha(handle.get());
    image.reset(width, height);
    const int bits = deep ? heif_image_get_bits_per_pixel_range(img.get(), heif_channel_interleaved) : 8;
    std::vector<uint16_t> row(size_t(width) * 4);
    for (int y = 0; y < height; ++y) {
        // Rows are stride bytes apart, which may be more than the pixels take, so the offset
        // cannot be derived from width.
        const uint8_t* src = plane + size_t(y) * stride;
        for (int x = 0; x < width * 4; ++x) {
            if (!deep) {
                row[x] = widen8To16(src[x]);
            } else {
                const uint32_t v = uint32_t(src[2 * x]) | uint32_t(src[2 * x + 1]) << 8;
                const uint32_t maxValue = (1u << bits) - 1;
                // Scales to the full 16 bits with rounding: at 10 bits, 512 becomes (512 * 65535 +
                // 511) / 1023 = 32800 and 1023 becomes 65535. The clamp keeps the result in range,
                // and even at 16 bits the sum fits in 32.
                row[x] = static_cast<uint16_t>((std::min(v, maxValue) * 65535u + maxValue / 2) / maxValue);
            }
        }
        if (premultiplied) {
            // The colour already carries its alpha; full alpha here keeps compositing from
            // multiplying it in a second time.
            for (int x = 0; x < width; ++x) row[4 * x + 3] = 65535;
        }
        storeRow16(row.data(), 4, image.samples.data() + size_t(y) * width * 3, width);
    }
    return true;
}

}  // namespace tv::decode
