// Alignment between a frame with detail and one whose focus lies far from everything in the scene: how much detail
// a frame holds, and the motion from a sharp frame to a very blurred one, found with the sharp frame blurred until
// it looks most like the other (a symmetric defocus moves nothing, so the match is then unbiased).
#pragma once

#include "align/motion.h"
#include "imageio/image.h"

namespace tv {

// How much fine detail a working image holds, on the image reduced by halves until its longer side is at most
// kDetailSide pixels: its strength, the 99th percentile of the Sobel magnitude there (a few pixels of strong edges
// are enough, so a small sharp subject on a flat background counts; noise alone scores far lower), and its
// fineness, the mean Sobel magnitude there over a quarter of the mean two halvings coarser (about 1 for an image
// with nothing finer than its coarse structure, however much contrast it has; more the more of it is sharp, and
// more for noise too).
struct FrameDetail {
    double strength = 0;
    double fineness = 0;
};
FrameDetail frameDetail(const GrayImage& work);
// The same from the image already reduced that far and its second halving (what a motion pyramid's build shows
// on its way).
FrameDetail detailOf(const GrayImage& fine, const GrayImage& coarse);
constexpr int32_t kDetailSide = 512;

// A sharp working image blurred until it looks most like a blurred one, both reduced so that the blur is 2 to 4
// pixels there: what motions between the two are scored and refined on.
struct DefocusMatch {
    GrayImage sharp, blurred;                 // the pair at the reduction, the sharp one blurred
    GrayImage sharpStructure, blurredStructure;  // their structure levels, for scores
    float sigma = 0;                          // the blur, in working pixels
    float reduction = 1;                      // level pixels per working pixel: 1, 0.5, 0.25, ...
};

// The blur of sharp, among 0, 2, 4, ... 128 working pixels, under which it registers best with blurred (working
// images of one size, at least 32 pixels on either side) when start maps the one onto the other.
DefocusMatch matchDefocus(const GrayImage& sharp, const GrayImage& blurred, const MotionEstimate& start);

// The registration score of the match under m (from the sharp image to the blurred one, in working pixels).
double matchScore(const DefocusMatch& match, const MotionEstimate& m);

// m refined coarse to fine between the matched pair; m itself when they are too small to estimate anything.
MotionEstimate refineOnMatch(const DefocusMatch& match, const MotionEstimate& m, bool breathing);

}  // namespace tv
