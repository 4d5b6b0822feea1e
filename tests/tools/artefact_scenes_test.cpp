#include <gtest/gtest.h>

#include <sstream>

#include "imageio/loader.h"
#include "test_support.h"

namespace {

// The figures score_scene prints for its one result: psnr, edge, detail%, leak%, bar level, bar blotchiness.
std::vector<double> sceneFigures(const std::string& dir, const std::string& result) {
    const auto r = tvtest::runProcess(SCORE_TOOL_BINARY, {"scene", dir + "/truth.tif", dir + "/regions.tif", result});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::istringstream lines(r.out);
    std::string header, name;
    std::getline(lines, header);
    std::vector<double> figures(6, 0.0);
    lines >> name;
    for (double& f : figures) lines >> f;
    return figures;
}

}  // namespace

TEST(ArtefactScenes, TruthScoresPerfectAndDefocusedFramesShowTheirArtefacts) {
    tvtest::ScratchDir dir;
    struct Case {
        const char* scene;
        const char* width;
        const char* height;
    } cases[] = {{"occlusion", "320", "240"}, {"bars", "800", "400"}};
    for (const Case& c : cases) {
        const std::string out = dir.file(c.scene);
        const auto made = tvtest::runProcess(SAMPLE_TOOL_BINARY, {"--out", out, "--scene", c.scene, "--width", c.width,
                                                                  "--height", c.height, "--frames", "4", "--blur", "10"});
        ASSERT_EQ(made.exitCode, 0) << c.scene << made.err;
        tv::Image16 regions;
        tv::Problem message;
        ASSERT_TRUE(tv::loadImage(out + "/regions.tif", regions, message)) << message;
        const std::vector<double> truth = sceneFigures(out, out + "/truth.tif");
        EXPECT_GT(truth[0], 100) << c.scene;  // no error at all
        if (std::string(c.scene) == "occlusion") {
            EXPECT_NEAR(truth[2], 100, 0.01);  // all the background's detail
            EXPECT_NEAR(truth[3], 0, 0.01);    // no colour leaked
            // Frame 0 has the near objects sharp and the background defocused; frame 3 the background sharp
            // and the objects' defocused colour spread over it.
            const std::vector<double> near = sceneFigures(out, out + "/frame_000.tif");
            const std::vector<double> far = sceneFigures(out, out + "/frame_003.tif");
            EXPECT_LT(near[2], 30);
            EXPECT_GT(far[2], 60);
            EXPECT_GT(far[3], near[3] + 5);
        } else {
            EXPECT_NEAR(truth[4], 0, 0.01);
            EXPECT_NEAR(truth[5], 0, 0.01);
            // Frame 0, far from the bars' focus, spills light into them.
            const std::vector<double> first = sceneFigures(out, out + "/frame_000.tif");
            EXPECT_GT(first[4], 10);
        }
    }
}
