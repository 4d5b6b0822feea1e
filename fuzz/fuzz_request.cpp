// libFuzzer harness of the engine's whole request: the input is the arguments (NUL between them) up to a first
// line of "--" then the bytes of the input list named by --input-list; the request is parsed and validated as the
// engine does before any work, and its error line written. Nothing may crash, and a line must be one line of
// valid UTF-8.
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "fuzz_input.h"
#include "pipeline/output_lines.h"
#include "pipeline/stack_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string all(reinterpret_cast<const char*>(data), size);
    const size_t split = all.find("\n--\n");
    const std::string arguments = all.substr(0, split);
    const std::string list = split == std::string::npos ? std::string() : all.substr(split + 4);
    FuzzFile listFile(reinterpret_cast<const uint8_t*>(list.data()), list.size());
    std::vector<std::string> args = {"tamrivolen_engine"};
    for (size_t at = 0; at <= arguments.size();) {
        const size_t end = std::min(arguments.find('\0', at), arguments.size());
        args.push_back(arguments.substr(at, end - at));
        at = end + 1;
    }
    tv::StackOptions options = tv::parseArguments(args);
    if (!options.inputListPath.empty()) options.inputListPath = listFile.path;
    tv::FusionMode mode{};
    std::ostringstream err;
    tv::validateStackRequest(options, mode, err);
    const std::string line = err.str();
    if (line.empty()) return 0;
    const std::string text = line.substr(0, line.size() - 1);
    if (line.back() != '\n' || tv::validUtf8(text) != text) std::abort();
    return 0;
}
