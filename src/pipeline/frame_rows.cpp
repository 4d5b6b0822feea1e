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

Placement placementOf(const FrameGeometry& geometry, int32_t k) {
    return placementOf(geometry.sourceWidth, geometry.sourceHeight,
                       geometry.aligned ? geometry.transforms[k] : identityTransform(), geometry.cropRect);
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
    placed.rows = [held, placement](int32_t y0, int32_t y1, uint16_t* rows, Problem&) {
        warpRowsHere(*held, 0, held->width, held->height, placement.transform, placement.rect, y0, y1 - y0, rows);
        return true;
    };
    placed.whole = [held, placement](Image16& whole, Problem&) {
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

bool FileFrame::open(Problem& problem) { return file_.fd >= 0 || openStripFile(index_, file_, problem); }

void FileFrame::close() {
    TiffFile closed;
    std::swap(closed.fd, file_.fd);
}

bool FileFrame::read(int32_t y0, int32_t y1, uint16_t* rows, Problem& problem) const {
    const Placement& p = placement_;
    if (p.rowsAsStored) return readStripRowsInto(index_, file_, p.rect.y + y0, p.rect.y + y1, rows, problem);
    const int32_t W = p.sourceWidth, H = p.sourceHeight;
    const RowRange range = sourceRowRange(W, H, p.transform, p.rect, y0, y1 - y0);
    Image16 band;
    band.resizeForOverwrite(W, range.r1 - range.r0);  // every row is read
    if (!readStripRowsInto(index_, file_, range.r0, range.r1, band.samples.data(), problem)) return false;
    warpRowsHere(band, range.r0, W, H, p.transform, p.rect, y0, y1 - y0, rows);
    return true;
}

bool placeFromFile(std::shared_ptr<FileFrame> file, int32_t k, PlacedFrame& frame, Problem& problem) {
    if (!file->open(problem)) return false;
    frame = PlacedFrame{};
    frame.index = k;
    frame.width = file->placement().rect.width, frame.height = file->placement().rect.height;
    frame.fromFile = true;
    frame.rows = [file](int32_t y0, int32_t y1, uint16_t* rows, Problem& why) {
        return file->read(y0, y1, rows, why);
    };
    frame.whole = [file, w = frame.width, h = frame.height](Image16& whole, Problem& why) {
        whole.resizeForOverwrite(w, h);  // every row is read
        const bool read = readRowsInParallel([&](int32_t y0, int32_t y1, uint16_t* rows,
                                                 Problem& failure) { return file->read(y0, y1, rows, failure); },
                                             0, h, size_t(w) * 3, whole.samples.data(), why);
        file->close();
        return read;
    };
    return true;
}

FrameRows::FrameRows(const std::vector<std::string>& inputs, const FrameGeometry& geometry, KeptFrames* kept,
                     bool fromFiles)
    : inputs_(inputs),
      geometry_(geometry),
      kept_(kept),
      fromFiles_(fromFiles),
      probed_(inputs.size()),
      ahead_(indicesInOrder(static_cast<int32_t>(inputs.size())), [this](int32_t k, Source& source, Problem& why) {
          if (kept_ && kept_->take(k, source.decoded)) return true;
          // A frame of another size is reported when it is taken, whichever way it came.
          if (fromFiles_ && !probed_[size_t(k)].path.empty() && placementOf(geometry_, k).rowsAsStored) {
              source.index = std::move(probed_[size_t(k)]);
              return true;
          }
          probed_[size_t(k)] = TiffStripIndex{};
          return loadImage(inputs_[k], source.decoded, why);
      }, [this](int32_t k) {
          // A frame kept in memory is handed over, and an uncompressed 16-bit RGB TIFF read, in about the time its
          // bytes take to copy: read ahead, it would only be held in memory beside the frame being fused, at the
          // fusion's peak. Decoders and reads from the spool overlap the fusion. The file is probed here, once:
          // producing the frame takes the index found (each frame is asked before it is produced).
          if (kept_ && kept_->holdsInMemory(k)) return false;
          return !buildStripIndex(inputs_[k], probed_[size_t(k)]);
      }) {}

namespace {

// frame with every sample it hands out multiplied by its exposure gains.
PlacedFrame withGains(PlacedFrame frame, const ChannelGains& gains) {
    const size_t rowSamples = size_t(frame.width) * 3;
    frame.rows = [rows = std::move(frame.rows), gains, rowSamples](int32_t y0, int32_t y1, uint16_t* out,
                                                                   Problem& problem) {
        if (!rows(y0, y1, out, problem)) return false;
        applyGains(out, size_t(y1 - y0) * rowSamples, gains);
        return true;
    };
    frame.whole = [whole = std::move(frame.whole), gains, rowSamples](Image16& image, Problem& problem) {
        if (!whole(image, problem)) return false;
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
    Problem problem;
    if (!ahead_.take(source, problem)) return problem;
    const bool fromFile = !source.index.path.empty();
    const int32_t width = fromFile ? source.index.width : source.decoded.width;
    const int32_t height = fromFile ? source.index.height : source.decoded.height;
    if (width != geometry_.sourceWidth || height != geometry_.sourceHeight)
        return sizeMismatch(inputs_[size_t(k)], k + 1, width, height, geometry_.sourceWidth, geometry_.sourceHeight);
    const Placement placement = placementOf(geometry_, k);
    if (!fromFile) {
        frame = placeDecoded(std::move(source.decoded), placement, k);
        return {};
    }
    if (!placeFromFile(std::make_shared<FileFrame>(std::move(source.index), placement), k, frame, problem))
        return problem;
    return {};
}

}  // namespace tv
