#include "base/path_list.h"

#include <istream>

namespace tv {

bool readPathList(std::istream& in, std::vector<std::string>& paths, bool comments) {
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || (comments && line[first] == '#')) continue;
        const size_t last = line.find_last_not_of(" \t\r\n");
        if (last == std::string::npos || last < first) continue;
        paths.push_back(line.substr(first, last - first + 1));
    }
    return !in.bad();
}

}  // namespace tv
