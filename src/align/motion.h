// Motion between two frames of a stack: rotation about the image centre, an optional uniform scale (focus
// breathing) and a translation, estimated coarse to fine on the reduced working images.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "align/transform.h"
#include "imageio/image.h"

namespace tv {

// p' = s R(theta) (p - c) + c + (tx, ty): a position p of the first working image to the position p' of the
// second, c the image centre, the translation in pixels of the first working image. Identity (1, 0, 0, 0).
struct MotionEstimate {
    float s = 1.0f;
    float theta = 0.0f;
    float tx = 0.0f;
    float ty = 0.0f;
};

// Sobel gradient magnitude / 4 with edge pixels repeated; the source's size.
GrayImage sobelMagnitude(const GrayImage& image);

// Local-contrast-normalised edges: blur5(G / (boxMean(G, 8) + 0.015)) with G the Sobel magnitude.
GrayImage structureImage(const GrayImage& image);

// Solves the n x n system A x = b (A row-major, 0 <= n <= 8) by Gaussian elimination with partial pivoting.
// False when a pivot's magnitude is below 1e-14; n < 1 succeeds with nothing to solve.
bool solveLinear(int32_t n, const double* A, const double* b, double* x);

// The levels the estimate compares for one working image, up to six, level 0 finest: the structure image of
// the working image (or, with rawFinest, the image itself) and of its successive halvings, each blended with
// 0.35 of the image it was formed from. Built once per frame, it serves every pair the frame is part of. No
// levels when the image is too small to estimate anything.
struct MotionPyramid {
    std::vector<GrayImage> levels;
    std::vector<float> scales;      // size of a level pixel in working pixels: 1, 0.5, ...
    int32_t width = 0, height = 0;  // of the working image
};

// Shown each level's image (the working image and its halvings) before its level is formed, with its scale.
using RawLevel = std::function<void(const GrayImage& image, float scale)>;

MotionPyramid buildMotionPyramid(GrayImage work, bool rawFinest, const RawLevel& seen = {});

// Motion from the working image of first to that of second, from their pyramids (built with one rawFinest
// setting). breathing adds the scale to the search and the iterations. Images of different sizes, or too small
// to estimate anything, give the identity; a level that cannot be solved keeps the estimate reached before it.
MotionEstimate estimateMotion(const MotionPyramid& first, const MotionPyramid& second, bool breathing);

// The same estimate refined from start (its translation in working pixels of first) instead of found by the coarse
// search: the iterations of levels fromLevel (the coarsest when negative or beyond it) down to toLevel (a check that
// needs no more precision than a coarser level gives stops there). start itself when the pyramids cannot be
// compared.
MotionEstimate refineMotion(const MotionPyramid& first, const MotionPyramid& second, bool breathing,
                            const MotionEstimate& start, int32_t fromLevel = -1, int32_t toLevel = 0);

// How well m (its translation in pixels of an image lambda times as large) maps first onto second, two images of
// one size: the normalised cross-correlation of first with second read at the mapped positions, over about 40000
// points inside a margin of a sixteenth where first is above its median (where it holds structure, not flat
// background). 1 for a perfect match, about 0 for unrelated images; 0 when too few points map inside or either
// side is flat. Summed in a fixed order on the calling thread.
double registrationScore(const GrayImage& first, const GrayImage& second, const MotionEstimate& m, float lambda);
// The same at one level of two pyramids (of one rawFinest setting).
double registrationScore(const MotionPyramid& first, const MotionPyramid& second, const MotionEstimate& m,
                         int32_t level);

// One level of a motion pyramid formed from image: its structure image blended with 0.35 of the image.
GrayImage structureLevel(const GrayImage& image);

// The similarity part of a frame transform as an estimate in working pixels of workScale, and back: scale,
// angle and translation of the linear part and the shift.
MotionEstimate estimateOf(const FrameTransform& T, float workScale);
FrameTransform transformOf(const MotionEstimate& m, float workScale);

// Motion from first to second, read from their working images (which must have one size). breathing adds the
// scale to the search and the iterations; rawFinest takes the finest level unfiltered. Never fails: images
// too small to search (or of different sizes) give the identity, and a level that cannot be solved keeps
// the estimate reached before it.
MotionEstimate estimateMotion(const AlignFrame& first, const AlignFrame& second, bool breathing, bool rawFinest);

}  // namespace tv
