// Placed rows of the fusion pass. Rows of a frame that moved are formed with the same resampling as a whole
// warped frame (warpRowsHere), from the decoded frame or from the band of source rows that sourceRowRange says
// they need, so every way gives the same bits.
#include "pipeline/frame_rows.h"

#include <algorithm>
#include <cmath>

#include "align/exposure.h"
#include "align/warp.h"
#include "base/parallel_rows.h"
#include "imageio/loader.h"
#include "pipeline/output_lines.h"

namespace tv {

Placement placementOf(int32_t W, int32_t H, const FrameTransform& T, const CropRect& rect) {
    Placement p;
    p.sourceWidth = W, p.sourceHeight = H;
    p.transform = T;
    p.rect = rect;
    p.rowsAsStored = isNearIdentity(T, W, H) && rect.x == 0 && rect.width == W;
    p.asStored = p.rowsAsStored && rect.y == 0 && rect.height == H;
    return p;
}

Placement placementOf(const FrameGeometry& geometry, int32_t k, bool crop) {
    const int32_t W = geometry.sourceWidth, H = geometry.sourceHeight;
    return placementOf(W, H, geometry.aligned ? geometry.transforms[k] : identityTransform(),
                       geometry.aligned && crop ? geometry.cropRect : CropRect{0, 0, W, H});
}

RowRange sourceRowRange(int32_t W, int32_t H, const FrameTransform& T, const CropRect& rect, int32_t y, int32_t rows) {
    if (rows < 1 || H < 1) return {0, 0};
    const int64_t a = int64_t(rect.y) + y, b = a + rows;
    if (isNearIdentity(T, W, H)) {
        const int32_t r0 = static_cast<int32_t>(std::clamp<int64_t>(a, 0, H - 1));
        return {r0, r0 < b ? static_cast<int32_t>(std::min<int64_t>(H, b)) : r0 + 1};
    }
    double lowest = H, highest = -1;
    const double span = rect.width < 2 ? 0.0 : double(rect.width - 1);
    for (int32_t m = 0; m <= 8; ++m) {
        const double xs = rect.x + m * 0.125 * span;
        for (const int64_t row : {a, b - 1}) {
            const MappedPoint p = mapPoint(T, W, H, xs, double(row));
            lowest = std::min(lowest, p.y);
            highest = std::max(highest, p.y);
        }
    }
    // Mapped rows beyond the frame (or beyond integer range) are held at the frame's edges.
    auto held = [&](double v) { return !(v > -1e9) ? -1e9 : (v > 1e9 ? 1e9 : v); };
    const int64_t low = static_cast<int64_t>(std::floor(held(lowest))) - 6;
    const int64_t high = static_cast<int64_t>(std::ceil(held(highest))) + 7;
    const int32_t r0 = static_cast<int32_t>(std::clamp<int64_t>(low, 0, H - 1));
    const int32_t r1 = r0 < high ? static_cast<int32_t>(std::min<int64_t>(H, high)) : r0 + 1;
    return {r0, r1};
}

PlacedFrame placeDecoded(Image16 frame, const Placement& placement, int32_t k) {
    auto held = std::make_shared<Image16>(std::move(frame));
    PlacedFrame placed;
    placed.index = k;
    placed.width = placement.rect.width, placed.height = placement.rect.height;
    placed.rows = [held, placement](int32_t y0, int32_t y1, uint16_t* rows, std::string&) {
        warpRowsHere(*held, 0, held->width, held->height, placement.transform, placement.rect, y0, y1 - y0, rows);
        return true;
    };
    placed.whole = [held, placement](Image16& whole, std::string&) {
        // The warp and the cut are formed together (a frame that did not move is only cut), which gives the same
        // pixels as cutting the whole warped frame.
        if (placement.asStored)
            whole = std::move(*held);
        else
            whole = warpFrame(*held, placement.transform, placement.rect);
        *held = Image16{};
        return true;
    };
    return placed;
}

FileFrame::FileFrame(TiffStripIndex index, const Placement& placement)
    : index_(std::move(index)), placement_(placement) {}

bool FileFrame::open(std::string& message) { return file_.fd >= 0 || openStripFile(index_, file_, message); }

void FileFrame::close() {
    TiffFile closed;
    std::swap(closed.fd, file_.fd);
}

bool FileFrame::read(int32_t y0, int32_t y1, uint16_t* rows, std::string& message) const {
    const Placement& p = placement_;
    if (p.rowsAsStored) return readStripRowsInto(index_, file_, p.rect.y + y0, p.rect.y + y1, rows, message);
    const int32_t W = p.sourceWidth, H = p.sourceHeight;
    const RowRange range = sourceRowRange(W, H, p.transform, p.rect, y0, y1 - y0);
    Image16 band;
    band.resizeForOverwrite(W, range.r1 - range.r0);  // every row is read
    if (!readStripRowsInto(index_, file_, range.r0, range.r1, band.samples.data(), message)) return false;
    warpRowsHere(band, range.r0, W, H, p.transform, p.rect, y0, y1 - y0, rows);
    return true;
}

bool placeFromFile(std::shared_ptr<FileFrame> file, int32_t k, PlacedFrame& frame, std::string& message) {
    if (!file->open(message)) return false;
    frame = PlacedFrame{};
    frame.index = k;
    frame.width = file->placement().rect.width, frame.height = file->placement().rect.height;
    frame.fromFile = true;
    frame.rows = [file](int32_t y0, int32_t y1, uint16_t* rows, std::string& why) {
        return file->read(y0, y1, rows, why);
    };
    frame.whole = [file, w = frame.width, h = frame.height](Image16& whole, std::string& why) {
        whole.resizeForOverwrite(w, h);  // every row is read
        const bool read = readRowsInParallel([&](int32_t y0, int32_t y1, uint16_t* rows,
                                                 std::string& failure) { return file->read(y0, y1, rows, failure); },
                                             0, h, size_t(w) * 3, whole.samples.data(), why);
        file->close();
        return read;
    };
    return true;
}

FrameRows::FrameRows(const std::vector<std::string>& inputs, const FrameGeometry& geometry, bool crop, KeptFrames* kept,
                     bool fromFiles)
    : inputs_(inputs),
      geometry_(geometry),
      crop_(crop),
      kept_(kept),
      fromFiles_(fromFiles),
      ahead_(indicesInOrder(static_cast<int32_t>(inputs.size())), [this](int32_t k, Source& source, std::string& why) {
          if (kept_ && kept_->take(k, source.decoded)) return true;
          // A frame of another size is reported when it is taken, whichever way it came.
          if (fromFiles_ && placementOf(geometry_, k, crop_).rowsAsStored && buildStripIndex(inputs_[k], source.index))
              return true;
          source.index = TiffStripIndex{};
          return loadImage(inputs_[k], source.decoded, why);
      }, [this](int32_t k) {
          // A frame kept in memory is handed over, and an uncompressed 16-bit RGB TIFF read, in about the time its
          // bytes take to copy: read ahead, it would only be held in memory beside the frame being fused, at the
          // fusion's peak. Decoders and reads from the spool overlap the fusion.
          TiffStripIndex index;
          return !(kept_ && kept_->holdsInMemory(k)) && !buildStripIndex(inputs_[k], index);
      }) {}

namespace {

// frame with every sample it hands out multiplied by its exposure gains.
PlacedFrame withGains(PlacedFrame frame, const ChannelGains& gains) {
    const size_t rowSamples = size_t(frame.width) * 3;
    frame.rows = [rows = std::move(frame.rows), gains, rowSamples](int32_t y0, int32_t y1, uint16_t* out,
                                                                   std::string& message) {
        if (!rows(y0, y1, out, message)) return false;
        applyGains(out, size_t(y1 - y0) * rowSamples, gains);
        return true;
    };
    frame.whole = [whole = std::move(frame.whole), gains, rowSamples](Image16& image, std::string& message) {
        if (!whole(image, message)) return false;
        ParallelRows(image.height, [&](int32_t y0, int32_t y1) {
            applyGains(&image.samples[size_t(y0) * rowSamples], size_t(y1 - y0) * rowSamples, gains);
        });
        return true;
    };
    return frame;
}

}  // namespace

StageError FrameRows::take(int32_t k, PlacedFrame& frame) {
    const bool gained = !geometry_.gains.empty() && !isUnit(geometry_.gains[size_t(k)]);
    if (StageError error = takePlaced(k, frame); error || !gained) return error;
    frame = withGains(std::move(frame), geometry_.gains[size_t(k)]);
    return {};
}

StageError FrameRows::takePlaced(int32_t k, PlacedFrame& frame) {
    Source source;
    std::string message;
    if (!ahead_.take(source, message)) return {Failure::IoRead, message};
    const bool fromFile = !source.index.path.empty();
    const int32_t width = fromFile ? source.index.width : source.decoded.width;
    const int32_t height = fromFile ? source.index.height : source.decoded.height;
    if (width != geometry_.sourceWidth || height != geometry_.sourceHeight)
        return {Failure::DimensionMismatch, msg::dimensionMismatch(k + 1)};
    const Placement placement = placementOf(geometry_, k, crop_);
    if (!fromFile) {
        frame = placeDecoded(std::move(source.decoded), placement, k);
        return {};
    }
    if (!placeFromFile(std::make_shared<FileFrame>(std::move(source.index), placement), k, frame, message))
        return {Failure::IoRead, message};
    return {};
}

}  // namespace tv
