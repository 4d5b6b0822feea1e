// Frame geometry without alignment; the normal alignment (each frame's motion against the previous one on the
// working images, the pairwise transforms chained to the middle frame); the precise alignment (each frame
// against the middle frame, refined at full resolution); then the common crop.
#include "pipeline/frame_geometry.h"

#if defined(__linux__)
#include <sys/resource.h>
#endif

#include <chrono>
#include <ctime>
#include <utility>

#include "align/crop.h"
#include "align/motion.h"
#include "align/refine.h"
#include "base/read_ahead.h"
#include "imageio/loader.h"
#include "imageio/strip_access.h"
#include "pipeline/output_lines.h"

namespace tv {

StageError measureFirstFrame(const std::vector<std::string>& inputs, FrameGeometry& geometry) {
    // An uncompressed 16-bit RGB TIFF is measured from its layout alone (the fusion pass reads its pixels);
    // any other frame is decoded.
    TiffStripIndex strips;
    if (buildStripIndex(inputs[0], strips)) {
        geometry.sourceWidth = strips.width;
        geometry.sourceHeight = strips.height;
    } else {
        std::string message;
        AlignFrame frame;
        if (!prepareAlignFrame(inputs[0], frame, false, message)) return {Failure::IoRead, message};
        geometry.sourceWidth = frame.fullWidth;
        geometry.sourceHeight = frame.fullHeight;
    }
    geometry.transforms.assign(inputs.size(), identityTransform());
    geometry.cropRect = {0, 0, geometry.sourceWidth, geometry.sourceHeight};
    geometry.aligned = false;
    return {};
}

namespace {

// Processor time the calling thread spent in its own code, in seconds: what decoding costs, whatever else the
// machine runs. Time in the system is left out: a first decode spends much of it faulting in a fresh frame
// buffer, which later decodes into reused buffers do not pay, and judging a decoder by it would keep frames by
// chance.
double threadUserSeconds() {
#if defined(RUSAGE_THREAD)
    rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) == 0)
        return double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) * 1e-6;
#endif
#if defined(CLOCK_THREAD_CPUTIME_ID)
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
#else
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
#endif
}

// Decodes frame k and forms its alignment images; the decoded frame is offered to kept, with the processor
// time its decoding took in the decoder's own code.
bool prepareFrame(const std::string& path, int32_t k, bool withLuma, KeptFrames* kept, AlignFrame& frame,
                  std::string& message) {
    Image16 image;
    const double start = threadUserSeconds();
    if (!loadImage(path, image, message)) return false;
    const double seconds = threadUserSeconds() - start;
    buildAlignFrame(image, frame, withLuma);
    if (kept) kept->offer(k, image, seconds);
    return true;
}

void finishAlignment(int32_t W, int32_t H, std::vector<FrameTransform> transforms, bool crop, FrameGeometry& geometry) {
    geometry.sourceWidth = W;
    geometry.sourceHeight = H;
    geometry.transforms = std::move(transforms);
    geometry.aligned = true;
    geometry.cropRect = crop ? commonCrop(W, H, geometry.transforms) : CropRect{0, 0, W, H};
}

}  // namespace

StageError alignNeighbours(const std::vector<std::string>& inputs, bool breathing, bool crop,
                           const JobProgress& progress, FrameGeometry& geometry, KeptFrames* kept) {
    const int32_t N = static_cast<int32_t>(inputs.size());
    std::string message;
    // Each frame is decoded and reduced while the previous pair is estimated.
    ReadAhead<AlignFrame> frames(indicesInOrder(N), [&](int32_t k, AlignFrame& frame, std::string& failure) {
        return prepareFrame(inputs[k], k, false, kept, frame, failure);
    });
    AlignFrame previous;
    if (!frames.take(previous, message)) return {Failure::IoRead, message};
    const int32_t W = previous.fullWidth, H = previous.fullHeight;
    const float s0 = previous.workScale;
    // Each frame's pyramid is built once and serves both pairs the frame is part of.
    MotionPyramid previousPyramid = buildMotionPyramid(std::move(previous.work), false);
    progress.aligning(0);
    std::vector<FrameTransform> pairwise(N, identityTransform());
    for (int32_t k = 1; k < N; ++k) {
        progress.aligning(k);
        AlignFrame current;
        if (!frames.take(current, message)) return {Failure::IoRead, message};
        if (current.fullWidth != W || current.fullHeight != H)
            return {Failure::DimensionMismatch, msg::dimensionMismatch(k + 1)};
        MotionPyramid currentPyramid = buildMotionPyramid(std::move(current.work), false);
        MotionEstimate m = estimateMotion(previousPyramid, currentPyramid, breathing);
        if (s0 > 0) m.tx /= s0, m.ty /= s0;
        pairwise[k] = similarityTransform(m.s, m.theta, m.tx, m.ty);
        previousPyramid = std::move(currentPyramid);
    }
    finishAlignment(W, H, chainToReference(pairwise, N / 2), crop, geometry);
    return {};
}

StageError alignToReference(const std::vector<std::string>& inputs, bool crop, const JobProgress& progress,
                            FrameGeometry& geometry, KeptFrames* kept) {
    const int32_t N = static_cast<int32_t>(inputs.size()), r = N / 2;
    std::string message;
    progress.analysingReference();
    // The reference first, then the other frames in input order, each prepared while the one before is refined.
    std::vector<int32_t> order = indicesInOrder(N, r);
    order.insert(order.begin(), r);
    ReadAhead<AlignFrame> frames(std::move(order), [&](int32_t k, AlignFrame& frame, std::string& failure) {
        return prepareFrame(inputs[k], k, true, kept, frame, failure);
    });
    AlignFrame reference;
    if (!frames.take(reference, message)) return {Failure::IoRead, message};
    const int32_t W = reference.fullWidth, H = reference.fullHeight;
    const std::vector<RefPoint> points = analyzeReference(reference.luma);
    reference.luma = Luma16{};
    const MotionPyramid referencePyramid = buildMotionPyramid(std::move(reference.work), true);
    std::vector<FrameTransform> transforms(N, identityTransform());
    int32_t handled = 1;
    for (int32_t k = 0; k < N; ++k) {
        if (k == r) continue;
        progress.aligningPrecisely(++handled);
        AlignFrame frame;
        if (!frames.take(frame, message)) return {Failure::IoRead, message};
        if (frame.fullWidth != W || frame.fullHeight != H)
            return {Failure::DimensionMismatch, msg::dimensionMismatch(k + 1, "基准照片")};
        MotionEstimate m = estimateMotion(referencePyramid, buildMotionPyramid(std::move(frame.work), true), false);
        if (reference.workScale > 0) m.tx /= reference.workScale, m.ty /= reference.workScale;
        transforms[k] = refineTransform(frame.luma, points, m);
    }
    finishAlignment(W, H, std::move(transforms), crop, geometry);
    return {};
}

}  // namespace tv
