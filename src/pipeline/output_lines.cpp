// Progress, success and error lines; the progress file always holds exactly the latest report.
#include "pipeline/output_lines.h"

#include <exception>
#include <fstream>
#include <new>
#include <ostream>

namespace tv {

ProgressReporter::ProgressReporter(std::string path, std::ostream& stream)
    : progressFilePath(std::move(path)), out(&stream) {}

void ProgressReporter::report(const std::string& stage, int32_t percent, const std::string& message) const {
    if (percent < 0) percent = 0;
    if (percent > 100) percent = 100;
    std::string fields = stage + "|" + std::to_string(percent) + "|" + message + "\n";
    *out << "PROGRESS|" << fields;
    out->flush();
    if (progressFilePath.empty()) return;
    std::ofstream file(progressFilePath, std::ios::binary | std::ios::trunc);
    if (!file) return;
    file << fields;
}

void writeErrorLine(std::ostream& err, const std::string& code, const std::string& message) {
    err << "ERROR|" << code << "|" << message << "\n";
    err.flush();
}

int runGuarded(std::ostream& err, const std::function<int()>& command) {
    try {
        return command();
    } catch (const std::bad_alloc&) {
        writeErrorLine(err, "OUT_OF_MEMORY", msg::kOutOfMemory);
    } catch (const std::exception& e) {
        writeErrorLine(err, "RUNTIME_EXCEPTION", std::string(msg::kRuntimeExceptionPrefix) + e.what());
    } catch (...) {
        writeErrorLine(err, "UNKNOWN_EXCEPTION", msg::kUnknownException);
    }
    return 3;
}

void writeSuccessLine(std::ostream& out, const std::string& outputPath, int32_t width, int32_t height,
                      int64_t elapsedMs) {
    out << "STACK_SUCCESS|" << outputPath << "|" << width << "x" << height << "|" << elapsedMs << "ms\n";
}

}  // namespace tv
