/*
 * Keeps the properties of the fusion modes in one constant table and answers lookups by name, by
 * enum value and by family. The lookups scan that table in order, so a new row is found by all of
 * them without further change. What they hand out refers to the table itself, which lasts until
 * the program ends.
 */
#include "base/fusion_modes.h"

namespace tv {

const std::vector<ModeInfo>& fusionModes() {
    using F = ModeFamily;
    using A = ModeAlignment;
    // Built on the first call, which the language makes thread-safe.
    static const std::vector<ModeInfo> modes = {
        {FusionMode::Pyramid, "pyramid", F::Focus, true, A::Neighbours, false, 57,
         "the engine's default: the sharpest fine detail; flat dark areas can turn patchy, thin halos show "
         "by busy backgrounds."},
        {FusionMode::DepthMap, "depth_map", F::Focus, true, A::Neighbours, false, 60,
         "each region from one frame: clean colours; blocky seams, halos."},
        {FusionMode::Weighted, "weighted", F::Focus, true, A::Neighbours, false, 39,
         "frames blended by sharpness: smooth, no seams; softer, halos."},
        {FusionMode::Mean, "mean", F::Statistic, true, A::Reference, true, 37,
         "each sample's average: noise averages away (bursts at one focus)."},
        {FusionMode::Max, "max", F::Statistic, true, A::Reference, true, 37,
         "each sample's brightest (light painting). Not for focus stacks."},
        {FusionMode::Min, "min", F::Statistic, true, A::Reference, true, 37,
         "each sample's darkest (passers-by on a bright ground)."},
        {FusionMode::Median, "median", F::Statistic, true, A::Reference, false, 37,
         "each sample's middle value: removes what moves or flickers."},
        {FusionMode::Selective, "selective", F::Focus, false, A::Verified, false, 45,
         "each detail from the frame clearly sharpest there; flat dark areas stay even, busy "
         "backgrounds by edges sharp."},
    };
    return modes;
}

// The match is exact and case-sensitive: "Pyramid" finds nothing.
const ModeInfo* findMode(const std::string& name) {
    for (const ModeInfo& m : fusionModes())
        if (name == m.name) return &m;
    return nullptr;
}

const ModeInfo& modeInfo(FusionMode mode) {
    for (const ModeInfo& m : fusionModes())
        if (m.mode == mode) return m;
    // A value without a row falls back to the first one, pyramid, so the reference is always
    // valid.
    return fusionModes().front();
}

std::string modeNames(const char* separator, const char* lastSeparator, const ModeFamily* family) {
    std::vector<const char*> names;
    // The outer loop groups by family, so selective, last in the table, is listed before mean.
    for (const ModeFamily f : {ModeFamily::Focus, ModeFamily::Statistic})
        for (const ModeInfo& m : fusionModes())
            if (m.family == f && (!family || *family == f)) names.push_back(m.name);
    std::string text;
    // The first name takes no separator, even when it is also the last. For the statistic family,
    // ", " and " or " give "mean, max, min or median".
    for (size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? lastSeparator : separator) + std::string(names[i]);
    return text;
}

}  // namespace tv
