// The command line of `tamrivolen`, the command for people: its options, how its inputs (files, folders and
// lists) become the frames of one stack, and the English message for anything it cannot take.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "pipeline/stack_request.h"

namespace tv::people {

struct Options {
    // The job: the frames in stacking order, the output and every file beside it, the mode and the alignment.
    StackOptions job;
    unsigned threads = 0;  // 0: every processor this process may run on
    bool verbose = false;     // what the alignment did with each frame, and each stage's time
    bool preferJpeg = false;  // of a shot kept as raw and JPEG, the JPEG
    bool quiet = false;
    bool force = false;
    bool help = false;
    bool version = false;
};

// What parsing gave: options to run, or a message (and exit code 2) that names the argument at fault; and what
// a person is told before the work starts (an input given twice, taken once).
struct Parsed {
    Options options;
    std::string error;
    std::vector<std::string> notes;
};

// Parses the arguments after the program name. An input is an image file, a folder (its image files in natural
// name order, hidden files and the output left out) or @LIST (one path per line, relative paths taken from the
// list's folder; @- reads standard input, its relative paths from the current folder). Nothing is read or
// checked beyond what the command line itself says, except the lists and folders named as inputs (and, when too
// few frames are named, whether those given exist).
Parsed parseCommandLine(const std::vector<std::string>& args, std::istream& standardInput);

// The candidate nearest to word by edits (insertions, deletions, substitutions, swaps of neighbours), or empty
// when none is within a third of the word's length (at least 2 edits).
std::string nearest(const std::string& word, const std::vector<std::string>& candidates);

// The --help text (its modes and options from the tables the parser reads) and the --version line.
std::string helpText();
std::string versionText();

}  // namespace tv::people
