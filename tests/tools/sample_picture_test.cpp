// The README's picture is what the set-up command draws: the sample stack's nearest and farthest frames beside
// tamrivolen's result, made anew here with the programs just built.
#include <gtest/gtest.h>

#include "test_support.h"

TEST(SamplePicture, TheReadmeShowsWhatTheSetUpDraws) {
    tvtest::ScratchDir dir;
    ASSERT_EQ(tvtest::shell("bash '" SOURCE_DIR "/scripts/sample_picture.sh' '" + dir.file("scene") + "' '" BUILD_DIR
                            "'"),
              0);
    EXPECT_TRUE(tvtest::readFile(dir.file("scene/picture.jpg")) == tvtest::readFile(SOURCE_DIR "/doc/sample.jpg"))
        << "the picture changed: look at it, then copy " << dir.file("scene/picture.jpg") << " to doc/sample.jpg";
}
