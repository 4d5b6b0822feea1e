/*
 * Runs the list reader, the request check and the mode-name parser on small inputs. The list file
 * is first read directly, then overwritten and merged into a request's options by the check.
 */
#include "pipeline/stack_request.h"

#include <gtest/gtest.h>

#include <sstream>

#include "test_support.h"

using namespace tv;

TEST(StackRequest, InputListIsTrimmedAndAppendedAfterInputs) {
    tvtest::ScratchDir dir;
    const std::string list = dir.file("list.txt");
    // A byte order mark goes even in mid-file, with the blanks after it. Whitespace-only lines
    // yield no entry, the space inside a path stays, and a leading # is part of the name.
    tvtest::writeFile(list,
                      "\xEF\xBB\xBF/photos/a.tif\r\n"
                      "   \t \r\n"
                      "\r\n"
                      "\t  /photos/with space.tif  \t\r\n"
                      "\xEF\xBB\xBF  #not a comment.jpg\n"
                      "last-without-newline.png");
    std::vector<std::string> paths, none;
    EXPECT_EQ(readInputList(list, paths).status, ListRead::Read);
    EXPECT_EQ(paths, (std::vector<std::string>{"/photos/a.tif", "/photos/with space.tif", "#not a comment.jpg",
                                               "last-without-newline.png"}));
    EXPECT_EQ(readInputList(dir.file("missing.txt"), none).status, ListRead::Read);
    EXPECT_TRUE(none.empty());

    tvtest::writeFile(list, "a\n");
    StackOptions o;
    o.inputListPath = list;
    o.inputs = {"b"};
    o.outputPath = "o.tif";
    // A mode name outside the accepted set makes the call return 2, yet the list's entry is
    // already appended behind "b".
    o.mode = "nope";
    FusionMode mode;
    std::ostringstream err;
    EXPECT_EQ(validateStackRequest(o, mode, err), 2);
    EXPECT_EQ(o.inputs, (std::vector<std::string>{"b", "a"}));
}

TEST(StackRequest, ModeNames) {
    const std::pair<const char*, FusionMode> names[] = {
        {"pyramid", FusionMode::Pyramid},   {"depth_map", FusionMode::DepthMap},
        {"weighted", FusionMode::Weighted}, {"mean", FusionMode::Mean},
        {"max", FusionMode::Max},           {"min", FusionMode::Min},
        {"median", FusionMode::Median},     {"selective", FusionMode::Selective}};
    for (auto [name, expected] : names) {
        FusionMode m{};
        EXPECT_TRUE(parseFusionMode(name, m)) << name;
        EXPECT_EQ(m, expected) << name;
    }
    FusionMode m{};
    // Matching is exact: case, a hyphen, a trailing blank or newline, or an empty name is refused.
    for (const char* bad : {"", "Pyramid", "depth-map", "median ", "mean\n"})
        EXPECT_FALSE(parseFusionMode(bad, m)) << bad;
}
