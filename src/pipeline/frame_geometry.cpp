// Frame geometry without alignment; the normal alignment (each frame's motion against the previous one on the
// working images, the pairwise transforms chained to the middle frame); the precise alignment (each frame
// against the middle frame, refined at full resolution); then the common crop.
#include "pipeline/frame_geometry.h"

#if defined(__linux__)
#include <sys/resource.h>
#endif

#include <chrono>
#include <cmath>
#include <ctime>
#include <utility>

#include "align/crop.h"
#include "align/motion.h"
#include "align/refine.h"
#include "base/read_ahead.h"
#include "imageio/loader.h"
#include "imageio/strip_access.h"

namespace tv {

bool implausibleTransform(const FrameTransform& T, int32_t W, int32_t H) {
    const double* h = T.h;
    const double scale = std::hypot(h[0], h[3]), angle = std::atan2(h[3], h[0]);
    return !(scale >= 0.9 && scale <= 1.1) || std::fabs(angle) > 0.1 ||
           std::hypot(h[2], h[5]) > 0.25 * std::min(W, H);
}

StageError measureFirstFrame(const std::vector<std::string>& inputs, FrameGeometry& geometry) {
    // An uncompressed 16-bit RGB TIFF is measured from its layout alone (the fusion pass reads its pixels);
    // any other frame is decoded.
    TiffStripIndex strips;
    if (buildStripIndex(inputs[0], strips)) {
        geometry.sourceWidth = strips.width;
        geometry.sourceHeight = strips.height;
    } else {
        Problem problem;
        AlignFrame frame;
        if (!prepareAlignFrame(inputs[0], frame, false, problem)) return problem;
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

}  // namespace

bool prepareFrame(const std::string& path, int32_t k, bool withLuma, KeptFrames* kept, AlignFrame& frame,
                  Problem& problem, const std::function<void(const Image16&)>& seen) {
    Image16 image;
    const double start = threadUserSeconds();
    if (!loadImage(path, image, problem)) return false;
    const double seconds = threadUserSeconds() - start;
    buildAlignFrame(image, frame, withLuma);
    if (seen) seen(image);
    if (kept) kept->offer(k, image, seconds);
    return true;
}

namespace {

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
    Problem problem;
    // Each frame is decoded and reduced while the previous pair is estimated.
    ReadAhead<AlignFrame> frames(indicesInOrder(N), [&](int32_t k, AlignFrame& frame, Problem& failure) {
        return prepareFrame(inputs[k], k, false, kept, frame, failure);
    });
    AlignFrame previous;
    if (!frames.take(previous, problem)) return problem;
    const int32_t W = previous.fullWidth, H = previous.fullHeight;
    const float s0 = previous.workScale;
    // Each frame's pyramid is built once and serves both pairs the frame is part of.
    MotionPyramid previousPyramid = buildMotionPyramid(std::move(previous.work), false);
    progress.aligning(0);
    std::vector<FrameTransform> pairwise(N, identityTransform());
    for (int32_t k = 1; k < N; ++k) {
        progress.aligning(k);
        AlignFrame current;
        if (!frames.take(current, problem)) return problem;
        if (current.fullWidth != W || current.fullHeight != H)
            return sizeMismatch(inputs[k], k + 1, current.fullWidth, current.fullHeight, W, H);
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
                            FrameGeometry& geometry, KeptFrames* kept, const AlignmentSettings* ours) {
    const int32_t N = static_cast<int32_t>(inputs.size());
    const int32_t r = ours && ours->reference >= 0 ? ours->reference : N / 2;
    const bool match = ours && ours->matchExposure;
    Problem problem;
    progress.analysingReference();
    // The reference first, then the other frames in input order, each prepared while the one before is refined.
    std::vector<int32_t> order = indicesInOrder(N, r);
    order.insert(order.begin(), r);
    struct Prepared {
        AlignFrame frame;
        ColourThumbnail thumbnail;
    };
    ReadAhead<Prepared> frames(std::move(order), [&](int32_t k, Prepared& p, Problem& failure) {
        return prepareFrame(inputs[k], k, true, kept, p.frame, failure, [&](const Image16& image) {
            if (match) p.thumbnail = colourThumbnail(image);
        });
    });
    Prepared reference;
    if (!frames.take(reference, problem)) return problem;
    const int32_t W = reference.frame.fullWidth, H = reference.frame.fullHeight;
    const float workScale = reference.frame.workScale;
    const std::vector<RefPoint> points = analyzeReference(reference.frame.luma);
    reference.frame.luma = Luma16{};
    const MotionPyramid referencePyramid = buildMotionPyramid(std::move(reference.frame.work), true);
    std::vector<FrameTransform> transforms(N, identityTransform());
    std::vector<FramePlacement> placements(N, FramePlacement::Direct);
    std::vector<ChannelGains> gains(match ? N : 0, ChannelGains{1.0f, 1.0f, 1.0f});
    placements[size_t(r)] = FramePlacement::Reference;
    int32_t handled = 1;
    for (int32_t k = 0; k < N; ++k) {
        if (k == r) continue;
        progress.aligningPrecisely(++handled);
        Prepared frame;
        if (!frames.take(frame, problem)) return problem;
        if (frame.frame.fullWidth != W || frame.frame.fullHeight != H)
            return sizeMismatch(inputs[k], k + 1, frame.frame.fullWidth, frame.frame.fullHeight, W, H, true);
        const MotionPyramid pyramid = buildMotionPyramid(std::move(frame.frame.work), true);
        MotionEstimate m = estimateMotion(referencePyramid, pyramid, false);
        if (workScale > 0) m.tx /= workScale, m.ty /= workScale;
        transforms[k] = refineTransform(frame.frame.luma, points, m);
        if (ours) {
            const int32_t level = std::min<int32_t>(1, static_cast<int32_t>(pyramid.levels.size()) - 1);
            auto score = [&](const FrameTransform& T) {
                return registrationScore(referencePyramid, pyramid, estimateOf(T, workScale), level);
            };
            if (score(identityTransform()) > score(transforms[k]))
                transforms[k] = identityTransform(), placements[size_t(k)] = FramePlacement::Identity;
            if (match) gains[size_t(k)] = matchingGains(reference.thumbnail, frame.thumbnail, transforms[k], W, H);
        }
    }
    finishAlignment(W, H, std::move(transforms), crop, geometry);
    toTypicalExposure(gains);
    if (ours) geometry.reference = r, geometry.placements = std::move(placements), geometry.gains = std::move(gains);
    return {};
}

}  // namespace tv
