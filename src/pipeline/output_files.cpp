#include "pipeline/output_files.h"

#include <utility>

#include "imageio/image_writers.h"
#include "imageio/metadata.h"

namespace tv {
namespace {

// image at path in options' format, turned upright when outputs say so, with metadata that tells its orientation
// and its size.
std::optional<Problem> writeImage(const std::string& path, const Image16& image, OutputMetadata metadata,
                                  const JobOutputs& outputs, const WriteOptions& options) {
    Problem problem;
    const bool turns = outputs.upright && metadata.orientation >= 2 && metadata.orientation <= 8;
    const Image16 turned = turns ? orientedUpright(image, metadata.orientation) : Image16{};
    const Image16& written = turns ? turned : image;
    if (outputs.upright) metadata.orientation = 1;
    setExifDimensions(metadata, written.width, written.height);
    if (!writeImageFile(path, written, metadata, options, problem)) return problem;
    return std::nullopt;
}

}  // namespace

OutputMetadata carriedMetadata(const std::string& firstFrame, const JobOutputs& outputs) {
    OutputMetadata m;
    if (outputs.ownTiff) {
        captureTiffMetadata(firstFrame, m);
        return m;
    }
    captureImageMetadata(firstFrame, m);
    if (!outputs.software.empty()) m.software = outputs.software;
    return m;
}

std::optional<Problem> writeResult(const std::string& path, const Image16& image, const OutputMetadata& carried,
                                   const JobOutputs& outputs) {
    if (!outputs.ownTiff) return writeImage(path, image, carried, outputs, outputs.result);
    Problem problem;
    if (!writeTiff(path, image, carried, problem)) return problem;
    return std::nullopt;
}

PlacedFrameOutputs::PlacedFrameOutputs(const JobOutputs& outputs, const OutputMetadata& carried, int32_t smoothing)
    : outputs_(outputs), carried_(carried), smoothing_(smoothing) {}

std::optional<Problem> PlacedFrameOutputs::add(int32_t k, const Image16& frame) {
    if (!outputs_.depthMap.empty()) {
        if (!sharpest_) sharpest_.emplace(frame.width, frame.height, smoothing_);
        sharpest_->add(k, frame);
    }
    if (outputs_.alignedFolder.empty()) return std::nullopt;
    const std::string path = alignedFramePath(outputs_.alignedFolder, k);
    const WriteOptions aligned{ImageFormat::Tiff, 16, TiffCompression::Deflate, 95};
    if (auto problem = writeImage(path, frame, carried_, outputs_, aligned)) return problem;
    written_.push_back(path);
    return std::nullopt;
}

std::optional<Problem> PlacedFrameOutputs::finish(int32_t frames) {
    if (!sharpest_) return std::nullopt;
    WriteOptions map = outputs_.result;
    ImageFormat format{};
    formatOfPath(outputs_.depthMap, format);
    map.format = format, map.depth = formatHoldsDepth(format, 16) ? 16 : 8;
    if (auto problem = writeImage(outputs_.depthMap, sharpest_->finalize(frames), carried_, outputs_, map))
        return problem;
    written_.push_back(outputs_.depthMap);
    return std::nullopt;
}

}  // namespace tv
