// The README and the manual pages describe the same command lines: their option lists are equal, and the pages
// render without a warning.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "base/fusion_modes.h"
#include "people/option_table.h"
#include "test_support.h"

namespace {

std::set<std::string> optionsIn(const std::string& text) {
    std::set<std::string> options;
    const std::regex option("--[a-z][a-z-]*");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it)
        options.insert(it->str());
    return options;
}

// The part of text from the first line starting with begin up to the next line starting with end.
std::string section(const std::string& text, const std::string& begin, const std::string& end) {
    const size_t from = text.find("\n" + begin);
    if (from == std::string::npos) return {};
    const size_t to = text.find("\n" + end, from + 1);
    return text.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// The names of the modes of the table that text names, as whole words.
std::set<std::string> modesIn(const std::string& text) {
    std::set<std::string> names;
    for (const tv::ModeInfo& m : tv::fusionModes())
        if (std::regex_search(text, std::regex(std::string("(^|[^a-z_])") + m.name + "($|[^a-z_])")))
            names.insert(m.name);
    return names;
}

std::set<std::string> modesOf(const tv::ModeFamily* family) {
    std::set<std::string> names;
    for (const tv::ModeInfo& m : tv::fusionModes())
        if (!family || m.family == *family) names.insert(m.name);
    return names;
}

}  // namespace

TEST(Documentation, ReadmeAndManualPageListTheSameOptions) {
    const std::string readme = tvtest::readFile(SOURCE_DIR "/README.md");
    std::string page = tvtest::readFile(SOURCE_DIR "/doc/tamrivolen_engine.1");
    page = std::regex_replace(page, std::regex(R"(\\-)"), "-");
    // The README's synopsis is the indented block under "## Command line".
    const std::string synopsis = section(readme, "## Command line", "Options match");
    const std::set<std::string> documented = optionsIn(synopsis);
    EXPECT_EQ(documented.size(), 11u);
    EXPECT_EQ(optionsIn(section(page, ".SH SYNOPSIS", ".SH")), documented);
    EXPECT_EQ(optionsIn(section(page, ".SH OPTIONS", ".SH")), documented);
}

TEST(Documentation, ManualPagesRenderWithoutWarnings) {
    tvtest::ScratchDir dir;
    for (const char* page : {"tamrivolen_engine.1", "tamrivolen.1"}) {
        const int status = tvtest::shell("groff -ww -man -Tutf8 '" SOURCE_DIR "/doc/" + std::string(page) +
                                         "' >/dev/null 2>'" + dir.file("warnings") + "'");
        EXPECT_EQ(status, 0) << page;
        EXPECT_EQ(tvtest::readFile(dir.file("warnings")), "") << page;
    }
}

// The command for people's manual page and its --help name the same options.
TEST(Documentation, PeopleManualPageAndHelpListTheSameOptions) {
    std::string page = tvtest::readFile(SOURCE_DIR "/doc/tamrivolen.1");
    page = std::regex_replace(page, std::regex(R"(\\-)"), "-");
    const std::set<std::string> help = optionsIn(tvtest::runProcess(PEOPLE_BINARY, {"--help"}).out);
    std::set<std::string> table;
    for (const auto& o : tv::people::optionTable()) table.insert(o.longName);
    EXPECT_EQ(help, table);
    EXPECT_EQ(optionsIn(section(page, ".SH OPTIONS", ".SH")), help);
}

// The manual pages name the modes as the table has them: the command for people's every mode under MODES, the
// engine's --mode the focus modes on one line and the statistic modes on the next.
TEST(Documentation, ManualPagesNameTheModesOfTheTable) {
    EXPECT_EQ(modesIn(section(tvtest::readFile(SOURCE_DIR "/doc/tamrivolen.1"), ".SH MODES", ".SH")), modesOf(nullptr));
    const std::string engine = section(tvtest::readFile(SOURCE_DIR "/doc/tamrivolen_engine.1"), ".BI \\-\\-mode", ".TP");
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = engine.find('\n', at + 1)) != std::string::npos; at = end)
        if (engine.compare(at + 1, 4, ".BR ") == 0) lines.push_back(engine.substr(at + 1, end - at - 1));
    ASSERT_EQ(lines.size(), 2u) << engine;
    const tv::ModeFamily focus = tv::ModeFamily::Focus, statistic = tv::ModeFamily::Statistic;
    EXPECT_EQ(modesIn(lines[0]), modesOf(&focus));
    EXPECT_EQ(modesIn(lines[1]), modesOf(&statistic));
}
