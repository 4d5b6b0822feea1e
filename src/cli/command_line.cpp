// Argument parsing, input list reading, request validation and dispatch.
#include "cli/command_line.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <ostream>

#include "cli/progress.h"
#include "pipeline/self_test.h"
#include "pipeline/stack_driver.h"

namespace tv {

bool parseSwitch(const std::string& value) { return !(value == "0" || value == "false"); }

int32_t parseSmooth(const std::string& value) {
    const char* begin = value.c_str();
    char* end = nullptr;
    errno = 0;
    long long number = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE || number < INT32_MIN || number > INT32_MAX) return 16;
    if (number < 2) return 1;
    if (number >= 64) return 64;
    return static_cast<int32_t>(number);
}

StackOptions parseArguments(const std::vector<std::string>& args) {
    StackOptions options;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--stack") {
            options.stack = true;
            continue;
        }
        if (a == "--self-test") {
            options.selfTest = true;
            continue;
        }
        const bool isValueOption = a == "--input" || a == "--input-list" || a == "--output" || a == "--progress-file" ||
                                   a == "--mode" || a == "--align" || a == "--breathing" || a == "--crop" ||
                                   a == "--smooth";
        if (!isValueOption || i + 1 >= args.size()) continue;
        const std::string& v = args[++i];
        if (a == "--input")
            options.inputs.push_back(v);
        else if (a == "--input-list")
            options.inputListPath = v;
        else if (a == "--output")
            options.outputPath = v;
        else if (a == "--progress-file")
            options.progressFilePath = v;
        else if (a == "--mode")
            options.mode = v;
        else if (a == "--align")
            options.align = parseSwitch(v);
        else if (a == "--breathing")
            options.breathing = parseSwitch(v);
        else if (a == "--crop")
            options.crop = parseSwitch(v);
        else
            options.smooth = parseSmooth(v);
    }
    return options;
}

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
        for (auto& entry : readInputList(options.inputListPath)) options.inputs.push_back(std::move(entry));
    }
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

void printUsage(std::ostream& out) {
    out << "墨汐岚 (Tamrivolen) 原生合成引擎\n"
           "用法:\n"
           "  tamrivolen_engine --self-test\n"
           "  tamrivolen_engine --stack --input-list <list.txt> --output <out.tif>\n"
           "                    [--mode pyramid|depth_map|weighted|mean|max|min|median]\n"
           "                    [--align 1|0] [--breathing 1|0] [--smooth 1..64] [--crop 1|0]\n";
    out.flush();
}

int runCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.size() < 2) {
        printUsage(out);
        return 1;
    }
    StackOptions options = parseArguments(args);
    if (options.selfTest) return runSelfTest(out, err);
    if (options.stack) return runStack(options, out, err);
    writeErrorLine(err, "UNKNOWN_COMMAND", msg::kUnknownCommand);
    return 1;
}

}  // namespace tv
