// Input list reading and request validation; the texts of the three INVALID_ARGS lines.
#include "pipeline/stack_request.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <ostream>

#include "pipeline/output_lines.h"

namespace tv {

std::vector<std::string> readInputList(const std::string& path) {
    std::vector<std::string> entries;
    std::ifstream file(path, std::ios::binary);
    if (!file) return entries;
    std::string line;
    while (std::getline(file, line)) {
        if (line.size() >= 3 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos) continue;
        size_t last = line.find_last_not_of(" \t\r\n");
        if (last == std::string::npos || last < first) continue;
        entries.push_back(line.substr(first, last - first + 1));
    }
    return entries;
}

bool parseFusionMode(const std::string& name, FusionMode& mode) {
    static const struct {
        const char* name;
        FusionMode mode;
    } kModes[] = {{"pyramid", FusionMode::Pyramid},   {"depth_map", FusionMode::DepthMap},
                  {"weighted", FusionMode::Weighted}, {"mean", FusionMode::Mean},
                  {"max", FusionMode::Max},           {"min", FusionMode::Min},
                  {"median", FusionMode::Median},     {"selective", FusionMode::Selective}};
    for (const auto& m : kModes) {
        if (name == m.name) {
            mode = m.mode;
            return true;
        }
    }
    return false;
}

bool isOwnOutputStream(const std::string& path) {
    struct stat target {
    }, null{};
    if (::stat(path.c_str(), &target) != 0) return false;
    // The null device takes anything and shows nothing: writing the image there harms no line.
    if (S_ISCHR(target.st_mode) && ::stat("/dev/null", &null) == 0 && null.st_rdev == target.st_rdev) return false;
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat stream {};
        if (::fstat(fd, &stream) == 0 && stream.st_dev == target.st_dev && stream.st_ino == target.st_ino) return true;
    }
    return false;
}

int validateStackRequest(StackOptions& options, FusionMode& mode, std::ostream& err) {
    if (!options.inputListPath.empty()) {
        for (auto& entry : readInputList(options.inputListPath)) options.inputs.push_back(std::move(entry));
    }
    if (options.inputs.size() < 2) {
        return writeErrorLine(
            err, Failure::InvalidArgs,
            "合成至少需要选中 2 张照片（当前传入 " + std::to_string(options.inputs.size()) + " 张）。");
    }
    if (options.outputPath.empty()) {
        return writeErrorLine(err, Failure::InvalidArgs, "未指定输出文件路径（--output）。");
    }
    if (isOwnOutputStream(options.outputPath))
        return writeErrorLine(err, Failure::InvalidArgs,
                              "输出文件不能是引擎自身的标准输出或标准错误（图像会混入输出行）：" + options.outputPath);
    if (!parseFusionMode(options.mode, mode)) {
        return writeErrorLine(err, Failure::InvalidArgs, "不支持的合成模式：" + options.mode + "。");
    }
    return 0;
}

}  // namespace tv
