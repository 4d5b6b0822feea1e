#include "pipeline/verified_alignment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "pipeline/output_lines.h"
#include "pipeline/stack_request.h"
#include "test_support.h"

using namespace tv;

namespace {

// A stack of the sample generator, with every frame's true transform and gains from its frames.txt.
struct Generated {
    std::vector<std::string> inputs;
    std::vector<FrameTransform> truth;
    std::vector<ChannelGains> gains;
    std::vector<bool> foreign;
};

Generated generate(const tvtest::ScratchDir& dir, const std::string& name, std::vector<std::string> args) {
    Generated g;
    args.insert(args.begin(), {"--out", dir.file(name)});
    const auto made = tvtest::runProcess(SAMPLE_TOOL_BINARY, args);
    EXPECT_EQ(made.exitCode, 0) << made.err;
    g.inputs = readInputList(dir.file(name + "/list.txt"));
    std::ifstream in(dir.file(name + "/frames.txt"));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string file, kind;
        double focus;
        FrameTransform T;
        ChannelGains gain;
        fields >> file >> focus;
        for (double& h : T.h) fields >> h;
        fields >> gain[0] >> gain[1] >> gain[2] >> kind;
        g.truth.push_back(T), g.gains.push_back(gain), g.foreign.push_back(kind == "foreign");
    }
    return g;
}

// Per frame, the largest distance at the output's corners between the transform and the true one, the truth
// taken relative to the geometry's reference (the middle frame unless it names one).
std::vector<double> misregistration(const FrameGeometry& g, const Generated& stack) {
    const int32_t reference = g.reference >= 0 ? g.reference : int32_t(stack.inputs.size()) / 2;
    const FrameTransform toReference = invertTransform(stack.truth[size_t(reference)]);
    std::vector<double> out;
    const CropRect& c = g.cropRect;
    for (size_t k = 0; k < g.transforms.size(); ++k) {
        const FrameTransform want = composeTransforms(stack.truth[k], toReference);
        double worst = 0;
        for (const int x : {c.x, c.x + c.width - 1})
            for (const int y : {c.y, c.y + c.height - 1}) {
                const MappedPoint p = mapPoint(g.transforms[k], g.sourceWidth, g.sourceHeight, x, y);
                const MappedPoint q = mapPoint(want, g.sourceWidth, g.sourceHeight, x, y);
                worst = std::max(worst, std::hypot(p.x - q.x, p.y - q.y));
            }
        out.push_back(worst);
    }
    return out;
}

struct Aligned {
    FrameGeometry chain, verified;
};

Aligned alignBoth(const Generated& stack, AlignmentSettings settings = {}) {
    std::ostringstream lines;
    const ProgressReporter reporter("", lines);
    const JobProgress progress{reporter, int32_t(stack.inputs.size())};
    Aligned a;
    EXPECT_FALSE(alignNeighbours(stack.inputs, settings.breathing, settings.crop, progress, a.chain));
    EXPECT_FALSE(alignVerified(stack.inputs, settings, progress, a.verified, nullptr, ""));
    return a;
}

bool linked(FramePlacement p) {
    return p == FramePlacement::Reference || p == FramePlacement::Chained || p == FramePlacement::Repaired;
}

}  // namespace

// Stacks whose chain of neighbouring pairs runs through very blurred frames (focus sharp, then far from
// everything, then sharp again; a blurred stretch in the middle; a dark thin subject on a bright background):
// the chain carries a blurred pair's error into every frame beyond it, the verified alignment does not. A
// hand-held stack with detail in every frame comes out as the chain has it.
TEST(VerifiedAlignment, BlurredFramesNeitherLinkNorMoveTheOthers) {
    tvtest::ScratchDir dir;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        double chainAtLeast;  // the chain's worst frame, to show the case shows the failure
        double linkedAtMost;  // every frame that links others
        double anyAtMost;     // every frame, the very blurred ones included
    } cases[] = {
        {"return", {"--width", "360", "--height", "240", "--frames", "12", "--focus", "return", "--breathing", "0.01",
                    "--walk", "1", "--blur", "6"}, 20, 0.5, 6},
        {"gap", {"--width", "360", "--height", "240", "--frames", "9", "--focus", "gap", "--breathing", "0.01",
                 "--shift", "8", "--rotate", "0.01", "--blur", "6"}, 20, 0.5, 6},
        // A compact subject tells its scale against a frame focused elsewhere only to a few tenths of a percent,
        // which the corners, far from it, show as pixels.
        {"microscope", {"--scene", "microscope", "--width", "480", "--height", "360", "--frames", "10", "--focus",
                        "return", "--breathing", "0.005", "--walk", "1"}, 20, 4, 8},
        {"hand-held", {"--width", "360", "--height", "240", "--frames", "6", "--shift", "10", "--rotate", "0.02",
                       "--breathing", "0.02"}, 0, 0.25, 0.25},
    };
    for (const Case& c : cases) {
        const Generated stack = generate(dir, c.name, c.args);
        const Aligned a = alignBoth(stack);
        const std::vector<double> chain = misregistration(a.chain, stack), verified = misregistration(a.verified, stack);
        const double chainWorst = *std::max_element(chain.begin(), chain.end());
        EXPECT_GE(chainWorst, c.chainAtLeast) << c.name;
        for (size_t k = 0; k < verified.size(); ++k) {
            EXPECT_LE(verified[k], linked(a.verified.placements[k]) ? c.linkedAtMost : c.anyAtMost) << c.name << " " << k;
            if (c.chainAtLeast > 0) {
                EXPECT_LT(verified[k], chainWorst / 4) << c.name << " " << k;
            }
        }
        EXPECT_TRUE(a.verified.strays.empty()) << c.name;
        for (const ChannelGains& g : a.verified.gains) EXPECT_TRUE(isUnit(g)) << c.name;  // no drift: untouched
    }
}

// The same transforms, gains and crop whatever the thread count and the kernel table.
TEST(VerifiedAlignment, SameBitsForEveryThreadCountAndKernelTable) {
    tvtest::ScratchDir dir;
    const Generated stack = generate(dir, "s", {"--width", "300", "--height", "200", "--frames", "8", "--focus",
                                                "return", "--breathing", "0.01", "--walk", "1", "--blur", "6",
                                                "--gain", "1:0.8,0.9,0.8"});
    auto run = [&] { return alignBoth(stack).verified; };
    const FrameGeometry one = [&] {
        tvtest::ForcedThreads threads(1);
        tvtest::ForcedKernels kernels(SimdLevel::Scalar);
        return run();
    }();
    for (const unsigned threads : {2u, 7u}) {
        tvtest::ForcedThreads forced(threads);
        const FrameGeometry other = run();
        ASSERT_EQ(other.transforms.size(), one.transforms.size());
        for (size_t k = 0; k < one.transforms.size(); ++k) {
            EXPECT_EQ(std::memcmp(one.transforms[k].h, other.transforms[k].h, sizeof one.transforms[k].h), 0) << k;
            EXPECT_EQ(std::memcmp(one.gains[k].data(), other.gains[k].data(), sizeof(ChannelGains)), 0) << k;
        }
        EXPECT_EQ(std::memcmp(&one.cropRect, &other.cropRect, sizeof one.cropRect), 0);
    }
}

// Frames darkened and tinted get the gains that undo it (to half a percent), the others none; the alignment is
// the one the stack has without the drift.
TEST(VerifiedAlignment, ExposureAndColourDriftIsUndone) {
    tvtest::ScratchDir dir;
    const std::vector<std::string> args = {"--width", "360", "--height", "240", "--frames", "7", "--shift", "10",
                                           "--rotate", "0.01", "--breathing", "0.01"};
    std::vector<std::string> drifted = args;
    drifted.insert(drifted.end(), {"--gain", "1:0.8,0.8,0.8", "--gain", "5:0.8,0.9,0.8", "--gain", "6:1.1,1,0.95"});
    const Generated plain = generate(dir, "plain", args), drift = generate(dir, "drift", drifted);
    const FrameGeometry without = alignBoth(plain).verified, with = alignBoth(drift).verified;
    for (size_t k = 0; k < drift.gains.size(); ++k) {
        for (int c = 0; c < 3; ++c) {
            const double undo = 1.0 / drift.gains[k][size_t(c)];
            if (undo == 1.0) {
                EXPECT_EQ(with.gains[k][size_t(c)], 1.0f) << k << " " << c;
            } else {
                EXPECT_NEAR(with.gains[k][size_t(c)], undo, 0.005 * undo) << k << " " << c;
            }
        }
        EXPECT_LT(misregistration(with, drift)[k], misregistration(without, plain)[k] + 0.02) << k;
    }
}

// A frame of another scene is found and, when it is, stays where it is: it moves neither the crop nor the other
// frames; the engine keeps it, a program that asks leaves it out.
TEST(VerifiedAlignment, AFrameOfAnotherSceneIsFound) {
    tvtest::ScratchDir dir;
    for (const char* position : {"0", "3", "8"}) {
        const Generated stack = generate(dir, std::string("f") + position,
                                         {"--width", "360", "--height", "240", "--frames", "8", "--shift", "10",
                                          "--rotate", "0.01", "--breathing", "0.01", "--foreign", position});
        const FrameGeometry g = alignBoth(stack).verified;
        ASSERT_EQ(g.strays.size(), 1u) << position;
        EXPECT_TRUE(stack.foreign[size_t(g.strays[0])]) << position;
        EXPECT_TRUE(isNearIdentity(g.transforms[size_t(g.strays[0])], g.sourceWidth, g.sourceHeight));
    }
}
