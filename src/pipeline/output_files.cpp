#include "pipeline/output_files.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <utility>

#include "base/cancellation.h"
#include "base/file_helpers.h"
#include "base/temporary_file.h"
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
    WriteOptions how = options;
    how.replace = outputs.replace;
    setExifDimensions(metadata, written.width, written.height);
    if (!writeImageFile(path, written, metadata, how, problem)) return problem;
    return std::nullopt;
}

// Now as EXIF writes a date ("YYYY:MM:DD HH:MM:SS", local time), or the time SOURCE_DATE_EPOCH names (seconds since
// 1970, for outputs that must come out the same on every run).
std::string nowAsExifDate() {
    std::time_t now = std::time(nullptr);
    if (const char* fixed = std::getenv("SOURCE_DATE_EPOCH")) {
        char* end = nullptr;
        const long long seconds = std::strtoll(fixed, &end, 10);
        if (end != fixed && *end == '\0' && seconds >= 0) now = std::time_t(seconds);
    }
    std::tm local{};
    if (!localtime_r(&now, &local)) return "";
    char text[32];
    return std::strftime(text, sizeof text, "%Y:%m:%d %H:%M:%S", &local) ? text : "";
}

// A writer's problem about the file written at path, naming it as it was given.
Problem named(Problem problem, const std::string& path, const std::string& given) {
    if (problem.path == path) problem.path = given;
    return problem;
}

}  // namespace

OutputMetadata carriedMetadata(const std::string& firstFrame, const JobOutputs& outputs) {
    OutputMetadata m;
    if (outputs.ownTiff) {
        captureTiffMetadata(firstFrame, m);
        return m;
    }
    if (outputs.firstFrame)
        m = *outputs.firstFrame;
    else
        captureImageMetadata(firstFrame, m);
    if (!outputs.software.empty()) m.software = outputs.software;
    m.dateTime = nowAsExifDate();  // when the result was made; the EXIF's DateTimeOriginal tells when it was taken
    return m;
}

std::optional<Problem> writeResult(const std::string& path, const Image16& image, const OutputMetadata& carried,
                                   const JobOutputs& outputs) {
    if (!outputs.ownTiff) return writeImage(path, image, carried, outputs, outputs.result);
    Problem problem;
    if (!writeTiff(path, image, carried, problem)) return problem;
    return std::nullopt;
}

std::optional<Problem> checkWritable(const std::string& path) {
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::absolute(path, ec).parent_path();
    while (!folder.empty() && !std::filesystem::exists(folder, ec) && folder != folder.parent_path())
        folder = folder.parent_path();
    TemporaryFile probe;
    errno = 0;
    if (probe.createBeside((folder / "probe").string(), false)) return std::nullopt;
    return problemAt(Reason::OutputNotCreated, path, systemText(errno));
}

PlacedFrameOutputs::PlacedFrameOutputs(const JobOutputs& outputs, const OutputMetadata& carried, int32_t smoothing)
    : outputs_(outputs), carried_(carried), smoothing_(smoothing) {
    if (outputs_.alignedFolder.empty()) return;
    std::error_code ec;
    folderMade_ = !std::filesystem::exists(outputs_.alignedFolder, ec);
    cancelSlot_ = registerFileSeries(outputs_.alignedFolder, "aligned_", ".tif", folderMade_);
}

PlacedFrameOutputs::~PlacedFrameOutputs() {
    if (!kept_) {
        for (const std::string& path : aligned_) ::unlink(path.c_str());
        if (folderMade_ && !outputs_.alignedFolder.empty()) ::rmdir(outputs_.alignedFolder.c_str());
    }
    unregisterFileSeries(cancelSlot_);
}

std::optional<Problem> PlacedFrameOutputs::add(int32_t k, const Image16& frame) {
    if (!outputs_.depthMap.empty()) {
        if (!sharpest_) sharpest_.emplace(frame.width, frame.height, smoothing_);
        sharpest_->add(k, frame);
    }
    if (outputs_.alignedFolder.empty()) return std::nullopt;
    const std::string given = alignedFramePath(outputs_.alignedFolder, k), path = resolvedPath(given);
    const WriteOptions aligned{ImageFormat::Tiff, 16, TiffCompression::Deflate, 95};
    OutputMetadata metadata = carried_;
    if (!outputs_.software.empty()) metadata.software = outputs_.software + kAlignedFrameSoftware;
    // A cancel that comes while the frame is written waits until the handlers know it is there: else one renamed
    // into place just before the cancel would stay, and keep its folder.
    const CancelSignalsHeld held;
    if (auto problem = writeImage(path, frame, std::move(metadata), outputs_, aligned)) return named(*problem, path, given);
    written_.push_back(path);
    aligned_.push_back(path);
    seriesWritten(cancelSlot_, int32_t(aligned_.size()));
    return std::nullopt;
}

std::optional<Problem> PlacedFrameOutputs::finish(int32_t frames) {
    if (!sharpest_) return std::nullopt;
    WriteOptions map = outputs_.result;
    ImageFormat format{};
    formatOfPath(outputs_.depthMap, format);
    map.format = format, map.depth = formatHoldsDepth(format, 16) ? 16 : 8, map.grey = true;
    OutputMetadata metadata = carried_;
    if (!outputs_.software.empty()) metadata.software = outputs_.software + kDepthMapSoftware;
    const std::string path = resolvedPath(outputs_.depthMap);
    if (auto problem = writeImage(path, sharpest_->finalize(frames), std::move(metadata), outputs_, map))
        return named(*problem, path, outputs_.depthMap);
    written_.push_back(outputs_.depthMap);
    return std::nullopt;
}

}  // namespace tv
