// A list of paths, one a line, as the engine's --input-list and the command for people's @LIST hold them.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace tv {

// Appends every path of in to paths: a byte order mark at the start of a line, leading blanks and tabs and
// trailing blanks, tabs and CR are stripped, blank lines skipped, and with comments a line whose first character
// (after the blanks) is '#' too. False when reading failed part way (what was read before is kept).
bool readPathList(std::istream& in, std::vector<std::string>& paths, bool comments = false);

}  // namespace tv
