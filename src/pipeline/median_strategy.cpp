/*
 * Decides where the samples of a median live, then computes the median for stacks read straight
 * from their files. The choice goes from cheapest to most demanding: memory if the stack fits, the
 * spool as the fallback, strips only once every input has been indexed. The strip loop has two
 * paths, one that opens all files together and takes medians as it reads, and one that loads a
 * stack frame by frame. It can change from the first to the second between strips, but never back.
 */
#include "pipeline/median_strategy.h"

#include <algorithm>

#include "fusion/placed_frame.h"
#include "fusion/strip_median.h"

namespace tv {

StageError chooseMedianStrategy(const std::vector<std::string>& inputs, const FrameGeometry& geometry,
                                MedianStrategy& strategy, std::vector<TiffStripIndex>& indexes, uint64_t memoryBudget,
                                bool stripsAllowed) {
    const CropRect& rect = geometry.cropRect;
    const int32_t N = static_cast<int32_t>(inputs.size());
    indexes.clear();
    strategy = MedianStrategy::InMemory;
    // At 6000 x 4000 a frame takes 144,000,000 bytes, so with the default budget 5 frames
    // (720,000,000) stay in memory and 6 (864,000,000) do not.
    if (uint64_t(rect.width) * uint64_t(rect.height) * uint64_t(N) * 6 <= memoryBudget) return {};
    strategy = MedianStrategy::Spool;
    if (!stripsAllowed) return {};
    std::vector<TiffStripIndex> all(N);
    for (int32_t k = 0; k < N; ++k) {
        // A file that cannot be indexed is no error: strategy is already Spool and indexes is
        // still empty, so the job goes on that way.
        if (!buildStripIndex(inputs[k], all[k])) return {};
        if (all[k].width != geometry.sourceWidth || all[k].height != geometry.sourceHeight)
            return sizeMismatch(inputs[k], k + 1, all[k].width, all[k].height, geometry.sourceWidth,
                                geometry.sourceHeight);
    }
    indexes = std::move(all);
    strategy = MedianStrategy::Strips;
    return {};
}

bool medianByStrips(const std::vector<std::shared_ptr<FileFrame>>& frames, int32_t width, int32_t height,
                    uint64_t stackBudget, const std::function<void(int32_t strip, int32_t strips)>& reportStrip,
                    Image16& output, Problem& problem, uint64_t directBandBytes) {
    const int32_t n = static_cast<int32_t>(frames.size());
    if (n < 1 || width < 1 || height < 1) {
        output.reset(width, height);
        return true;
    }
    output.resizeForOverwrite(width, height);  // every strip writes all of its rows
    const int32_t stripH = stripRows(width, height, n, stackBudget);
    // Rounded up, so the last strip may be shorter: 4000 rows in strips of 1100 give 4 strips, the
    // last of 700 rows.
    const int32_t strips = (height + stripH - 1) / stripH;
    const size_t rowSamples = size_t(width) * 3;
    bool direct = std::all_of(frames.begin(), frames.end(), [](auto& f) { return f->placement().rowsAsStored; });
    auto closeAll = [&] {
        for (const auto& frame : frames) frame->close();
    };
    // Every slot of a strip is written before it is read, so the stack is not cleared first.
    std::vector<uint16_t, DefaultInitAllocator<uint16_t>> stack;
    for (int32_t s = 0; s < strips; ++s) {
        reportStrip(s, strips);
        const int32_t y = s * stripH, rows = std::min(height - y, stripH);
        uint16_t* out = output.samples.data() + size_t(y) * rowSamples;
        if (direct) {
            // Files that cannot all be open at once (too many for the process) take the stack from here on, which
            // opens one at a time and reports a file that cannot be opened at all.
            Problem unopened;
            // Stops at the first file that does not open. direct then stays false for the later
            // strips too, and unopened is dropped because the stack path tries the file again.
            for (int32_t k = 0; k < n && direct; ++k) direct = frames[k]->open(unopened);
            if (direct) {
                std::vector<PlacedRows> sources;
                for (const auto& frame : frames)
                    sources.push_back([&frame, y](int32_t i0, int32_t i1, uint16_t* slot, Problem& why) {
                        // The band's rows count from the top of the strip, the file's from the top
                        // of the image, hence y on both ends.
                        return frame->read(y + i0, y + i1, slot, why);
                    });
                const bool read = medianOfReadRows(sources, rows, rowSamples, directBandBytes, out, problem);
                closeAll();
                if (!read) return false;
                continue;
            }
            // Gives back the files that did open before the stack path opens its first one.
            closeAll();
        }
        if (stack.empty()) stack.resize(rowSamples * size_t(n) * size_t(stripH));
        for (int32_t k = 0; k < n; ++k) {
            FileFrame& frame = *frames[k];
            // Slots are spaced by this strip's rows, not by stripH, so the frames lie without gaps
            // in a shorter last strip as well.
            uint16_t* slot = stack.data() + size_t(k) * size_t(rows) * rowSamples;
            const bool read = frame.open(problem) &&
                              readRowsInParallel([&](int32_t y0, int32_t y1, uint16_t* rowsOut,
                                                     Problem& why) { return frame.read(y0, y1, rowsOut, why); },
                                                 y, y + rows, rowSamples, slot, problem);
            // Closed before the result is looked at, so a failed read leaves no file open.
            frame.close();
            if (!read) return false;
        }
        medianOfStrip(stack.data(), n, width, rows, y, output);
    }
    return true;
}

}  // namespace tv
