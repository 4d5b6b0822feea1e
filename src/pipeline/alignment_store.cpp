/*
 * Keeps one working image per frame as 16-bit samples, either in a vector per frame or in a single
 * spool file, a choice the constructor makes once from the size of the whole stack. put() converts
 * and stores, and work() converts back from the same place. A spool failure is remembered, and
 * from then on both refuse.
 */
#include "pipeline/alignment_store.h"

#include <algorithm>
#include <utility>

#include "base/file_helpers.h"

namespace tv {
namespace {

// Working images are held as 16-bit samples of twice the working range (values 0 ... 2: an image brought up to
// the first frame's mean may pass 1), 3e-5 apart, which no estimate tells from the floats they came from.
constexpr float kStep = 32767.5f;

// Rounds to the nearest sample: 1.0 becomes 32768, and 2.0 gives 65535.5, held to 65535. The
// limits come before the cast because converting a float outside the range of uint16_t is
// undefined; a NaN becomes 0.
void toSamples(const GrayImage& work, SampleBuffer& samples) {
    samples.resize(work.data.size());
    for (size_t i = 0; i < work.data.size(); ++i) {
        const float v = work.data[i] * kStep + 0.5f;
        samples[i] = static_cast<uint16_t>(v > 0.0f ? (v < 65535.0f ? v : 65535.0f) : 0.0f);
    }
}

// The caller sizes work first; its size decides how many samples are read.
void fromSamples(const uint16_t* samples, GrayImage& work) {
    const float step = 1.0f / kStep;
    for (size_t i = 0; i < work.data.size(); ++i) work.data[i] = float(samples[i]) * step;
}

}  // namespace

AlignmentStore::AlignmentStore(int32_t frames, int32_t width, int32_t height, std::string spoolDirectory,
                               uint64_t memoryBudget)
    : width_(width), height_(height), directory_(std::move(spoolDirectory)),
      inMemory_(uint64_t(frames) * uint64_t(width) * uint64_t(height) * sizeof(uint16_t) <= memoryBudget),
      works_(inMemory_ ? size_t(frames) : 0), thumbnails_(size_t(frames)) {}

// The thumbnail is stored even when the image is refused.
bool AlignmentStore::put(int32_t k, const GrayImage& work, const ColourThumbnail& thumbnail) {
    thumbnails_[size_t(k)] = thumbnail;
    if (work.width != width_ || work.height != height_) return false;
    SampleBuffer samples;
    toSamples(work, samples);
    if (inMemory_) {
        works_[size_t(k)] = std::move(samples);
        return true;
    }
    if (spoolFailed_) return false;
    if (!spool_.exists() && !spool_.createSpool(directory_, "tamrivolen_alignment", true)) return !(spoolFailed_ = true);
    // All frames have the same size, so frame k starts at k times that size and frames may be put
    // in any order.
    const size_t bytes = samples.size() * sizeof(uint16_t);
    if (!spoolHasRoom(spool_.descriptor(), bytes) ||
        !writeFullyAt(spool_.descriptor(), uint64_t(k) * bytes, samples.data(), bytes))
        return !(spoolFailed_ = true);
    return true;
}

bool AlignmentStore::work(int32_t k, GrayImage& work) const {
    // The pixels are unset until the conversion, so after false the image must not be used.
    work = GrayImage::uninitialized(width_, height_);
    if (inMemory_) {
        const SampleBuffer& samples = works_[size_t(k)];
        // A frame that was never put has an empty buffer and is refused here.
        if (samples.size() != work.data.size()) return false;
        fromSamples(samples.data(), work);
        return true;
    }
    if (spoolFailed_ || !spool_.exists()) return false;
    SampleBuffer samples(work.data.size());
    if (!readFullyAt(spool_.descriptor(), uint64_t(k) * samples.size() * sizeof(uint16_t), samples.data(),
                     samples.size() * sizeof(uint16_t)))
        return false;
    fromSamples(samples.data(), work);
    return true;
}

}  // namespace tv
