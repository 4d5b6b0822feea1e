// Argument parsing and dispatch.
#include "cli/command_line.h"

#include <cerrno>
#include <cstdlib>
#include <ostream>

#include "base/fusion_modes.h"
#include "pipeline/output_lines.h"
#include "pipeline/self_test.h"
#include "pipeline/stack_driver.h"

namespace tv {

// The comparison is exact and case-sensitive, so "False", "no" and an empty value all switch the
// option on.
bool parseSwitch(const std::string& value) { return !(value == "0" || value == "false"); }

int32_t parseSmooth(const std::string& value) {
    const char* begin = value.c_str();
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so an old ERANGE would be taken for this
    // number's.
    errno = 0;
    long long number = std::strtoll(begin, &end, 10);
    // The range test comes before the clamping, so 3000000000 gives 16 rather than 64, while 100
    // gives 64, -5 gives 1 and "12px" gives 12.
    if (end == begin || errno == ERANGE || number < INT32_MIN || number > INT32_MAX) return 16;
    if (number < 2) return 1;
    if (number >= 64) return 64;
    return static_cast<int32_t>(number);
}

// Repeated options overwrite the earlier value, except --input, which adds to the list.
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
        // A new value option has to be added both here and to the chain below, whose final else
        // takes whatever is left as --smooth.
        const bool isValueOption = a == "--input" || a == "--input-list" || a == "--output" || a == "--progress-file" ||
                                   a == "--mode" || a == "--align" || a == "--breathing" || a == "--crop" ||
                                   a == "--smooth";
        // A value option standing last has no value and is skipped, leaving its default.
        if (!isValueOption || i + 1 >= args.size()) continue;
        // Moving i on keeps the value from being read as an option: in "--output --stack" the path
        // becomes "--stack" and no stacking is requested.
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

void printUsage(std::ostream& out) {
    std::string modes;  // the engine's own modes; ours are taken too, but not named here
    // Joins the names with a bar between them and none in front, as in a|b|c.
    for (const ModeInfo& m : fusionModes())
        if (m.engines) modes += (modes.empty() ? "" : "|") + std::string(m.name);
    out << "墨汐岚 (Tamrivolen) 原生合成引擎\n"
           "用法:\n"
           "  tamrivolen_engine --self-test\n"
           "  tamrivolen_engine --stack --input-list <list.txt> --output <out.tif>\n"
           "                    [--mode "
        << modes
        << "]\n"
           "                    [--align 1|0] [--breathing 1|0] [--smooth 1..64] [--crop 1|0]\n";
    out.flush();
}

// Without arguments the usage goes to out and the exit code is 1. The self-test is checked first,
// so it wins when --stack is given too; with neither, the exit code is what writeErrorLine
// returns.
int runCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.size() < 2) {
        printUsage(out);
        return 1;
    }
    StackOptions options = parseArguments(args);
    if (options.selfTest) return runSelfTest(out, err);
    if (options.stack) return runStack(options, out, err);
    return writeErrorLine(err, problemOf(Reason::UnknownCommand));
}

}  // namespace tv
