// The verified alignment. Placements A_k map the anchor's grid into frame k's; the output's transforms are
// A_k A_ref^-1. Every estimate here is one of the motion estimate's (from a coarse search, refined from a start,
// or on a defocus-matched pair), and every choice between candidates is made by registration scores summed in
// a fixed order on this thread, so the result does not depend on the thread count or the kernel table.
#include "pipeline/verified_alignment.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "align/crop.h"
#include "align/defocus_match.h"
#include "align/motion.h"
#include "filters/filters.h"
#include "base/read_ahead.h"
#include "pipeline/alignment_store.h"

namespace tv {
namespace {

constexpr uint64_t kStoreMemory = uint64_t(16) << 20;  // working images kept in memory; beyond, a spool
// A frame links others when its detail's strength is at least kLinkDetail of the stack's most, or when its detail
// is fine (kLinkFineness) and at least kFineDetail as strong: a frame sharp on a low-contrast part of the scene
// beside one sharp on its strongest edges links too (its blur differs from part to part, which no one blur can
// match), while frames focused far from everything, and the noise of a flat background, fall short.
constexpr double kLinkDetail = 0.5, kLinkFineness = 1.5, kFineDetail = 0.15;
constexpr double kAgreement = 2.0;  // working pixels at the corners within which chain and the coarse check agree
constexpr double kStrayShare = 0.3;  // share of the stack's median pair score below which a registration fails
constexpr double kLeastStackScore = 0.25;

// What the pass over the files found and kept.
struct Pass {
    int32_t W = 0, H = 0;
    float workScale = 1;
    std::vector<FrameTransform> pairwise;  // frame k - 1 to frame k; index 0 unused
    std::vector<double> pairScore;         // how well pairwise[k] registers the two; index 0 unused
    std::vector<FrameDetail> detail;
    std::vector<FrameNoise> noise;  // when measured
    std::unique_ptr<AlignmentStore> store;
    bool stored = true;
};

// The level registrations are scored on: the second finest where there is one.
int32_t scoreLevel(const MotionPyramid& p) { return std::min<int32_t>(1, static_cast<int32_t>(p.levels.size()) - 1); }

// The mean of an image's values, summed row by row in a fixed order.
double meanOf(const GrayImage& image) {
    double sum = 0;
    for (const float v : image.data) sum += v;
    return image.data.empty() ? 0 : sum / double(image.data.size());
}

void scaleBy(GrayImage& image, float factor) {
    for (float& v : image.data) v *= factor;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Prepared {
    AlignFrame frame;
    ColourThumbnail thumbnail;
    FrameNoise noise;
};

StageError passOverFiles(const std::vector<std::string>& inputs, const AlignmentSettings& settings,
                         const JobProgress& progress, KeptFrames* kept, const std::string& spoolDirectory, Pass& pass) {
    const int32_t N = static_cast<int32_t>(inputs.size());
    Problem problem;
    ReadAhead<Prepared> frames(indicesInOrder(N), [&](int32_t k, Prepared& p, Problem& failure) {
        return prepareFrame(inputs[k], k, false, kept, p.frame, failure, [&](const Image16& image) {
            if (settings.matchExposure) p.thumbnail = colourThumbnail(image);
            if (settings.measureNoise) p.noise = frameNoise(image);
        });
    });
    pass.pairwise.assign(size_t(N), identityTransform());
    pass.pairScore.assign(size_t(N), 0.0);
    pass.detail.assign(size_t(N), FrameDetail{});
    MotionPyramid previous;
    double firstMean = 0;
    for (int32_t k = 0; k < N; ++k) {
        if (k > 0) progress.aligning(k);
        Prepared p;
        if (!frames.take(p, problem)) return problem;
        if (k == 0) {
            pass.W = p.frame.fullWidth, pass.H = p.frame.fullHeight, pass.workScale = p.frame.workScale;
            pass.store = std::make_unique<AlignmentStore>(N, p.frame.work.width, p.frame.work.height, spoolDirectory,
                                                          kStoreMemory);
            progress.aligning(0);
        } else if (p.frame.fullWidth != pass.W || p.frame.fullHeight != pass.H) {
            return sizeMismatch(inputs[k], k + 1, p.frame.fullWidth, p.frame.fullHeight, pass.W, pass.H);
        }
        // Each working image is brought to the first one's mean, so that a frame whose exposure drifted aligns as
        // it would have without the drift (defocus and a small motion hardly change a frame's mean).
        const double mean = meanOf(p.frame.work);
        if (k == 0) firstMean = mean;
        if (mean > 0 && firstMean > 0) scaleBy(p.frame.work, static_cast<float>(firstMean / mean));
        pass.stored = pass.store->put(k, p.frame.work, p.thumbnail) && pass.stored;
        if (settings.measureNoise) pass.noise.push_back(p.noise);
        // The detail is read off the pyramid's build on its way down: the level small enough and the one two
        // halvings below it.
        GrayImage fine;
        bool measured = false;
        MotionPyramid current = buildMotionPyramid(std::move(p.frame.work), false, [&](const GrayImage& level, float) {
            if (fine.width == 0 && std::max(level.width, level.height) <= kDetailSide)
                fine = level;
            else if (!measured && fine.width > 0 && level.width <= (fine.width + 3) / 4)
                pass.detail[size_t(k)] = detailOf(fine, level), measured = true;
        });
        // A pyramid that stops before (a small or long thin frame) leaves it to the kept working image.
        if (GrayImage kept; !measured)
            pass.detail[size_t(k)] = pass.store->work(k, kept) ? frameDetail(kept) : FrameDetail{};
        if (k > 0) {
            MotionEstimate m = estimateMotion(previous, current, settings.breathing);
            pass.pairScore[size_t(k)] = registrationScore(previous, current, m, scoreLevel(previous));
            if (pass.workScale > 0) m.tx /= pass.workScale, m.ty /= pass.workScale;
            pass.pairwise[size_t(k)] = similarityTransform(m.s, m.theta, m.tx, m.ty);
        }
        previous = std::move(current);
    }
    return {};
}

// The largest distance between where two transforms put the corners of a W x H frame.
double cornerGap(const FrameTransform& a, const FrameTransform& b, int32_t W, int32_t H) {
    double gap = 0;
    for (const double x : {0.0, W - 1.0})
        for (const double y : {0.0, H - 1.0}) {
            const MappedPoint p = mapPoint(a, W, H, x, y), q = mapPoint(b, W, H, x, y);
            gap = std::max(gap, std::hypot(p.x - q.x, p.y - q.y));
        }
    return gap;
}

// The similarity a fraction t of the way from a to b: scale, angle and shift each moved evenly.
FrameTransform between(const FrameTransform& a, const FrameTransform& b, double t) {
    const MotionEstimate p = estimateOf(a, 1.0f), q = estimateOf(b, 1.0f);
    const double s = p.s + t * (q.s - p.s), angle = p.theta + t * (q.theta - p.theta);
    FrameTransform T;
    const double h[8] = {s * std::cos(angle), -s * std::sin(angle), a.h[2] + t * (b.h[2] - a.h[2]),
                         s * std::sin(angle), s * std::cos(angle),  a.h[5] + t * (b.h[5] - a.h[5]), 0, 0};
    std::copy(h, h + 8, T.h);
    return T;
}

// A frame's motion pyramid for the second look: the whole one, or the coarse one built from the working image's
// first halving (its levels are the whole one's from level 1 on), which is all a check needs. Scores are taken at
// the whole pyramid's level 1, which both have.
struct Levels {
    MotionPyramid pyramid;
    float reduction = 1;  // level-0 pixels per working pixel: 1 whole, 0.5 coarse
    int32_t scoreLevel() const { return reduction < 1 ? 0 : std::min<int32_t>(1, int32_t(pyramid.levels.size()) - 1); }
};

MotionEstimate scaled(MotionEstimate m, float factor) {
    m.tx *= factor, m.ty *= factor;
    return m;
}

class SecondLook {
public:
    SecondLook(const Pass& pass, const AlignmentSettings& settings)
        : pass_(pass), settings_(settings), N_(static_cast<int32_t>(pass.detail.size())),
          placed_(size_t(N_), identityTransform()), how_(size_t(N_), FramePlacement::Chained),
          placedScore_(size_t(N_), 0.0) {
        // A frame whose every pair from the pass registers far below the stack's own may not belong: it links
        // nothing, and is placed as a blurred frame is, which tells whether it belongs after all.
        // Frames that register at all score well above kLeastStackScore; below it, no pair is the stack's own.
        stackScore_ = std::max(kLeastStackScore,
                               median(std::vector<double>(pass.pairScore.begin() + 1, pass.pairScore.end())));
        for (int32_t k = 0; k < N_; ++k) {
            const bool left = k == 0 || pass.pairScore[size_t(k)] < kStrayShare * stackScore_;
            const bool right = k + 1 == N_ || pass.pairScore[size_t(k + 1)] < kStrayShare * stackScore_;
            suspect_.push_back(N_ > 2 && left && right);
        }
        double most = 0;
        for (int32_t k = 0; k < N_; ++k)
            if (!suspect_[size_t(k)]) most = std::max(most, pass.detail[size_t(k)].strength);
        for (int32_t k = 0; k < N_; ++k) {
            const FrameDetail& d = pass.detail[size_t(k)];
            const bool detailed = d.strength >= kLinkDetail * most ||
                                  (d.fineness >= kLinkFineness && d.strength >= kFineDetail * most);
            sharp_.push_back(!suspect_[size_t(k)] && detailed);
        }
        // Every frame links when too few have detail for a chain of their own.
        if (std::count(sharp_.begin(), sharp_.end(), true) < 2)
            for (int32_t k = 0; k < N_; ++k) sharp_[size_t(k)] = !suspect_[size_t(k)];
        if (std::count(sharp_.begin(), sharp_.end(), true) < 2) sharp_.assign(size_t(N_), true);
        const int32_t wanted = settings.reference >= 0 ? settings.reference : N_ / 2;
        anchor_ = -1;
        for (int32_t k = 0; k < N_; ++k)
            if (sharp_[size_t(k)] && (anchor_ < 0 || std::abs(k - wanted) < std::abs(anchor_ - wanted))) anchor_ = k;
    }

    // Places every frame; false when what the pass kept cannot be read back.
    bool run() {
        if (!levelsOf(anchor_, true, anchorCoarse_)) return false;
        how_[size_t(anchor_)] = FramePlacement::Reference;
        for (const int32_t direction : {1, -1})
            if (!chainOutwards(direction)) return false;
        for (int32_t k = 0; k < N_; ++k)
            if (!sharp_[size_t(k)] && !placeBlurred(k)) return false;
        return true;
    }

    int32_t anchor() const { return anchor_; }
    const std::vector<FrameTransform>& placed() const { return placed_; }
    const std::vector<FramePlacement>& how() const { return how_; }
    // The frames that do not belong: a suspect whose placement registers far below the stack's own, or any frame
    // placed by a transform no real stack shows.
    std::vector<int32_t> strays() const {
        std::vector<int32_t> out;
        for (int32_t k = 0; k < N_; ++k) {
            const FrameTransform relative = composeTransforms(placed_[size_t(k)], invertTransform(placed_[size_t(anchor_)]));
            const bool unregistered = suspect_[size_t(k)] && placedScore_[size_t(k)] < kStrayShare * stackScore_;
            if (k != anchor_ && (unregistered || implausibleTransform(relative, pass_.W, pass_.H))) out.push_back(k);
        }
        return out;
    }

private:
    bool levelsOf(int32_t k, bool coarse, Levels& levels) const {
        GrayImage work;
        if (!pass_.store->work(k, work)) return false;
        const bool halve = coarse && std::min(work.width, work.height) >= 128;
        levels.reduction = halve ? 0.5f : 1.0f;
        levels.pyramid = buildMotionPyramid(halve ? reduceHalf(work) : std::move(work), false);
        return true;
    }

    MotionEstimate estimateOfPlacement(const FrameTransform& T) const { return estimateOf(T, pass_.workScale); }
    FrameTransform placementOf(const MotionEstimate& m) const { return transformOf(m, pass_.workScale); }

    // Frame k placed by T against frame q (placed already).
    double scoreAgainst(const Levels& q, int32_t qIndex, const Levels& k, const FrameTransform& T) const {
        const FrameTransform relative = composeTransforms(T, invertTransform(placed_[size_t(qIndex)]));
        return registrationScore(q.pyramid, k.pyramid, scaled(estimateOfPlacement(relative), q.reduction),
                                 q.scoreLevel());
    }

    // The motion from first to second from a coarse search, or refined from start (frame placements).
    FrameTransform estimated(const Levels& first, const Levels& second) const {
        return placementOf(scaled(estimateMotion(first.pyramid, second.pyramid, settings_.breathing), 1 / first.reduction));
    }
    FrameTransform refined(const Levels& first, const Levels& second, const FrameTransform& start,
                           int32_t toLevel = 0) const {
        const MotionEstimate m = refineMotion(first.pyramid, second.pyramid, settings_.breathing,
                                              scaled(estimateOfPlacement(start), first.reduction), -1, toLevel);
        return placementOf(scaled(m, 1 / first.reduction));
    }

    // The frames with detail beyond the anchor in one direction, each linked to the one before it (its pair from
    // the pass when they are neighbours, else a new estimate) and checked against the anchor directly on the coarse
    // levels; where the two disagree, the whole pyramids decide between the chain, the direct estimate refined
    // from it and a fresh one.
    bool chainOutwards(int32_t direction) {
        const Levels* previous = &anchorCoarse_;
        Levels held;
        int32_t p = anchor_;
        for (int32_t k = anchor_ + direction; k >= 0 && k < N_; k += direction) {
            if (!sharp_[size_t(k)]) continue;
            Levels current;
            if (!levelsOf(k, true, current)) return false;
            FrameTransform link;
            if (std::abs(k - p) == 1) {
                link = direction > 0 ? pass_.pairwise[size_t(k)] : invertTransform(pass_.pairwise[size_t(p)]);
            } else {
                Levels from, to;
                if (!levelsOf(p, false, from) || !levelsOf(k, false, to)) return false;
                link = estimated(from, to);
            }
            const FrameTransform chained = composeTransforms(link, placed_[size_t(p)]);
            auto score = [&](const FrameTransform& T) {
                const double toAnchor = scoreAgainst(anchorCoarse_, anchor_, current, T);
                return toAnchor + (p == anchor_ ? toAnchor : scoreAgainst(*previous, p, current, T));
            };
            FrameTransform chosen = chained;
            FramePlacement how = FramePlacement::Chained;
            double best = score(chained);
            // The check stops a level short of the coarse pyramid's finest: a quarter of the working pixels tells
            // half a working pixel apart.
            const FrameTransform check = refined(anchorCoarse_, current, chained, 1);
            if (cornerGap(chained, check, pass_.W, pass_.H) * pass_.workScale >= kAgreement) {
                if (anchorWhole_.pyramid.levels.empty() && !levelsOf(anchor_, false, anchorWhole_)) return false;
                Levels whole;
                if (!levelsOf(k, false, whole)) return false;
                for (const FrameTransform& candidate :
                     {refined(anchorWhole_, whole, chained), estimated(anchorWhole_, whole)}) {
                    const double s = score(candidate);
                    if (s > best) best = s, chosen = candidate, how = FramePlacement::Repaired;
                }
            }
            if (score(identityTransform()) > best) chosen = identityTransform(), how = FramePlacement::Identity;
            placed_[size_t(k)] = chosen, how_[size_t(k)] = how;
            held = std::move(current);
            previous = &held;
            p = k;
        }
        return true;
    }

    // The chain of the pass's pairs from frame q to frame k.
    FrameTransform passChain(int32_t q, int32_t k) const {
        FrameTransform T = identityTransform();
        for (int32_t i = q + 1; i <= k; ++i) T = composeTransforms(pass_.pairwise[size_t(i)], T);
        for (int32_t i = q; i > k; --i) T = composeTransforms(invertTransform(pass_.pairwise[size_t(i)]), T);
        return T;
    }

    // A frame too blurred to link: its motion from the nearest frame with detail on either side, each blurred to
    // look like it, from the starts below; the candidate that registers best against both, or where it is when
    // that registers better.
    bool placeBlurred(int32_t k) {
        GrayImage work;
        if (!pass_.store->work(k, work)) return false;
        struct Side {
            int32_t q;
            DefocusMatch match;
        };
        std::vector<Side> sides;
        for (const int32_t direction : {-1, 1}) {
            int32_t q = k + direction;
            while (q >= 0 && q < N_ && !sharp_[size_t(q)]) q += direction;
            if (q < 0 || q >= N_) continue;
            GrayImage near;
            if (!pass_.store->work(q, near)) return false;
            sides.push_back({q, matchDefocus(near, work, estimateOfPlacement(passChain(q, k)))});
        }
        auto score = [&](const FrameTransform& T) {
            double s = 0;
            for (const Side& side : sides)
                s += matchScore(side.match,
                                estimateOfPlacement(composeTransforms(T, invertTransform(placed_[size_t(side.q)]))));
            return s;
        };
        FrameTransform chosen = identityTransform();
        double best = score(chosen);
        FramePlacement how = FramePlacement::Identity;
        auto consider = [&](const FrameTransform& candidate) {
            const double s = score(candidate);
            if (s > best) best = s, chosen = candidate, how = FramePlacement::Neighbours;
        };
        // The pass's chain from either side, and between two frames with detail the placement that moves evenly
        // from the one to the other, are candidates of their own and starts of refined estimates.
        std::vector<FrameTransform> starts;
        for (const Side& side : sides) starts.push_back(composeTransforms(passChain(side.q, k), placed_[size_t(side.q)]));
        if (sides.size() == 2) {
            const double t = double(k - sides[0].q) / double(sides[1].q - sides[0].q);
            starts.push_back(between(placed_[size_t(sides[0].q)], placed_[size_t(sides[1].q)], t));
        }
        starts.push_back(identityTransform());
        for (const FrameTransform& start : starts) consider(start);
        for (const Side& side : sides) {
            const FrameTransform toSide = invertTransform(placed_[size_t(side.q)]);
            for (const FrameTransform& start : starts) {
                const MotionEstimate m = refineOnMatch(side.match, estimateOfPlacement(composeTransforms(start, toSide)),
                                                       settings_.breathing);
                consider(composeTransforms(placementOf(m), placed_[size_t(side.q)]));
            }
        }
        placed_[size_t(k)] = chosen, how_[size_t(k)] = how;
        placedScore_[size_t(k)] = sides.empty() ? 0 : best / double(sides.size());
        return true;
    }

    const Pass& pass_;
    const AlignmentSettings& settings_;
    const int32_t N_;
    std::vector<bool> sharp_;
    int32_t anchor_;
    Levels anchorCoarse_, anchorWhole_;
    std::vector<FrameTransform> placed_;
    std::vector<FramePlacement> how_;
    std::vector<bool> suspect_;
    double stackScore_ = 0;
    std::vector<double> placedScore_;  // a blurred or suspect frame's best score, per side it was placed from
};

}  // namespace

StageError alignVerified(const std::vector<std::string>& inputs, const AlignmentSettings& settings,
                         const JobProgress& progress, FrameGeometry& geometry, KeptFrames* kept,
                         const std::string& spoolDirectory) {
    Pass pass;
    if (StageError error = passOverFiles(inputs, settings, progress, kept, spoolDirectory, pass)) return error;
    const int32_t N = static_cast<int32_t>(inputs.size());
    geometry.sourceWidth = pass.W, geometry.sourceHeight = pass.H, geometry.aligned = true;
    SecondLook look(pass, settings);
    if (pass.stored && look.run()) {
        const int32_t reference = settings.reference >= 0 ? settings.reference : look.anchor();
        const FrameTransform toAnchor = invertTransform(look.placed()[size_t(reference)]);
        geometry.transforms.resize(size_t(N));
        for (int32_t k = 0; k < N; ++k)
            geometry.transforms[size_t(k)] =
                k == reference ? identityTransform() : composeTransforms(look.placed()[size_t(k)], toAnchor);
        geometry.reference = reference;
        geometry.placements = look.how();
        geometry.placements[size_t(reference)] = FramePlacement::Reference;
        geometry.strays = look.strays();
        // A frame that does not belong stays where it is, so that it moves neither the crop nor any other frame.
        for (const int32_t k : geometry.strays)
            geometry.transforms[size_t(k)] = identityTransform(), geometry.placements[size_t(k)] = FramePlacement::Identity;
    } else {
        // Without what the pass kept (a full disk), the chain of the pass alone.
        geometry.reference = settings.reference >= 0 ? settings.reference : N / 2;
        geometry.transforms = chainToReference(pass.pairwise, geometry.reference);
        geometry.placements.assign(size_t(N), FramePlacement::Straight);
        geometry.placements[size_t(geometry.reference)] = FramePlacement::Reference;
    }
    geometry.gains.clear();
    if (settings.matchExposure) {
        const ColourThumbnail& reference = pass.store->thumbnail(geometry.reference);
        for (int32_t k = 0; k < N; ++k)
            geometry.gains.push_back(k == geometry.reference
                                         ? ChannelGains{1.0f, 1.0f, 1.0f}
                                         : matchingGains(reference, pass.store->thumbnail(k),
                                                         geometry.transforms[size_t(k)], pass.W, pass.H));
        toTypicalExposure(geometry.gains);
    }
    geometry.cropRect = settings.crop ? commonCrop(pass.W, pass.H, geometry.transforms) : CropRect{0, 0, pass.W, pass.H};
    geometry.noise = std::move(pass.noise);
    return {};
}

}  // namespace tv
