// The command for people speaks English: a job's problem as a person reads it, naming the file it concerns.
#pragma once

#include <string>

#include "base/problem.h"

namespace tv::people {

std::string englishText(const Problem& problem);

}  // namespace tv::people
