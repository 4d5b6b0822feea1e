// A list of paths, one a line, as the engine's --input-list and the command for people's @LIST hold them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace tv {

// The most a list may hold: a million frames of long paths fit; an endless or huge file (a device, a file that
// is no list) ends as a list that cannot be taken.
inline constexpr uint64_t kMaxListBytes = uint64_t(512) << 20;
// The longest line: no path the system takes is longer.
inline constexpr size_t kMaxListLine = 4096;

enum class ListRead {
    Read,         // every line read
    Failed,       // reading failed part way
    TooLarge,     // more than kMaxListBytes
    LineTooLong,  // a line of more than kMaxListLine bytes
    HasNul,       // a line holds a NUL byte, which no path can
};

struct ListOutcome {
    ListRead status = ListRead::Read;
    size_t line = 0;  // the line at fault (from 1), when a line is
};

// Appends every path of in to paths: a byte order mark at the start of a line, leading blanks and tabs and
// trailing blanks, tabs and CR are stripped, blank lines skipped, and with comments a line whose first character
// (after the blanks) is '#' too. Anything but Read keeps what was read before and says where reading stopped.
ListOutcome readPathList(std::istream& in, std::vector<std::string>& paths, bool comments = false);

}  // namespace tv
