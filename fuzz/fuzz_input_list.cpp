// libFuzzer harness of the reader of input lists, as the engine reads --input-list and the command for people an
// @LIST (comments on and off): it must end on any bytes, within its bounds, and every path it hands out must be one
// a system call can take (no NUL, no longer than a line may be).
#include <cstdlib>
#include <sstream>
#include <string>

#include "base/path_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (const bool comments : {false, true}) {
        std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
        std::vector<std::string> paths;
        tv::readPathList(in, paths, comments);
        for (const std::string& path : paths)
            if (path.empty() || path.find('\0') != std::string::npos || path.size() > tv::kMaxListLine) std::abort();
    }
    return 0;
}
