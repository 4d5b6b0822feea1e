/*
 * Reads the stream in 64 KiB blocks and rebuilds lines byte by byte, so a line may span blocks;
 * each finished line goes to takeLine, which appends what is left after trimming.
 */
#include "base/path_list.h"

#include <istream>

namespace tv {
namespace {

// One line of the list, as read: its path appended when it holds one.
void takeLine(std::string& line, std::vector<std::string>& paths, bool comments) {
    if (line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || (comments && line[first] == '#')) return;
    const size_t last = line.find_last_not_of(" \t\r\n");
    // A bare "\r" gets past the first test, since CR is not a leading blank, and is dropped here
    // because no last character is found.
    if (last == std::string::npos || last < first) return;
    paths.push_back(line.substr(first, last - first + 1));
}

}  // namespace

ListOutcome readPathList(std::istream& in, std::vector<std::string>& paths, bool comments) {
    ListOutcome outcome;
    std::string line;
    uint64_t total = 0;
    size_t number = 1;
    char buffer[65536];
    while (in) {
        in.read(buffer, sizeof buffer);
        const std::streamsize got = in.gcount();
        total += uint64_t(got);
        if (total > kMaxListBytes) return {ListRead::TooLarge, number};
        for (std::streamsize i = 0; i < got; ++i) {
            const char c = buffer[i];
            if (c == '\n') {
                takeLine(line, paths, comments);
                line.clear();
                ++number;
                continue;
            }
            if (c == '\0') return {ListRead::HasNul, number};
            // Tested before appending and before trimming: 4096 bytes pass, blanks and CR
            // included, and one more fails.
            if (line.size() >= kMaxListLine) return {ListRead::LineTooLong, number};
            line += c;
        }
    }
    // A short last block also sets the fail bit, so only bad() tells a real error from the end.
    if (in.bad()) return {ListRead::Failed, number};
    if (!line.empty()) takeLine(line, paths, comments);
    return outcome;
}

}  // namespace tv
