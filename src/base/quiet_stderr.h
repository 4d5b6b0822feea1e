// Some format libraries print on the process's standard error themselves (libheif's AV1 and HEVC decoders, on a
// damaged file), which would put lines into the engine's protocol that a front end cannot parse.
#pragma once

namespace tv {

// While one lives, whatever is written to standard error (descriptor 2) goes nowhere. Holders may overlap, on
// any threads; when the last goes, standard error is given back. The engine writes its own lines only once every
// decode has ended; a program that must write while decodes run in the background writes through a descriptor
// of its own (a duplicate taken at start).
class QuietStandardError {
public:
    QuietStandardError();
    ~QuietStandardError();
    QuietStandardError(const QuietStandardError&) = delete;
    QuietStandardError& operator=(const QuietStandardError&) = delete;
};

}  // namespace tv
