// Metadata of every format the loader reads, found where each format keeps it: JPEG's APP1 and APP2 segments,
// PNG's and WebP's chunks, HEIF's items through libheif, and TIFF's directory. Reads stop at the image data
// and take at most 16 MiB of any one block.
#include <libheif/heif.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "base/quiet_stderr.h"
#include "imageio/metadata.h"
#include "imageio/tiff_file.h"

namespace tv {
namespace {

// Bounds both the bytes read for one block and the output of inflateAll, so a length field in a
// file cannot demand an arbitrary allocation.
constexpr uint64_t kMaxBlock = 16u << 20;

// length bytes at offset, at most kMaxBlock of them, inside the file.
bool readBlock(const TiffFile& file, uint64_t offset, std::vector<uint8_t>& out, uint64_t length) {
    // Checked before the resize: the length often comes straight from a 32-bit field of the file.
    // When refused, out is unchanged.
    if (length > kMaxBlock || !file.inside(offset, length)) return false;
    out.resize(length);
    return file.readAt(offset, out.data(), length);
}

// The length is passed in because several signatures contain zero bytes, at which a string
// function would stop.
bool startsWith(const std::vector<uint8_t>& data, const char* prefix, size_t length) {
    return data.size() >= length && std::memcmp(data.data(), prefix, length) == 0;
}

// An EXIF block, with or without JPEG's "Exif\0\0" in front.
void captureExifBlock(const std::vector<uint8_t>& block, OutputMetadata& m) {
    // Offsets inside the block count from the TIFF header, so the prefix has to be skipped before
    // the block is opened as a TIFF.
    size_t at = startsWith(block, "Exif\0\0", 6) ? 6 : 0;
    TiffFile tiff;
    if (tiff.openBytes(block.data() + at, block.size() - at)) captureFromTiff(tiff, m);
}

// The IPTC records of Photoshop's image resources (from at on): the resource 0x0404 of an "8BIM" block.
void captureIptcResource(const std::vector<uint8_t>& data, size_t at, OutputMetadata& m) {
    // Twelve bytes are the smallest resource: signature 4, id 2, empty name 2, size 4. The walk
    // ends at the first block without the signature.
    while (at + 12 <= data.size() && std::memcmp(data.data() + at, "8BIM", 4) == 0) {
        const uint16_t id = bigEndian16(data.data() + at + 4);
        size_t name = 1 + size_t(data[at + 6]);  // a Pascal string, padded to an even length
        // The length byte counts towards the padding: an empty name takes 2 bytes, one of 3
        // characters takes 4, one of 4 takes 6.
        name += name & 1;
        const size_t sizeAt = at + 6 + name;
        // A long name may reach past the end. This test has to precede the next one, whose
        // subtraction would otherwise wrap.
        if (sizeAt + 4 > data.size()) return;
        const uint64_t size = bigEndian32(data.data() + sizeAt);
        if (size > data.size() - sizeAt - 4) return;
        if (id == 0x0404) {
            m.iptc.assign(data.begin() + ptrdiff_t(sizeAt + 4), data.begin() + ptrdiff_t(sizeAt + 4 + size));
            return;
        }
        // Data is padded to an even length too, so a resource of 5 bytes is passed by 6.
        at = sizeAt + 4 + size + (size & 1);
    }
}

// Walks the segments from behind the two-byte start marker. The length field counts itself but not
// the marker: a segment at 2 with length 16 has 14 bytes of payload from 6 on, and the next one
// starts at 20.
void captureJpeg(const TiffFile& file, OutputMetadata& m) {
    // Keyed by chunk number, so the profile is joined in the right order even when the segments
    // are not; a repeated number replaces the earlier chunk.
    std::map<int, std::vector<uint8_t>> iccChunks;
    uint64_t at = 2;
    std::vector<uint8_t> head, segment;
    while (readBlock(file, at, head, 4) && head[0] == 0xFF) {
        const uint8_t marker = head[1];
        if (marker == 0xDA || marker == 0xD9) break;  // the image data starts
        const uint32_t length = bigEndian16(head.data() + 2);
        // A length below 2 would wrap in the subtraction.
        if (length < 2 || !readBlock(file, at + 4, segment, length - 2)) break;
        if (marker == 0xE1 && startsWith(segment, "Exif\0\0", 6)) {
            captureExifBlock(segment, m);
        } else if (marker == 0xE1 && startsWith(segment, "http://ns.adobe.com/xap/1.0/\0", 29)) {
            m.xmp.assign(segment.begin() + 29, segment.end());
        } else if (marker == 0xED && startsWith(segment, "Photoshop 3.0\0", 14)) {
            captureIptcResource(segment, 14, m);
        } else if (marker == 0xE2 && startsWith(segment, "ICC_PROFILE\0", 12) && segment.size() > 14) {
            // Byte 12 is the chunk's number and byte 13 the number of chunks; the profile data
            // starts at 14.
            iccChunks[segment[12]].assign(segment.begin() + 14, segment.end());
        }
        at += 2 + length;
    }
    // Without any chunk the profile m already holds is kept.
    if (!iccChunks.empty()) {
        m.iccProfile.clear();
        for (const auto& [sequence, bytes] : iccChunks)
            m.iccProfile.insert(m.iccProfile.end(), bytes.begin(), bytes.end());
    }
}

// zlib data of at most kMaxBlock bytes once inflated.
bool inflateAll(const uint8_t* data, size_t length, std::vector<uint8_t>& out) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    z.next_in = const_cast<uint8_t*>(data);
    // The cast loses nothing, since callers pass parts of blocks that readBlock has limited to
    // kMaxBlock.
    z.avail_in = uInt(length);
    out.clear();
    int status = Z_OK;
    uint8_t buffer[65536];
    while (status == Z_OK) {
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        status = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
        // Tested after each buffer, so out exceeds the limit by at most 64 KiB before the loop
        // stops.
        if (out.size() > kMaxBlock) status = Z_MEM_ERROR;
    }
    inflateEnd(&z);
    // Truncated or damaged data ends the loop with another status and gives false, though out may
    // hold a part by then.
    return status == Z_STREAM_END;
}

// A chunk is a length, a type, the data and a checksum, four bytes each besides the data, hence
// the step of 12 + length. Chunks of other types, image data included, are stepped over unread, so
// metadata stored behind the pixels is found as well.
void capturePng(const TiffFile& file, OutputMetadata& m) {
    uint64_t at = 8;
    std::vector<uint8_t> head, data;
    while (readBlock(file, at, head, 8)) {
        const uint32_t length = bigEndian32(head.data());
        const std::string type(head.begin() + 4, head.end());
        if (type == "IEND") break;
        if (type == "eXIf" || type == "iCCP" || type == "iTXt") {
            if (!readBlock(file, at + 8, data, length)) break;
            if (type == "eXIf") captureExifBlock(data, m);
            if (type == "iCCP") {
                // name, a zero, the compression method, then the profile deflated
                const size_t name = size_t(std::find(data.begin(), data.end(), uint8_t(0)) - data.begin());
                std::vector<uint8_t> profile;
                // With the name "icc" the zero is at 3 and the deflated data starts at 5. When no
                // zero is found, name equals data.size() and this test fails before anything is
                // subtracted.
                if (name + 2 <= data.size() && inflateAll(data.data() + name + 2, data.size() - name - 2, profile))
                    m.iccProfile = std::move(profile);
            }
            if (type == "iTXt" && startsWith(data, "XML:com.adobe.xmp\0", 18) && data.size() > 20) {
                // keyword, compression flag and method, language tag and translated keyword, then the text
                const bool compressed = data[18] != 0;
                // The keyword with its zero fills bytes 0 to 17 and the two flags are 18 and 19.
                // Each round skips one zero-terminated string, so two empty ones move text from 20
                // to 22. A missing zero puts text one past the size, which the test below rejects.
                size_t text = 20;
                for (int skip = 0; skip < 2 && text < data.size(); ++skip)
                    text = size_t(std::find(data.begin() + text, data.end(), uint8_t(0)) - data.begin()) + 1;
                if (text <= data.size()) {
                    std::vector<uint8_t> xmp(data.begin() + text, data.end()), inflated;
                    if (!compressed)
                        m.xmp = std::move(xmp);
                    else if (inflateAll(xmp.data(), xmp.size(), inflated))
                        m.xmp = std::move(inflated);
                }
            }
        }
        at += 12 + uint64_t(length);
    }
}

void captureWebp(const TiffFile& file, OutputMetadata& m) {
    uint64_t at = 12;
    std::vector<uint8_t> head, data;
    while (readBlock(file, at, head, 8)) {
        // Here the type comes first and the length is little-endian, the reverse of PNG.
        const uint32_t length = littleEndian32(head.data() + 4);
        const std::string type(head.begin(), head.begin() + 4);
        // A wanted chunk that cannot be read is passed over and the walk goes on.
        if ((type == "ICCP" || type == "EXIF" || type == "XMP ") && readBlock(file, at + 8, data, length)) {
            if (type == "ICCP") m.iccProfile = data;
            if (type == "EXIF") captureExifBlock(data, m);
            if (type == "XMP ") m.xmp = data;
        }
        // Chunks are padded to an even length: one of 5 bytes advances by 8 + 5 + 1 = 14. The sum
        // is 64-bit, so a huge length leads past the end of the file, where the next read fails
        // and ends the loop.
        at += 8 + uint64_t(length) + (length & 1);
    }
}

void captureHeif(const std::string& path, OutputMetadata& m) {
    // Declared first, so it is destroyed last and still covers the release of the handle and the
    // context.
    const QuietStandardError quiet;
    std::unique_ptr<heif_context, void (*)(heif_context*)> context(heif_context_alloc(), heif_context_free);
    if (!context || heif_context_read_from_file(context.get(), path.c_str(), nullptr).code != heif_error_Ok) return;
    heif_image_handle* raw = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &raw).code != heif_error_Ok) return;
    std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)> handle(raw, heif_image_handle_release);
    const heif_color_profile_type profile = heif_image_handle_get_color_profile_type(handle.get());
    // Only these two kinds hold an ICC profile as raw bytes; a file that describes its colours by
    // code numbers alone leaves m's profile as it is.
    if (profile == heif_color_profile_type_prof || profile == heif_color_profile_type_rICC) {
        const size_t size = heif_image_handle_get_raw_color_profile_size(handle.get());
        std::vector<uint8_t> icc(size);
        if (size > 0 && size <= kMaxBlock &&
            heif_image_handle_get_raw_color_profile(handle.get(), icc.data()).code == heif_error_Ok)
            m.iccProfile = std::move(icc);
    }
    // Room for 16 IDs: blocks beyond these are not looked at.
    heif_item_id ids[16];
    const int count = heif_image_handle_get_list_of_metadata_block_IDs(handle.get(), nullptr, ids, 16);
    for (int i = 0; i < count; ++i) {
        const std::string type = heif_image_handle_get_metadata_type(handle.get(), ids[i]);
        const std::string content = heif_image_handle_get_metadata_content_type(handle.get(), ids[i]);
        const size_t size = heif_image_handle_get_metadata_size(handle.get(), ids[i]);
        if (size == 0 || size > kMaxBlock) continue;
        std::vector<uint8_t> data(size);
        if (heif_image_handle_get_metadata(handle.get(), ids[i], data.data()).code != heif_error_Ok) continue;
        if (type == "Exif" && size > 4) {
            // The block starts with the offset of the TIFF header past these four bytes.
            const uint32_t skip = bigEndian32(data.data());
            // An offset of 0 starts the block at byte 4, an offset of 6 at byte 10. The size above
            // 4 tested before keeps size - 4 from wrapping.
            if (skip <= size - 4) captureExifBlock(std::vector<uint8_t>(data.begin() + 4 + skip, data.end()), m);
        } else if (type == "mime" && content == "application/rdf+xml") {
            m.xmp = std::move(data);
        }
    }
}

}  // namespace

namespace {

// Everything file (open at path) carries, by its format.
void captureAll(TiffFile& file, const std::string& path, OutputMetadata& m) {
    // Twelve bytes reach the end of the longest signature test, RIFF with WEBP at 8; a shorter
    // file gives nothing. What matches no signature is tried as a TIFF. HEIF gets the path because
    // libheif opens the file itself.
    std::vector<uint8_t> magic;
    if (!readBlock(file, 0, magic, 12)) return;
    if (magic[0] == 0xFF && magic[1] == 0xD8)
        captureJpeg(file, m);
    else if (startsWith(magic, "\x89PNG\r\n\x1a\n", 8))
        capturePng(file, m);
    else if (startsWith(magic, "RIFF", 4) && std::memcmp(magic.data() + 8, "WEBP", 4) == 0)
        captureWebp(file, m);
    else if (std::memcmp(magic.data() + 4, "ftyp", 4) == 0)
        captureHeif(path, m);
    else
        captureFromTiff(file, m);
}

}  // namespace

void captureImageMetadata(const std::string& path, OutputMetadata& m) {
    TiffFile file;
    if (file.open(path)) captureAll(file, path, m);
}

void captureImageMetadata(TiffFile& file, const std::string& path, OutputMetadata& m) { captureAll(file, path, m); }

void captureTiffMetadata(const std::string& path, OutputMetadata& m) {
    TiffFile file;
    if (!file.open(path)) return;
    captureFromTiff(file, m);
    // The second pass runs only while m has no profile, be it from this file or from before the
    // call.
    if (!m.iccProfile.empty()) return;
    // Captured into a separate object, so that only the profile is taken over and the other fields
    // of m stay as captureFromTiff left them.
    OutputMetadata all;
    captureAll(file, path, all);
    m.iccProfile = std::move(all.iccProfile);
}

}  // namespace tv
