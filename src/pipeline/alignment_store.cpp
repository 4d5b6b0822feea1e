#include "pipeline/alignment_store.h"

#include <utility>

#include "base/file_helpers.h"

namespace tv {

AlignmentStore::AlignmentStore(int32_t frames, int32_t width, int32_t height, std::string spoolDirectory,
                               uint64_t memoryBudget)
    : width_(width), height_(height), directory_(std::move(spoolDirectory)),
      inMemory_(uint64_t(frames) * uint64_t(width) * uint64_t(height) * sizeof(float) <= memoryBudget),
      works_(inMemory_ ? size_t(frames) : 0), thumbnails_(size_t(frames)) {}

bool AlignmentStore::put(int32_t k, const GrayImage& work, const ColourThumbnail& thumbnail) {
    thumbnails_[size_t(k)] = thumbnail;
    if (work.width != width_ || work.height != height_) return false;
    if (inMemory_) {
        works_[size_t(k)] = work;
        return true;
    }
    if (spoolFailed_) return false;
    if (!spool_.exists() && !spool_.createSpool(directory_, "tamrivolen_alignment", true)) return !(spoolFailed_ = true);
    const size_t bytes = work.data.size() * sizeof(float);
    if (!spoolHasRoom(spool_.descriptor(), bytes) ||
        !writeFullyAt(spool_.descriptor(), uint64_t(k) * bytes, work.data.data(), bytes))
        return !(spoolFailed_ = true);
    return true;
}

bool AlignmentStore::work(int32_t k, GrayImage& work) const {
    if (inMemory_) {
        work = works_[size_t(k)];
        return work.width == width_ && work.height == height_;
    }
    if (spoolFailed_ || !spool_.exists()) return false;
    work = GrayImage::uninitialized(width_, height_);
    const size_t bytes = work.data.size() * sizeof(float);
    return readFullyAt(spool_.descriptor(), uint64_t(k) * bytes, work.data.data(), bytes);
}

}  // namespace tv
