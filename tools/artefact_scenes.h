// Scenes that show the artefacts of focus fusion, with their truth: layered defocus at occluding edges, and dark
// flat bars beside bright areas under camera-like noise. Used by the sample generator; the scorer reads the
// region map they write.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "imageio/image.h"

namespace scenes {

// Codes of the region map's red samples (its green samples number the bars from 1).
enum Region : uint16_t {
    kOther = 0,
    kEdgeBackground = 1,  // within the edge band, on the far background's side of an occluding outline
    kEdgeObject = 2,      // within the edge band, on the near object's side
    kBar = 3,             // inside a dark bar, 4 pixels in from its outline
    kFlat = 4,            // inside a flat patch that no frame holds detail in (green: 1 dark, 2 mid-grey, 3 bright)
};

// The edge band reaches this many pixels from an outline, on either side.
constexpr int kEdgeBand = 12;

struct SceneSettings {
    int width = 1600, height = 1200, frames = 8;
    double blur = 8;    // Gaussian sigma per unit of depth away from the focus
    double noise = 1;   // scale of the camera-like noise (0: none)
};

using SaveImage = std::function<bool(const std::string& name, const tv::Image16& image)>;

// Renders scene "occlusion", "bars" or "flats" (flat patches, dark, mid-grey and bright, over a textured
// background): frame k (focused at depth (k + 0.5) / frames) is
// I_k = G(F a, s_f(k)) + (1 - G(a, s_f(k))) G(B, s_b(k)) plus noise, the truth F a + (1 - a) B. Hands
// save "frame_NNN", "truth" and "regions" in that order; false when a save fails or the name is unknown.
bool renderScene(const std::string& name, const SceneSettings& settings, const SaveImage& save);

}  // namespace scenes
