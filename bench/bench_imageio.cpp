// Image file benchmark: readTiff and writeTiff of a 24-megapixel 16-bit RGB TIFF against a plain read and
// write of the same bytes (the floor), and loader decode times of a 24 MP JPEG and a 24 MP LZW TIFF.
// Usage: bench_imageio [directory] (default: the system temporary directory). Prints median seconds.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

#include <jpeglib.h>  // after <cstdio>: it needs FILE
#include <tiffio.h>

#include "imageio/loader.h"
#include "imageio/tiff_reader.h"
#include "imageio/tiff_writer.h"

namespace {

// The body runs runs + 1 times, the first untimed, and runs must be at least 1. The middle of the
// sorted times is taken: index 2 of 5, index 1 of 3; an even count gives the upper of the two
// middle ones.
double medianSeconds(int runs, const std::function<void()>& body) {
    std::vector<double> t;
    body();  // warm-up (page cache)
    for (int i = 0; i < runs; ++i) {
        auto a = std::chrono::steady_clock::now();
        body();
        t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// A smooth test image whose three channels vary at different rates across x. Samples stay within
// 32767 - 30000 = 2767 and 32767 + 30000 = 62767, so the conversion to 16 bits never wraps.
tv::Image16 scene(int w, int h) {
    tv::Image16 img;
    img.reset(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                img.samples[(size_t(y) * w + x) * 3 + c] =
                    static_cast<uint16_t>(32767 + 30000 * std::sin(0.01 * x * (c + 1)) * std::cos(0.013 * y));
    return img;
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    // A subdirectory of its own, because the whole tree below it is deleted at the end and the
    // directory given by the user must survive.
    const fs::path dir = fs::path(argc > 1 ? argv[1] : fs::temp_directory_path().string()) / "tv_bench_imageio";
    fs::create_directories(dir);
    const int w = 6000, h = 4000;
    const tv::Image16 img = scene(w, h);
    const std::string tif = (dir / "frame.tif").string();
    tv::Problem message;
    tv::writeTiff(tif, img, tv::OutputMetadata{}, message);
    // The size comes from the file just written, so the plain read and write move exactly as many
    // bytes as that TIFF holds.
    const size_t bytes = fs::file_size(tif);
    std::vector<uint8_t> buffer(bytes);

    // pread may return fewer bytes than asked, so each call continues at offset done. The last run
    // leaves the whole TIFF in buffer, which the plain write below sends out again; this step must
    // therefore come first.
    const double plainRead = medianSeconds(5, [&] {
        int fd = open(tif.c_str(), O_RDONLY);
        size_t done = 0;
        while (done < bytes) done += static_cast<size_t>(pread(fd, buffer.data() + done, bytes - done, done));
        close(fd);
    });
    tv::Image16 out;
    const double ownRead = medianSeconds(5, [&] { tv::readTiff(tif, out); });
    const std::string plainPath = (dir / "plain.bin").string();
    const double plainWrite = medianSeconds(5, [&] {
        int fd = open(plainPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        size_t done = 0;
        while (done < bytes) done += static_cast<size_t>(write(fd, buffer.data() + done, bytes - done));
        // Inside the timed body, so the floor includes waiting for the data to reach the device
        // and not just the page cache.
        fsync(fd);
        close(fd);
    });
    const std::string outPath = (dir / "out.tif").string();
    const double ownWrite = medianSeconds(5, [&] { tv::writeTiff(outPath, img, tv::OutputMetadata{}, message); });

    // A 24 MP JPEG (quality 92) and an LZW-compressed 16-bit TIFF of the same scene.
    const std::string jpg = (dir / "frame.jpg").string();
    {
        jpeg_compress_struct c;
        jpeg_error_mgr err;
        // Set before jpeg_create_compress, which already reports its own errors through this
        // handler.
        c.err = jpeg_std_error(&err);
        jpeg_create_compress(&c);
        FILE* f = std::fopen(jpg.c_str(), "wb");
        jpeg_stdio_dest(&c, f);
        c.image_width = w, c.image_height = h, c.input_components = 3, c.in_color_space = JCS_RGB;
        // Derives its choices from in_color_space, so the input fields come before it; the quality
        // comes after, since the defaults would overwrite it.
        jpeg_set_defaults(&c);
        jpeg_set_quality(&c, 92, TRUE);
        jpeg_start_compress(&c, TRUE);
        std::vector<uint8_t> row(size_t(w) * 3);
        // jpeg_write_scanlines advances next_scanline, which ends the loop. The shift keeps the
        // high byte of each sample: 32767 becomes 127.
        while (c.next_scanline < c.image_height) {
            for (size_t i = 0; i < row.size(); ++i) row[i] = img.samples[size_t(c.next_scanline) * w * 3 + i] >> 8;
            JSAMPROW r = row.data();
            jpeg_write_scanlines(&c, &r, 1);
        }
        // Writes out what the compressor still buffers, so it must precede fclose.
        jpeg_finish_compress(&c);
        jpeg_destroy_compress(&c);
        std::fclose(f);
    }
    const std::string lzw = (dir / "frame_lzw.tif").string();
    {
        TIFF* t = TIFFOpen(lzw.c_str(), "w");
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
        // Horizontal differencing, a tag of the codec that libtiff accepts only once the
        // compression is set. Decoding has to undo it, so its cost is part of the LZW time.
        TIFFSetField(t, TIFFTAG_PREDICTOR, 2);
        // 4000 rows make 250 strips, each compressed separately from 16 x 6000 x 6 = 576000 bytes.
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
        for (int y = 0; y < h; ++y)
            TIFFWriteScanline(t, const_cast<uint16_t*>(img.samples.data() + size_t(y) * w * 3), y, 0);
        // Flushes the last strip and writes the directory, without which the file could not be
        // decoded below.
        TIFFClose(t);
    }
    const double jpegDecode = medianSeconds(3, [&] { tv::loadImage(jpg, out, message); });
    const double lzwDecode = medianSeconds(3, [&] { tv::loadImage(lzw, out, message); });

    std::printf("24 MP 16-bit TIFF, %.1f MB\n", bytes / 1e6);
    // A ratio of 1.50 means readTiff took half as long again as the plain read.
    std::printf("read:  readTiff %.3f s, plain read %.3f s, ratio %.2f\n", ownRead, plainRead, ownRead / plainRead);
    std::printf("write: writeTiff %.3f s, plain write+fsync %.3f s, ratio %.2f\n", ownWrite, plainWrite,
                ownWrite / plainWrite);
    std::printf("decode through the loader: JPEG %.3f s, LZW TIFF %.3f s\n", jpegDecode, lzwDecode);
    fs::remove_all(dir);
    return 0;
}
