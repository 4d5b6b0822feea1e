// How the median of a job holds every frame's value of a sample at once, chosen by one rule, and the strip loop
// that computes the median of the largest stacks straight from their files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fusion/median_kernels.h"
#include "imageio/image.h"
#include "imageio/strip_access.h"
#include "pipeline/frame_geometry.h"
#include "pipeline/frame_rows.h"

namespace tv {

enum class MedianStrategy { InMemory, Spool, Strips };

inline constexpr uint64_t kMedianMemoryBudget = 805306368;  // 768 MiB of frames at the output size
inline constexpr uint64_t kMedianBandBudget = 402653184;    // 384 MiB of all frames' rows at a time

// The frames at the output size (6 bytes a pixel) stay in memory while they take at most memoryBudget. A larger
// stack is computed strip by strip from its files when every input is an uncompressed 16-bit RGB TIFF in
// strips (indexes then holds them all), and goes through a spool file otherwise, or always when stripsAllowed is
// false (every frame must then reach fusion whole). SizeMismatch for an indexed frame of another size; an
// earlier frame's size is reported even when a later one cannot be indexed.
StageError chooseMedianStrategy(const std::vector<std::string>& inputs, const FrameGeometry& geometry,
                                MedianStrategy& strategy, std::vector<TiffStripIndex>& indexes,
                                uint64_t memoryBudget = kMedianMemoryBudget, bool stripsAllowed = true);

// The median of every frame (all placed on one width x height grid) in strips of output rows whose stack of all
// frames' rows takes at most stackBudget bytes (at least one row): each frame's rows of a strip are read (and
// warped) on every thread, then the strip's median is taken. reportStrip(s, strips) is called before strip s.
// When every frame's rows are its rows as stored and every file can be open at once, no stack is held: each
// thread reads its rows of a strip in bands of directBandBytes of all frames (at least one row) and takes their
// medians while they are in the processor's cache. False with the reader's problem when a read fails.
bool medianByStrips(const std::vector<std::shared_ptr<FileFrame>>& frames, int32_t width, int32_t height,
                    uint64_t stackBudget, const std::function<void(int32_t strip, int32_t strips)>& reportStrip,
                    Image16& output, Problem& problem, uint64_t directBandBytes = kMedianReadBandBytes);

}  // namespace tv
