// Strip-wise exact median. Rows are read with positioned reads through the strip index, warped with the same
// resampling as whole frames, and reduced by the median comparator network (the selection rule for more than
// 64 frames).
#include "fusion/strip_median.h"

#include <algorithm>
#include <cmath>

#include "align/warp.h"
#include "base/parallel_rows.h"
#include "base/process_settings.h"
#include "fusion/median_kernels.h"

namespace tv {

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

void warpStripRows(const Image16& band, int32_t r0, int32_t W, int32_t H, const FrameTransform& T, const CropRect& rect,
                   int32_t y, int32_t rows, uint16_t* slot) {
    warpRows(band, r0, W, H, T, rect, y, rows, slot);
}

void medianOfStrip(const uint16_t* stack, int32_t n, int32_t wOut, int32_t rows, int32_t y, Image16& output) {
    if (n < 1 || rows < 1 || wOut < 1) return;
    const size_t rowSamples = size_t(wOut) * 3;
    std::vector<const uint16_t*> slots(n);
    for (int32_t k = 0; k < n; ++k) slots[k] = stack + size_t(k) * size_t(rows) * rowSamples;
    medianOfRows(medianNetworkFor(n), slots.data(), n, rows, rowSamples,
                 output.samples.data() + size_t(y) * rowSamples);
}

int32_t stripRows(int32_t wOut, int32_t hOut, int32_t n, uint64_t stackBudget) {
    const uint64_t rowOfAll = uint64_t(std::max(wOut, 1)) * uint64_t(std::max(n, 1)) * 6;
    const uint64_t rowsBudget = rowOfAll >= stackBudget ? 1 : stackBudget / rowOfAll;
    return static_cast<int32_t>(std::min<uint64_t>(std::max(hOut, 1), rowsBudget));
}

namespace {

// A frame that did not move, over whole rows, is its own warp: its rows are the slot's rows.
bool readsDirectly(const FrameTransform& T, const CropRect& rect, int32_t W, int32_t H) {
    return rect.x == 0 && rect.width == W && isNearIdentity(T, W, H);
}

// Output rows y .. y + rows - 1 when every frame reads directly (files open as files), band by band of all
// frames on every thread.
bool medianOfDirectRows(const std::vector<TiffStripIndex>& frames, const std::vector<TiffFile>& files,
                        const CropRect& rect, int32_t y, int32_t rows, const MedianNetwork& network, uint64_t bandBytes,
                        Image16& output, std::string& message) {
    const size_t rowSamples = size_t(rect.width) * 3;
    const MedianRowReader read = [&](int32_t k, int32_t first, int32_t count, uint16_t* slot, std::string& why) {
        const int32_t r0 = rect.y + y + first;
        return readStripRowsInto(frames[k], files[k], r0, r0 + count, slot, why);
    };
    return medianOfReadRows(network, static_cast<int32_t>(frames.size()), rows, rowSamples, bandBytes, read,
                            output.samples.data() + size_t(y) * rowSamples, message);
}

}  // namespace

bool stripMedian(const std::vector<TiffStripIndex>& frames, const std::vector<FrameTransform>& transforms,
                 const CropRect& rect, int32_t W, int32_t H, uint64_t stackBudget,
                 const std::function<void(int32_t strip, int32_t strips)>& reportStrip, Image16& output,
                 std::string& message, uint64_t directBandBytes) {
    const int32_t n = static_cast<int32_t>(frames.size());
    const int32_t wOut = rect.width, hOut = rect.height;
    if (n < 1 || wOut < 1 || hOut < 1) {
        output.reset(wOut, hOut);
        return true;
    }
    output.resizeForOverwrite(wOut, hOut);  // every strip writes all of its rows
    const int32_t stripH = stripRows(wOut, hOut, n, stackBudget);
    const int32_t strips = (hOut + stripH - 1) / stripH;
    const size_t rowSamples = size_t(wOut) * 3;
    const MedianNetwork network = medianNetworkFor(n);
    bool direct = true;
    for (int32_t k = 0; k < n && direct; ++k) direct = readsDirectly(transforms[k], rect, W, H);
    // Every slot of a strip is written before it is read, so the buffer is not cleared first. Frames that all
    // read directly need no strip of all frames.
    std::vector<uint16_t, DefaultInitAllocator<uint16_t>> stack;
    Image16 band;
    for (int32_t s = 0; s * stripH < hOut; ++s) {
        reportStrip(s, strips);
        const int32_t y = s * stripH, rows = std::min(hOut - y, stripH);
        if (direct) {
            // Files that cannot all be open at once (too many for the process) take the strip path below from
            // here on, which opens one at a time and reports a file that cannot be opened at all.
            std::vector<TiffFile> files(n);
            std::string unopened;
            for (int32_t k = 0; k < n && direct; ++k) direct = openStripFile(frames[k], files[k], unopened);
            if (direct) {
                if (!medianOfDirectRows(frames, files, rect, y, rows, network, directBandBytes, output, message))
                    return false;
                continue;
            }
        }
        if (stack.empty()) stack.resize(rowSamples * size_t(n) * size_t(stripH));
        for (int32_t k = 0; k < n; ++k) {
            uint16_t* slot = stack.data() + size_t(k) * size_t(rows) * rowSamples;
            const RowRange range = sourceRowRange(W, H, transforms[k], rect, y, rows);
            if (readsDirectly(transforms[k], rect, W, H)) {
                if (!readStripRowsInto(frames[k], range.r0, range.r1, slot, message)) return false;
                continue;
            }
            if (!readStripRows(frames[k], range.r0, range.r1, band, message)) return false;
            warpStripRows(band, range.r0, W, H, transforms[k], rect, y, rows, slot);
        }
        medianOfStrip(stack.data(), n, wOut, rows, y, output);
    }
    return true;
}

}  // namespace tv
