// The options of `tamrivolen`, one row each: its names, its value, its lines in --help and what it sets. The
// parser and the help both read this table.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "people/options.h"

namespace tv::people {

// The mode a stack is fused with when none is named.
inline constexpr const char* kDefaultMode = kOwnDefaultMode;

struct OptionSpec {
    const char* longName;
    const char* shortName;  // null when there is none
    const char* value;      // the value's name, null for a switch
    const char* help;       // its text in --help, "\n" between lines
    // Sets what the option asks for in options from its value (given: the name it was given by); the message
    // when the value is not one it takes, else empty.
    std::function<std::string(Options& options, const std::string& given, const std::string& value)> apply;
};

const std::vector<OptionSpec>& optionTable();

}  // namespace tv::people
