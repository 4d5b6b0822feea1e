// Input list reading and request validation; the texts of the three INVALID_ARGS lines.
#include "pipeline/stack_request.h"

#include <fstream>
#include <ostream>

#include "pipeline/output_lines.h"

namespace tv {

std::vector<std::string> readInputList(const std::string& path) {
    std::vector<std::string> entries;
    // Binary mode keeps the CR of a CRLF file in the line, so the trimming below has to remove it.
    std::ifstream file(path, std::ios::binary);
    if (!file) return entries;
    std::string line;
    while (std::getline(file, line)) {
        // Checked on each line, not just the first, so lists joined from several marked files
        // still read correctly.
        if (line.size() >= 3 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos) continue;
        size_t last = line.find_last_not_of(" \t\r\n");
        // A line holding just a CR passes the check above, since CR is not among the leading
        // blanks, and is dropped here. Blanks inside a path survive: "a b \r" gives first 0, last
        // 2 and the entry "a b".
        if (last == std::string::npos || last < first) continue;
        entries.push_back(line.substr(first, last - first + 1));
    }
    return entries;
}

// The comparison is case-sensitive, and mode is left untouched when no name matches.
bool parseFusionMode(const std::string& name, FusionMode& mode) {
    static const struct {
        const char* name;
        FusionMode mode;
    } kModes[] = {{"pyramid", FusionMode::Pyramid},   {"depth_map", FusionMode::DepthMap},
                  {"weighted", FusionMode::Weighted}, {"mean", FusionMode::Mean},
                  {"max", FusionMode::Max},           {"min", FusionMode::Min},
                  {"median", FusionMode::Median}};
    for (const auto& m : kModes) {
        if (name == m.name) {
            mode = m.mode;
            return true;
        }
    }
    return false;
}

int validateStackRequest(StackOptions& options, FusionMode& mode, std::ostream& err) {
    if (!options.inputListPath.empty()) {
        // Listed paths go after those already in inputs, so an existing first input stays first;
        // the job takes its metadata and spool directory from that one.
        for (auto& entry : readInputList(options.inputListPath)) options.inputs.push_back(std::move(entry));
    }
    // An input list that could not be opened adds nothing and shows up here as too few photos.
    // Duplicates are not removed, so one path given twice counts as two.
    if (options.inputs.size() < 2) {
        writeErrorLine(err, "INVALID_ARGS",
                       "合成至少需要选中 2 张照片（当前传入 " + std::to_string(options.inputs.size()) + " 张）。");
        return 2;
    }
    if (options.outputPath.empty()) {
        writeErrorLine(err, "INVALID_ARGS", "未指定输出文件路径（--output）。");
        return 2;
    }
    if (!parseFusionMode(options.mode, mode)) {
        writeErrorLine(err, "INVALID_ARGS", "不支持的合成模式：" + options.mode + "。");
        return 2;
    }
    return 0;
}

}  // namespace tv
