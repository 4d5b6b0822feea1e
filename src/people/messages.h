// The command for people speaks English: the engine's failure messages as a person reads them.
#pragma once

#include <string>

#include "pipeline/output_lines.h"

namespace tv::people {

// The English text of a job's failure message, with the path or detail it names kept.
std::string englishMessage(Failure failure, const std::string& message);

}  // namespace tv::people
