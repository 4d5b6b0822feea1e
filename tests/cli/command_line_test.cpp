/*
 * Checks the command line at three depths: the parsing functions directly, runCommandLine with
 * string streams for its output, and the built engine as a separate process. Exit code 1 goes with
 * the usage text or UNKNOWN_COMMAND, and code 2 with INVALID_ARGS once --stack has been
 * recognised. Messages and usage are compared in full, so a change of wording in the engine has to
 * be repeated here.
 */
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <sstream>

#include "test_support.h"

using namespace tv;

namespace {

struct CliRun {
    int code;
    std::string out, err;
};

CliRun run(std::vector<std::string> args) {
    // The first element is the program name, as in argv, so the cases below list just what follows
    // it.
    args.insert(args.begin(), "tamrivolen_engine");
    std::ostringstream out, err;
    int code = runCommandLine(args, out, err);
    return {code, out.str(), err.str()};
}

const char* kUsage =
    "墨汐岚 (Tamrivolen) 原生合成引擎\n"
    "用法:\n"
    "  tamrivolen_engine --self-test\n"
    "  tamrivolen_engine --stack --input-list <list.txt> --output <out.tif>\n"
    "                    [--mode pyramid|depth_map|weighted|mean|max|min|median]\n"
    "                    [--align 1|0] [--breathing 1|0] [--smooth 1..64] [--crop 1|0]\n";

}  // namespace

TEST(CommandLine, NoArgumentsPrintsUsage) {
    std::ostringstream out, err;
    EXPECT_EQ(runCommandLine({"tamrivolen_engine"}, out, err), 1);
    EXPECT_EQ(out.str(), kUsage);
    EXPECT_EQ(err.str(), "");
}

TEST(CommandLine, ExitCodesAndFirstErrorLine) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    // The number of inputs is checked before the output path and the mode: "count before output"
    // lacks a path and has a bad mode, yet reports the count. An option that takes a value
    // swallows the next word whatever it looks like, so in "--mode --stack" the stack command is
    // never seen and the code is 1, not 2. A list file that does not exist counts as 0 inputs.
    const Case cases[] = {
        {"stray word", {"hello"}, 1, "ERROR|UNKNOWN_COMMAND|未知命令行参数。\n"},
        {"single dash", {"-stack"}, 1, "ERROR|UNKNOWN_COMMAND|未知命令行参数。\n"},
        {"equals form", {"--stack=1"}, 1, "ERROR|UNKNOWN_COMMAND|未知命令行参数。\n"},
        {"capitalised", {"--Stack"}, 1, "ERROR|UNKNOWN_COMMAND|未知命令行参数。\n"},
        {"stack consumed as value", {"--mode", "--stack"}, 1, "ERROR|UNKNOWN_COMMAND|未知命令行参数。\n"},
        {"stack alone", {"--stack"}, 2, "ERROR|INVALID_ARGS|合成至少需要选中 2 张照片（当前传入 0 张）。\n"},
        {"one input",
         {"--stack", "--input", "a.tif"},
         2,
         "ERROR|INVALID_ARGS|合成至少需要选中 2 张照片（当前传入 1 张）。\n"},
        {"missing list file",
         {"--stack", "--input-list", "/nonexistent/list.txt"},
         2,
         "ERROR|INVALID_ARGS|合成至少需要选中 2 张照片（当前传入 0 张）。\n"},
        {"output without value",
         {"--stack", "--input", "a", "--input", "b", "--output"},
         2,
         "ERROR|INVALID_ARGS|未指定输出文件路径（--output）。\n"},
        {"capital mode",
         {"--stack", "--input", "a", "--input", "b", "--output", "o.tif", "--mode", "Median"},
         2,
         "ERROR|INVALID_ARGS|不支持的合成模式：Median。\n"},
        {"unknown mode",
         {"--stack", "--input", "a", "--input", "b", "--output", "o.tif", "--mode", "focus"},
         2,
         "ERROR|INVALID_ARGS|不支持的合成模式：focus。\n"},
        {"count before output",
         {"--stack", "--input", "a", "--mode", "bad"},
         2,
         "ERROR|INVALID_ARGS|合成至少需要选中 2 张照片（当前传入 1 张）。\n"},
    };
    for (const auto& c : cases) {
        CliRun r = run(c.args);
        EXPECT_EQ(r.code, c.code) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
    }
}

TEST(CommandLine, ParsesValuesAndSwitches) {
    // The second "--stack" follows "--input" and therefore becomes an input path; the first one
    // sets the flag. A repeated --output keeps the last value, the unknown --bogus is passed over,
    // and --smooth stands last with nothing to read.
    StackOptions o =
        parseArguments({"x",        "--stack", "--input",         "a",  "--input",     "--stack", "--output", "o1",
                        "--output", "o2",      "--align",         "no", "--breathing", "false",   "--crop",   "0",
                        "--mode",   "median",  "--progress-file", "p",  "--bogus",     "--smooth"});
    EXPECT_TRUE(o.stack);
    EXPECT_FALSE(o.selfTest);
    EXPECT_EQ(o.inputs, (std::vector<std::string>{"a", "--stack"}));
    EXPECT_EQ(o.outputPath, "o2");
    // "no" is not one of the words that switch off, so align stays on.
    EXPECT_TRUE(o.align);
    EXPECT_FALSE(o.breathing);
    EXPECT_FALSE(o.crop);
    EXPECT_EQ(o.mode, "median");
    EXPECT_EQ(o.progressFilePath, "p");
    EXPECT_EQ(o.smooth, 12);  // a value option without value is skipped

    StackOptions d = parseArguments({"x"});
    EXPECT_EQ(d.mode, "pyramid");
    EXPECT_TRUE(d.align && d.breathing && d.crop);
    EXPECT_EQ(d.smooth, 12);
}

TEST(CommandLine, SwitchValues) {
    for (const char* v : {"0", "false"}) EXPECT_FALSE(parseSwitch(v)) << v;
    // Everything but the exact lower-case "0" and "false" switches on, even "off" and the empty
    // string.
    for (const char* v : {"1", "true", "no", "off", "False", "FALSE", ""}) EXPECT_TRUE(parseSwitch(v)) << v;
}

TEST(CommandLine, SmoothValues) {
    // Numbers that fit 32 bits are clamped to 1..64, so -3 gives 1 and 1000 gives 64. Text without
    // a leading number, or with one outside the 32-bit range, gives 16 instead: 2147483648 is one
    // too large and does not become 64. Leading blanks, one plus sign and trailing text are
    // accepted. The 16 differs from the 12 used when the option is absent or has no value.
    struct Case {
        const char* text;
        int32_t value;
    } cases[] = {{"0", 1},
                 {"-3", 1},
                 {"1", 1},
                 {"2", 2},
                 {"63", 63},
                 {"64", 64},
                 {"1000", 64},
                 {"abc", 16},
                 {"", 16},
                 {"2147483648", 16},
                 {"-2147483649", 16},
                 {"20px", 20},
                 {"  +30", 30},
                 {"\t7", 7},
                 {"+-5", 16},
                 {"99999999999999999999", 16}};
    for (const auto& c : cases) EXPECT_EQ(parseSmooth(c.text), c.value) << '"' << c.text << '"';
}

TEST(CommandLine, SelfTestTakesPrecedenceOverStack) {
    tvtest::ScratchDir dir;
    // The process is started through env so that TMPDIR points the engine at the scratch
    // directory. The two input files are never created by the test; with --self-test given, even
    // as the last word, the run must succeed regardless and write no output image.
    const auto r = tvtest::runProcess(
        "/usr/bin/env", {"TMPDIR=" + dir.path.string(), ENGINE_BINARY, "--stack", "--input", dir.file("a.tif"),
                         "--input", dir.file("b.tif"), "--output", dir.file("o.tif"), "--self-test"});
    EXPECT_EQ(r.exitCode, 0);
    // A result of 0 from rfind with start position 0 means the output begins with this text.
    EXPECT_EQ(r.out.rfind("SELF_TEST_OK|", 0), 0u);
    EXPECT_EQ(r.out.find("PROGRESS|"), std::string::npos);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(tvtest::fileExists(dir.file("o.tif")));
}

TEST(CommandLine, ProcessPrintsUsageAndCodes) {
    auto r = tvtest::runEngine({});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
    r = tvtest::runEngine({"--stack", "--input", "a"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ERROR|INVALID_ARGS|合成至少需要选中 2 张照片（当前传入 1 张）。\n");
}
