// JPEG (libjpeg-turbo) and PNG (libpng) decoders. Both libraries report errors by long jump; their
// message output is replaced so that nothing reaches the engine's streams. A JPEG whose data ends early
// or is corrupt (libjpeg would pad it with grey) is a failure at the first sign of it. A file too small
// for the image it claims is refused before the image is sized: every 8 x 8 block of a Huffman-coded JPEG
// costs at least one bit, and deflate expands a byte into at most 1032.
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstddef>
#include <cstdio>  // jpeglib.h needs size_t and FILE declared first
#include <memory>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>
#include <png.h>

#include "imageio/decoders.h"

namespace tv::decode {

namespace {

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

struct JpegError {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

void jpegErrorExit(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1); }

void jpegEmitMessage(j_common_ptr cinfo, int level) {
    auto* err = reinterpret_cast<JpegError*>(cinfo->err);
    // Level -1 is a warning; all but stray bytes between markers mean damaged image data.
    if (level < 0 && err->mgr.msg_code != JWRN_EXTRANEOUS_DATA) std::longjmp(err->jump, 1);
}

uint64_t fileBytes(FILE* file) {
    struct stat st {};
    return fstat(fileno(file), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

void jpegOutputMessage(j_common_ptr) {}

// Decodes into image; kept apart from decodeJpeg so that no object with a destructor lives across setjmp.
// sized is set once the image has its size, and its rows are then filled in order (cinfo counts them).
bool decodeJpegFile(FILE* file, jpeg_decompress_struct& cinfo, JpegError& err, std::vector<uint8_t>& row,
                    Image16& image, bool& sized) {
    if (setjmp(err.jump)) return false;
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, file);
    jpeg_read_header(&cinfo, TRUE);
    // The size is checked before the library sizes anything (a progressive file's coefficients are held whole).
    if (!validSize(cinfo.image_width, cinfo.image_height)) return false;
    uint64_t blocks = 0;
    for (int c = 0; c < cinfo.num_components; ++c)
        blocks += uint64_t(cinfo.comp_info[c].width_in_blocks) * cinfo.comp_info[c].height_in_blocks;
    if (!cinfo.arith_code && fileBytes(file) * 8 < blocks) return false;
    // No single image needs more of the library's working memory than its coefficients.
    cinfo.mem->max_memory_to_use = static_cast<long>(std::min<uint64_t>(blocks * 128 + (64u << 20), LONG_MAX));
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    const bool grey = cinfo.jpeg_color_space == JCS_GRAYSCALE;
    cinfo.out_color_space = cmyk ? JCS_CMYK : grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&cinfo);
    if (!validSize(cinfo.output_width, cinfo.output_height)) return false;
    const int channels = cinfo.output_components;
    if (channels != (cmyk ? 4 : grey ? 1 : 3)) return false;
    // Adobe writes CMYK inverted (0 = full ink); others store ink amounts directly.
    const bool inverted = cmyk && cinfo.saw_Adobe_marker;
    image.resizeForOverwrite(static_cast<int32_t>(cinfo.output_width), static_cast<int32_t>(cinfo.output_height));
    sized = true;
    row.resize(size_t(cinfo.output_width) * channels);
    while (cinfo.output_scanline < cinfo.output_height) {
        const int32_t y = static_cast<int32_t>(cinfo.output_scanline);
        JSAMPROW rows[1] = {row.data()};
        if (jpeg_read_scanlines(&cinfo, rows, 1) != 1) return false;
        uint16_t* dst = image.samples.data() + size_t(y) * image.width * 3;
        if (!cmyk) {
            storeRow8(row.data(), channels, dst, image.width);
            continue;
        }
        for (int32_t x = 0; x < image.width; ++x) {
            const uint8_t* p = row.data() + size_t(x) * 4;
            auto keep = [&](uint8_t v) { return uint32_t(inverted ? v : 255 - v); };  // 255 = no ink
            const uint32_t k = keep(p[3]);
            for (int c = 0; c < 3; ++c)
                dst[3 * x + c] = static_cast<uint16_t>((keep(p[c]) * k * 65535u + 32512u) / 65025u);
        }
    }
    jpeg_finish_decompress(&cinfo);
    return true;
}

struct PngState {
    jmp_buf jump;
};

void pngError(png_structp png, png_const_charp) {
    std::longjmp(static_cast<PngState*>(png_get_error_ptr(png))->jump, 1);
}
void pngWarning(png_structp, png_const_charp) {}

// rows is the caller's, like every object with a destructor, so that a long jump out of here leaks nothing.
// filledRows is -1 until the image is sized, then the number of its rows already filled.
bool decodePngFile(png_structp png, png_infop info, PngState& state, uint64_t fileSize, std::vector<uint8_t>& row,
                   std::vector<png_bytep>& rows, Image16& image, int64_t& filledRows) {
    if (setjmp(state.jump)) return false;
    png_set_user_limits(png, 65536, 65536);
    png_set_chunk_malloc_max(png, 64u << 20);
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info), height = png_get_image_height(png, info);
    if (!validSize(width, height)) return false;
    const int depth = png_get_bit_depth(png, info);
    const uint64_t storedRow = (uint64_t(width) * depth * png_get_channels(png, info) + 7) / 8;
    if (!canHold(fileSize, height * (storedRow + 1), 1032)) return false;
    png_set_palette_to_rgb(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    png_set_expand_gray_1_2_4_to_8(png);
    if (depth == 16) png_set_swap(png);  // host (little-endian) order
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const int channels = png_get_channels(png, info);
    const int outDepth = png_get_bit_depth(png, info);
    if (channels < 1 || channels > 4 || (outDepth != 8 && outDepth != 16)) return false;
    const size_t rowBytes = png_get_rowbytes(png, info);
    if (rowBytes != size_t(width) * channels * (outDepth / 8)) return false;
    image.resizeForOverwrite(static_cast<int32_t>(width), static_cast<int32_t>(height));  // every row below
    filledRows = 0;
    if (passes > 1) {
        // Interlaced images need the whole raster; rows are then converted one by one.
        row.resize(rowBytes * height);
        rows.resize(height);
        for (png_uint_32 y = 0; y < height; ++y) rows[y] = row.data() + rowBytes * y;
        png_read_image(png, rows.data());
    } else {
        row.resize(rowBytes);
    }
    for (png_uint_32 y = 0; y < height; ++y) {
        uint8_t* src = passes > 1 ? row.data() + rowBytes * y : row.data();
        if (passes == 1) png_read_row(png, src, nullptr);
        uint16_t* dst = image.samples.data() + size_t(y) * width * 3;
        if (outDepth == 8)
            storeRow8(src, channels, dst, image.width);
        else
            storeRow16(reinterpret_cast<const uint16_t*>(src), channels, dst, image.width);
        filledRows = int64_t(y) + 1;
    }
    png_read_end(png, nullptr);
    return true;
}

}  // namespace

bool decodeJpeg(const std::string& path, Image16& image) {
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) return false;
    jpeg_decompress_struct cinfo{};
    JpegError err{};
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpegErrorExit;
    err.mgr.emit_message = jpegEmitMessage;
    err.mgr.output_message = jpegOutputMessage;
    struct Destroy {
        jpeg_decompress_struct* cinfo;
        ~Destroy() { jpeg_destroy_decompress(cinfo); }
    } destroy{&cinfo};  // also when the image does not fit
    std::vector<uint8_t> row;
    bool sized = false;
    const bool ok = decodeJpegFile(file.get(), cinfo, err, row, image, sized);
    if (!ok && sized) clearRowsFrom(image, cinfo.output_scanline);
    return ok;
}

bool decodePng(const std::string& path, Image16& image) {
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) return false;
    PngState state;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, pngError, pngWarning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    struct Destroy {
        png_structp png;
        png_infop info;
        ~Destroy() { png_destroy_read_struct(&png, &info, nullptr); }
    } destroy{png, info};  // also when the image does not fit
    png_init_io(png, file.get());
    std::vector<uint8_t> row;
    std::vector<png_bytep> rows;
    int64_t filledRows = -1;
    const bool ok = decodePngFile(png, info, state, fileBytes(file.get()), row, rows, image, filledRows);
    if (!ok && filledRows >= 0) clearRowsFrom(image, filledRows);
    return ok;
}

}  // namespace tv::decode
