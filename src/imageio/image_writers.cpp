// TIFF, PNG, JPEG and WebP through libtiff, libpng, libjpeg and libwebp. Each writer streams rows (8-bit rows
// converted one at a time) into a temporary file beside the target; the libraries' messages are silenced and
// their errors come back as a problem naming the file.
#include "imageio/image_writers.h"

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/file_helpers.h"
#include "imageio/output_file.h"
#include "imageio/tiff_file.h"

namespace tv {
namespace {

// Goes in front of the XMP packet in JPEG's APP1 together with its terminating zero. EXIF uses
// APP1 as well, and readers tell the two apart by this prefix.
constexpr const char* kXmpNamespace = "http://ns.adobe.com/xap/1.0/";

void rowTo8Bit(const uint16_t* row, uint8_t* out, size_t samples) {
    for (size_t i = 0; i < samples; ++i) out[i] = to8Bit(row[i]);
}

// The IPTC records as Photoshop's image resource 0x0404 (IPTC-NAA) in an "8BIM" block, as JPEG's APP13 and PNG's
// raw IPTC profile carry them.
std::vector<uint8_t> iptcResource(const std::vector<uint8_t>& iptc) {
    const uint32_t n = uint32_t(iptc.size());
    // After the signature and the id, the two zeros are an empty resource name padded to even
    // length. The size follows high byte first, as in all such resources.
    std::vector<uint8_t> out = {'8', 'B', 'I', 'M', 0x04, 0x04, 0, 0, uint8_t(n >> 24), uint8_t(n >> 16),
                                uint8_t(n >> 8), uint8_t(n)};
    out.insert(out.end(), iptc.begin(), iptc.end());
    // Resources have an even length, but the size field keeps the unpadded count. Five bytes of
    // records give 12 + 5 = 17 bytes, so one zero is added and the field still says 5.
    if (out.size() % 2) out.push_back(0);
    return out;
}

// An image larger than the format holds: most pixels a side.
Problem formatLimit(const std::string& path, const Image16& image, int64_t most) {
    Problem p = problemAt(Reason::FormatLimit, path);
    p.width = image.width, p.height = image.height, p.count = most;
    return p;
}

// ---- TIFF

// Appends the EXIF and GPS IFDs to the little-endian classic TIFF libtiff wrote to fd and points the first IFD's
// entries for them (written as placeholders) at them.
bool appendIfdsToFile(int fd, const OutputMetadata& m) {
    // Works on the finished file: it reads the first IFD back, finds each placeholder by its tag,
    // writes the block at the end of the file and then patches the placeholder's value. The
    // offsets are put together low byte first, so a big-endian file is refused.
    TiffFile written;
    std::vector<TiffEntry> entries;
    uint64_t ifd = 0;
    if (!written.openDescriptor(fd) || !readFirstIfd(written, entries, 512, &ifd) || written.bigEndian) return false;
    uint64_t end = written.size;
    for (const auto& [tag, carried] : {std::pair{uint16_t(TIFFTAG_EXIFIFD), &m.exifEntries},
                                       std::pair{uint16_t(TIFFTAG_GPSIFD), &m.gpsEntries}}) {
        if (carried->empty()) continue;
        size_t i = 0;
        while (i < entries.size() && entries[i].tag != tag) ++i;
        // Offsets in a classic TIFF have 32 bits. The block's size is not known yet at this point,
        // so 16 MiB of room is asked for. A missing placeholder fails too, as nothing would point
        // at the block.
        if (i == entries.size() || end + (1u << 24) >= (uint64_t(1) << 32)) return false;
        // An IFD has to begin at an even offset. With end = 1001 the origin is 1002, and bytes
        // starts with one zero that fills the gap.
        const uint32_t origin = uint32_t(end + (end & 1));
        std::vector<uint8_t> bytes(size_t(origin - end), 0);
        // Values too long for their entry are found by offsets counted from the start of the file,
        // so the block is built for this one origin and cannot be moved afterwards.
        const std::vector<uint8_t> block = ifdAt(*carried, origin);
        bytes.insert(bytes.end(), block.begin(), block.end());
        const uint8_t pointer[4] = {uint8_t(origin), uint8_t(origin >> 8), uint8_t(origin >> 16),
                                    uint8_t(origin >> 24)};
        // An IFD is a 2-byte count followed by 12-byte entries, each with its value in the last 4
        // bytes. With ifd = 8 and i = 3 the pointer is written at 8 + 2 + 36 + 8 = 54. This needs
        // entries to be in the order of the file.
        if (::pwrite(fd, bytes.data(), bytes.size(), off_t(end)) != ssize_t(bytes.size()) ||
            ::pwrite(fd, pointer, 4, off_t(ifd + 2 + i * 12 + 8)) != 4)
            return false;
        // Moves past filler and block, so that the GPS IFD lands behind the EXIF one.
        end += bytes.size();
    }
    return true;
}

// Sets all tags, streams the rows, writes the directory and closes libtiff's handle. The EXIF and
// GPS IFDs are added after that, through the OutputFile's own descriptor, and finish comes last.
bool writeTiffFile(const std::string& path, const Image16& image, const OutputMetadata& m, const WriteOptions& o,
                   Problem& problem) {
    // These handlers belong to the whole process, so other users of libtiff in it are silenced as
    // well.
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    OutputFile file;
    if (!file.begin(path, true, problem)) return false;
    const size_t rowSamples = size_t(image.width) * 3;
    // Counts three channels even when grey output will hold one, so the estimate for grey is on
    // the high side.
    const uint64_t pixelBytes = uint64_t(rowSamples) * image.height * (o.depth / 8);
    const uint64_t metadataBytes = m.iccProfile.size() + m.xmp.size() + m.iptc.size() + (1u << 20);
    // The choice must be made before the first byte, because BigTIFF has a different header, and
    // the compressed size is still unknown. The uncompressed size is used, plus a margin of 1/64
    // and 1 MiB beside the metadata. 30000 x 24000 pixels at 16 bits take 4,320,000,000 bytes,
    // above 4,294,967,296, so "w8" is chosen; at 8 bits they take half and stay classic.
    const bool big = pixelBytes + metadataBytes + pixelBytes / 64 >= (uint64_t(1) << 32);
    const int fd = ::dup(file.descriptor());  // libtiff closes its own
    TIFF* tif = fd < 0 ? nullptr : TIFFFdOpen(fd, path.c_str(), big ? "w8" : "w");
    if (!tif) {
        // When TIFFFdOpen fails it leaves the descriptor open, so the duplicate is closed here.
        if (fd >= 0) ::close(fd);
        problem = file.diskError();
        return false;
    }
    const uint16_t compression = o.compression == TiffCompression::Deflate ? COMPRESSION_ADOBE_DEFLATE
                                 : o.compression == TiffCompression::Lzw   ? COMPRESSION_LZW
                                                                           : COMPRESSION_NONE;
    // TIFFSetField takes its values as variadic arguments and converts nothing, so the casts here
    // and below must match the type libtiff reads for each tag.
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(image.width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(image.height));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(o.depth));
    const size_t channels = o.grey ? 1 : 3, outSamples = size_t(image.width) * channels;
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(channels));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, o.grey ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, m.orientation >= 1 && m.orientation <= 8 ? m.orientation : 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    // The predictor stores differences between neighbouring pixels, which compress better. It is
    // defined for LZW and Deflate, so uncompressed files go without the tag.
    if (compression != COMPRESSION_NONE) TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    // Strips of about 256 KiB before compression.
    const uint32_t rowsPerStrip = uint32_t(std::max<uint64_t>(1, (256u << 10) / (outSamples * (o.depth / 8))));
    // A 16-bit colour row of 6000 pixels takes 36,000 bytes, and 262,144 / 36,000 gives 7 rows a
    // strip. A row longer than 256 KiB still gets a strip of its own, and a low image gets one
    // strip of its full height.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, std::min<uint32_t>(rowsPerStrip, uint32_t(image.height)));
    // A zero denominator counts as 1, so 300/0 is written as 300 and nothing is divided by zero.
    TIFFSetField(tif, TIFFTAG_XRESOLUTION,
                 float(m.xResolutionNumerator) / float(std::max(1u, m.xResolutionDenominator)));
    TIFFSetField(tif, TIFFTAG_YRESOLUTION,
                 float(m.yResolutionNumerator) / float(std::max(1u, m.yResolutionDenominator)));
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, m.resolutionUnit);
    const std::pair<ttag_t, const std::string*> strings[] = {
        {TIFFTAG_MAKE, &m.make},         {TIFFTAG_MODEL, &m.model},   {TIFFTAG_SOFTWARE, &m.software},
        {TIFFTAG_DATETIME, &m.dateTime}, {TIFFTAG_ARTIST, &m.artist}, {TIFFTAG_COPYRIGHT, &m.copyright}};
    for (const auto& [tag, text] : strings)
        if (!text->empty()) TIFFSetField(tif, tag, text->c_str());
    if (!m.iccProfile.empty())
        TIFFSetField(tif, TIFFTAG_ICCPROFILE, uint32_t(m.iccProfile.size()), m.iccProfile.data());
    if (!m.xmp.empty()) TIFFSetField(tif, TIFFTAG_XMLPACKET, uint32_t(m.xmp.size()), m.xmp.data());
    if (!m.imageDescription.empty()) TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, m.imageDescription.c_str());
    if (!m.iptc.empty()) TIFFSetField(tif, TIFFTAG_RICHTIFFIPTC, uint32_t(m.iptc.size()), m.iptc.data());
    // The EXIF and GPS IFDs follow the image once it is written (a BigTIFF goes without them).
    const bool exif = (!m.exifEntries.empty() || !m.gpsEntries.empty()) && !big;
    // The zero reserves an entry in the first IFD. Adding an entry later would mean rewriting the
    // directory, while overwriting its value changes 4 bytes in place. The condition matches the
    // one in appendIfdsToFile: an empty block has no placeholder and is skipped there.
    if (exif && !m.exifEntries.empty()) TIFFSetField(tif, TIFFTAG_EXIFIFD, uint64_t(0));
    if (exif && !m.gpsEntries.empty()) TIFFSetField(tif, TIFFTAG_GPSIFD, uint64_t(0));

    // The predictor works in place, so every row goes through a copy of its own.
    std::vector<uint16_t> row16(o.depth == 16 ? outSamples : 0);
    // One of the two row buffers stays empty; the branches below use the one that fits the depth.
    std::vector<uint8_t> row8(o.depth == 8 ? outSamples : 0);
    bool ok = true;
    for (int32_t y = 0; y < image.height && ok; ++y) {
        const uint16_t* source = image.samples.data() + size_t(y) * rowSamples;
        void* row;
        if (o.depth == 8 && !o.grey) {
            rowTo8Bit(source, row8.data(), rowSamples);
            row = row8.data();
        } else if (o.depth == 8) {
            // Pixel x starts at source[x * 3], so grey output reads samples 0, 3, 6 and so on.
            for (size_t x = 0; x < outSamples; ++x) row8[x] = to8Bit(source[x * 3]);
            row = row8.data();
        } else if (!o.grey) {
            std::copy(source, source + rowSamples, row16.begin());
            row = row16.data();
        } else {
            for (size_t x = 0; x < outSamples; ++x) row16[x] = source[x * 3];
            row = row16.data();
        }
        ok = TIFFWriteScanline(tif, row, uint32_t(y), 0) == 1;
    }
    // Written explicitly so that a failure is seen, since TIFFClose returns nothing.
    ok = ok && TIFFWriteDirectory(tif) == 1;
    // Runs after a failed row too, as it frees the handle and the duplicate descriptor. It must
    // come before appendIfdsToFile, which reads the directory back from the file.
    TIFFClose(tif);
    if (!ok || (exif && !appendIfdsToFile(file.descriptor(), m))) {
        problem = file.diskError();
        return false;
    }
    return file.finish(problem, o.replace);
}

// ---- PNG

struct PngFailure {
    // Filled by setjmp in encodePng and valid while that call is running; a jump after it has
    // returned is undefined.
    std::jmp_buf jump;
};

// libpng does not allow its error handler to return, so control goes back to the setjmp in
// encodePng.
void pngError(png_structp png, png_const_charp) {
    std::longjmp(static_cast<PngFailure*>(png_get_error_ptr(png))->jump, 1);
}
void pngWarning(png_structp, png_const_charp) {}

// Everything the PNG encoder is handed, made before it runs, since its errors jump out past any destructor.
struct PngJob {
    // Both pointers are borrowed from writePngFile's caller, which keeps the objects alive for the
    // whole call.
    const Image16* image;
    const OutputMetadata* m;
    int depth;
    bool grey;
    std::vector<uint8_t> exif;
    std::string xmp;
    std::string iptc;  // as a raw IPTC profile: its length and its bytes in hexadecimal, 72 digits a line
    // Reused for each row; holds one byte a sample at depth 8 and two at depth 16.
    std::vector<uint8_t> row;
};

std::string rawIptcProfile(const std::vector<uint8_t>& iptc) {
    if (iptc.empty()) return "";
    const std::vector<uint8_t> resource = iptcResource(iptc);
    char length[16];
    // Counts the resource's bytes, header and padding included, not the digits. Five bytes of
    // records make an 18-byte resource, so the line reads 18, right-aligned in eight columns, and
    // 36 digits follow.
    std::snprintf(length, sizeof length, "%8zu", resource.size());
    std::string text = std::string("\nIPTC profile\n") + length + "\n";
    static const char* const kDigits = "0123456789abcdef";
    for (size_t i = 0; i < resource.size(); ++i) {
        text += kDigits[resource[i] >> 4], text += kDigits[resource[i] & 15];
        // 36 bytes make a line of 72 digits. The second test ends a shorter last line, and since
        // both are in one condition, a length that is a multiple of 36 does not get an extra empty
        // line.
        if (i % 36 == 35 || i + 1 == resource.size()) text += '\n';
    }
    return text;
}

// The encoder's run, alone in a function of its own with nothing to destroy; false when the library failed.
bool encodePng(png_structp png, png_infop info, FILE* stream, PngJob& job, PngFailure& failure) {
    // setjmp gives 0 when called directly and 1 when pngError jumps back here. Keep locals in this
    // function trivial: jumping past a std::string or std::vector declared below would skip its
    // destructor, which is undefined behaviour.
    if (setjmp(failure.jump) != 0) return false;
    const Image16& image = *job.image;
    const OutputMetadata& m = *job.m;
    png_init_io(png, stream);
    png_set_benign_errors(png, 1);  // a profile libpng finds odd is kept, not refused
    png_set_IHDR(png, info, uint32_t(image.width), uint32_t(image.height), job.depth,
                 job.grey ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // Units 2 and 3 are TIFF's inch and centimetre, while pHYs counts pixels a metre. 300 per inch
    // gives 300 * 39.3700787 + 0.5 = 11811.5, cut to 11811. With any other unit there is no
    // absolute size to state, and the chunk is left out.
    if (m.resolutionUnit == 2 || m.resolutionUnit == 3) {
        const double perMetre = m.resolutionUnit == 2 ? 39.3700787 : 100.0;
        const uint32_t x =
            uint32_t(double(m.xResolutionNumerator) / std::max(1u, m.xResolutionDenominator) * perMetre + 0.5);
        const uint32_t y =
            uint32_t(double(m.yResolutionNumerator) / std::max(1u, m.yResolutionDenominator) * perMetre + 0.5);
        png_set_pHYs(png, info, x, y, PNG_RESOLUTION_METER);
    }
    if (!m.iccProfile.empty())
        png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, m.iccProfile.data(),
                     uint32_t(m.iccProfile.size()));
    // PNG's eXIf chunk takes the bare TIFF-style block, without the prefix that JPEG's APP1 needs.
    if (!job.exif.empty()) png_set_eXIf_1(png, info, uint32_t(job.exif.size()), job.exif.data());
    // Cleared because libpng also reads fields that are not set below, such as the language
    // pointers of the XMP entry. texts counts the slots in use, so IPTC takes slot 0 when there is
    // no XMP.
    png_text text[2]{};
    int texts = 0;
    if (!job.xmp.empty()) {
        text[texts].compression = PNG_ITXT_COMPRESSION_NONE;
        text[texts].key = const_cast<char*>("XML:com.adobe.xmp");
        text[texts].text = job.xmp.data();
        // libpng takes the length of an iTXt entry from itxt_length and that of a zTXt entry from
        // text_length, hence the different fields.
        text[texts++].itxt_length = job.xmp.size();
    }
    if (!job.iptc.empty()) {
        text[texts].compression = PNG_TEXT_COMPRESSION_zTXt;
        text[texts].key = const_cast<char*>("Raw profile type iptc");
        text[texts].text = job.iptc.data();
        text[texts++].text_length = job.iptc.size();
    }
    if (texts > 0) png_set_text(png, info, text, texts);
    // Writes the header and the chunks that precede the pixels, so the settings above have to be
    // made by now.
    png_write_info(png, info);
    const size_t rowSamples = size_t(image.width) * 3, step = job.grey ? 3 : 1;
    uint8_t* row = job.row.data();
    for (int32_t y = 0; y < image.height; ++y) {
        const uint16_t* source = image.samples.data() + size_t(y) * rowSamples;
        // i walks the source samples and o the output samples. For grey, i = 0, 3, 6 fills o = 0,
        // 1, 2.
        for (size_t i = 0, o = 0; i < rowSamples; i += step, ++o) {
            // PNG stores 16-bit samples high byte first. Splitting them by shifts gives that on
            // any machine: 0x1234 becomes 0x12, 0x34.
            if (job.depth == 8)
                row[o] = to8Bit(source[i]);
            else
                row[2 * o] = uint8_t(source[i] >> 8), row[2 * o + 1] = uint8_t(source[i]);
        }
        png_write_row(png, row);
    }
    png_write_end(png, nullptr);  // nothing follows the rows (with info, libpng would write eXIf again)
    return true;
}

bool writePngFile(const std::string& path, const Image16& image, const OutputMetadata& m, const WriteOptions& o,
                  Problem& problem) {
    OutputFile file;
    FILE* stream = file.beginStream(path, problem);
    if (!stream) return false;
    // The order follows PngJob's members. The last one is the row buffer: 1000 colour pixels at 16
    // bits need 1000 * 3 * 2 = 6000 bytes.
    PngJob job{&image,
               &m,
               o.depth,
               o.grey,
               exifBlock(m),
               std::string(m.xmp.begin(), m.xmp.end()),
               rawIptcProfile(m.iptc),
               std::vector<uint8_t>(size_t(image.width) * (o.grey ? 1 : 3) * (o.depth / 8))};
    PngFailure failure;
    // The address of failure is what pngError gets back from png_get_error_ptr, so failure must
    // outlive png.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, pngError, pngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    const bool ok = png && info && encodePng(png, info, stream, job, failure);
    // Reached after success and failure alike, since the jump ends inside encodePng. A struct that
    // could not be created is passed as nullptr.
    png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
    if (!ok) {
        problem = file.diskError();
        return false;
    }
    return file.finish(problem, o.replace);
}

// ---- JPEG

struct JpegFailure {
    // Must stay the first member: libjpeg knows just the address of manager, and jpegError casts
    // it back to the whole struct.
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// error_exit must not return either; the jump leads to the setjmp in encodeJpeg.
void jpegError(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegFailure*>(info->err)->jump, 1); }
void jpegMessage(j_common_ptr) {}

// Everything the JPEG encoder is handed, made before it runs, since its errors jump out past any destructor.
struct JpegJob {
    const Image16* image;
    const OutputMetadata* m;
    int quality;
    bool grey;
    // The three marker buffers hold complete payloads, identifying prefix included. An empty one
    // means that its marker is not written.
    std::vector<uint8_t> exifApp1, xmpApp1, iptcApp13, row;
};

// The encoder's run, alone in a function of its own with nothing to destroy; false when the library failed.
bool encodeJpeg(jpeg_compress_struct& info, FILE* stream, JpegJob& job, JpegFailure& failure) {
    // Stands before jpeg_create_compress because that call can already report an error through
    // info.err. As in encodePng, nothing with a destructor may be declared below.
    if (setjmp(failure.jump) != 0) return false;
    const Image16& image = *job.image;
    const OutputMetadata& m = *job.m;
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, stream);
    info.image_width = JDIMENSION(image.width);
    info.image_height = JDIMENSION(image.height);
    info.input_components = job.grey ? 1 : 3;
    info.in_color_space = job.grey ? JCS_GRAYSCALE : JCS_RGB;
    // The defaults depend on in_color_space, so that is set first. They also overwrite the other
    // parameters, so quality, sampling and density have to follow this call.
    jpeg_set_defaults(&info);
    // TRUE limits the quantisation values to the 8 bits that baseline JPEG allows, which matters
    // at low qualities.
    jpeg_set_quality(&info, job.quality, TRUE);
    // From quality 90 the colour is kept at full resolution (4:4:4): halved, it shows as 8 x 8 blocks in dark,
    // smooth backgrounds once they are brightened.
    if (!job.grey && job.quality >= 90)
        for (int c = 0; c < 3; ++c) info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;
    // The density set below is stored in the JFIF header, so it reaches the file only when
    // exifApp1 is empty.
    info.write_JFIF_header = job.exifApp1.empty();  // EXIF's APP1 comes first when there is one
    if (m.resolutionUnit == 2 || m.resolutionUnit == 3) {
        // JFIF numbers inch and centimetre 1 and 2, one less than TIFF. Densities are whole 16-bit
        // numbers: 7205/100 becomes 72, and anything above 65535 is capped.
        info.density_unit = UINT8(m.resolutionUnit - 1);
        info.X_density =
            UINT16(std::min<uint32_t>(65535, m.xResolutionNumerator / std::max(1u, m.xResolutionDenominator)));
        info.Y_density =
            UINT16(std::min<uint32_t>(65535, m.yResolutionNumerator / std::max(1u, m.yResolutionDenominator)));
    }
    // Extra markers are accepted between this call and the first row, so the blocks below cannot
    // move out of that gap.
    jpeg_start_compress(&info, TRUE);
    if (!job.exifApp1.empty())
        jpeg_write_marker(&info, JPEG_APP0 + 1, job.exifApp1.data(), unsigned(job.exifApp1.size()));
    // libjpeg splits the profile over as many APP2 markers as it needs, so it has no size test
    // like the other blocks.
    if (!m.iccProfile.empty()) jpeg_write_icc_profile(&info, m.iccProfile.data(), unsigned(m.iccProfile.size()));
    if (!job.xmpApp1.empty()) jpeg_write_marker(&info, JPEG_APP0 + 1, job.xmpApp1.data(), unsigned(job.xmpApp1.size()));
    if (!job.iptcApp13.empty())
        jpeg_write_marker(&info, JPEG_APP0 + 13, job.iptcApp13.data(), unsigned(job.iptcApp13.size()));
    const size_t rowSamples = size_t(image.width) * 3;
    for (int32_t y = 0; y < image.height; ++y) {
        const uint16_t* source = image.samples.data() + size_t(y) * rowSamples;
        if (job.grey)
            for (int32_t x = 0; x < image.width; ++x) job.row[size_t(x)] = to8Bit(source[size_t(x) * 3]);
        else
            rowTo8Bit(source, job.row.data(), rowSamples);
        JSAMPROW rows[1] = {job.row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    // Flushes what is still buffered and writes the end marker. libjpeg raises an error here if
    // fewer than image_height rows were handed over.
    jpeg_finish_compress(&info);
    return true;
}

bool writeJpegFile(const std::string& path, const Image16& image, const OutputMetadata& m, const WriteOptions& o,
                   Problem& problem) {
    // Tested before the temporary file is made, so the caller learns the size and the limit
    // instead of getting a general failure from the encoder.
    if (image.width > 65500 || image.height > 65500) {
        problem = formatLimit(path, image, 65500);
        return false;
    }
    OutputFile file;
    FILE* stream = file.beginStream(path, problem);
    if (!stream) return false;
    // The row has room for three channels; grey output uses the first third.
    JpegJob job{&image, &m, o.quality, o.grey, {}, {}, {}, std::vector<uint8_t>(size_t(image.width) * 3)};
    // A marker's 16-bit length counts its own 2 bytes, leaving 65533 for the payload. With the
    // 6-byte prefix the block may take up to 65527 bytes; a larger one is left out and the image
    // is still written.
    if (const std::vector<uint8_t> exif = exifBlock(m); exif.size() + 6 <= 65533) {
        job.exifApp1 = {'E', 'x', 'i', 'f', 0, 0};
        job.exifApp1.insert(job.exifApp1.end(), exif.begin(), exif.end());
    }
    // The test is on m.iptc because iptcResource returns its 12-byte header even for empty input.
    // The 14 bytes are the 13 characters of the signature and its terminating zero.
    if (const std::vector<uint8_t> resource = iptcResource(m.iptc); !m.iptc.empty() && resource.size() + 14 <= 65533) {
        const char* photoshop = "Photoshop 3.0";
        job.iptcApp13.assign(photoshop, photoshop + std::strlen(photoshop) + 1);
        job.iptcApp13.insert(job.iptcApp13.end(), resource.begin(), resource.end());
    }
    // The + 1 takes in the terminating zero, which is part of the prefix. An XMP packet that does
    // not fit one marker with it is left out.
    const size_t nsLength = std::strlen(kXmpNamespace) + 1;
    if (!m.xmp.empty() && m.xmp.size() + nsLength <= 65533) {
        job.xmpApp1.assign(kXmpNamespace, kXmpNamespace + nsLength);
        job.xmpApp1.insert(job.xmpApp1.end(), m.xmp.begin(), m.xmp.end());
    }
    jpeg_compress_struct info{};
    JpegFailure failure;
    // Fills the manager with libjpeg's defaults, so the two overrides must come after it. The
    // default error_exit would end the process.
    info.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = jpegError;
    failure.manager.output_message = jpegMessage;
    const bool ok = encodeJpeg(info, stream, job, failure);
    // Needed on both outcomes. info starts zeroed, so this is valid even if jpeg_create_compress
    // did not finish.
    jpeg_destroy_compress(&info);
    // The stream's own error flag is checked as well, so a write error fails the job even if the
    // encoder reported none.
    if (!ok || std::ferror(stream)) {
        problem = file.diskError();
        return false;
    }
    return file.finish(problem, o.replace);
}

// ---- WebP

bool writeWebpFile(const std::string& path, const Image16& image, const OutputMetadata& m, const WriteOptions& o,
                   Problem& problem) {
    if (image.width > WEBP_MAX_DIMENSION || image.height > WEBP_MAX_DIMENSION) {
        problem = formatLimit(path, image, WEBP_MAX_DIMENSION);
        return false;
    }
    // WebPEncodeRGB takes the image in one call, so the whole 8-bit copy is in memory here, three
    // bytes a pixel. o.grey is not consulted.
    std::vector<uint8_t> rgb(image.samples.size());
    rowTo8Bit(image.samples.data(), rgb.data(), rgb.size());
    uint8_t* encoded = nullptr;
    const size_t size =
        WebPEncodeRGB(rgb.data(), image.width, image.height, image.width * 3, float(o.quality), &encoded);
    // libwebp allocated the bitstream, so it has to be released with WebPFree. Declared before
    // mux, it is also destroyed after it.
    std::unique_ptr<uint8_t, void (*)(void*)> bitstream(encoded, WebPFree);
    rgb = {};
    if (size == 0) {
        problem = problemAt(Reason::EncoderFailed, path);
        return false;
    }
    std::unique_ptr<WebPMux, void (*)(WebPMux*)> mux(WebPMuxNew(), WebPMuxDelete);
    const WebPData imageData{encoded, size};
    const std::vector<uint8_t> exif = exifBlock(m);
    // WebP has no chunk for IPTC, so m.iptc is not written. Chunk names have four characters, and
    // the blank in "XMP " is part of the name.
    const std::pair<const char*, const std::vector<uint8_t>*> chunks[] = {
        {"ICCP", &m.iccProfile}, {"EXIF", &exif}, {"XMP ", &m.xmp}};
    // The last argument, 0, tells the mux to refer to the data without copying it, here and for
    // the chunks below. The bitstream, exif and m must therefore stay unchanged until
    // WebPMuxAssemble has run.
    bool ok = mux && WebPMuxSetImage(mux.get(), &imageData, 0) == WEBP_MUX_OK;
    for (const auto& [name, bytes] : chunks) {
        const WebPData chunk{bytes->data(), bytes->size()};
        if (ok && !bytes->empty()) ok = WebPMuxSetChunk(mux.get(), name, &chunk, 0) == WEBP_MUX_OK;
    }
    WebPData assembled{nullptr, 0};
    // Builds the complete file in a new block of memory, which whole then owns and frees.
    ok = ok && WebPMuxAssemble(mux.get(), &assembled) == WEBP_MUX_OK;
    std::unique_ptr<const uint8_t, void (*)(const void*)> whole(assembled.bytes,
                                                                [](const void* p) { WebPFree(const_cast<void*>(p)); });
    if (!ok) {
        problem = problemAt(Reason::EncoderFailed, path);
        return false;
    }
    // The temporary file is made once all bytes are ready, so an encoder failure leaves the disk
    // alone.
    OutputFile file;
    if (!file.begin(path, false, problem)) return false;
    if (!writeFully(file.descriptor(), assembled.bytes, assembled.size)) {
        problem = file.diskError();
        return false;
    }
    return file.finish(problem, o.replace);
}

}  // namespace

bool writeImageFile(const std::string& path, const Image16& image, const OutputMetadata& metadata,
                    const WriteOptions& options, Problem& problem) {
    // The writers index samples by width and height with no tests of their own and rely on this
    // one. A 4 x 2 image must hold exactly 24 samples, for grey output too.
    if (image.width < 1 || image.height < 1 || image.samples.size() != size_t(image.width) * image.height * 3) {
        problem = problemAt(Reason::EmptyImage, path);
        return false;
    }
    // Past this point depth is 8 or 16, which the writers count on: the PNG rows, for one, treat
    // any depth but 8 as 16.
    if (!formatHoldsDepth(options.format, options.depth)) {
        problem = problemAt(Reason::FormatLimit, path, std::to_string(options.depth) + " bits a sample");
        return false;
    }
    switch (options.format) {
        case ImageFormat::Tiff:
            return writeTiffFile(path, image, metadata, options, problem);
        case ImageFormat::Png:
            return writePngFile(path, image, metadata, options, problem);
        case ImageFormat::Jpeg:
            return writeJpegFile(path, image, metadata, options, problem);
        case ImageFormat::Webp:
            return writeWebpFile(path, image, metadata, options, problem);
    }
    return false;
}

}  // namespace tv
