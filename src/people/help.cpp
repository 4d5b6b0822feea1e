#include <string>

#include "base/fusion_modes.h"
#include "people/option_table.h"
#include "people/options.h"

namespace tv::people {
namespace {

constexpr size_t kWidth = 79;  // columns of a line of the help

// text in lines of at most kWidth columns, each after indent columns (the first line's start already written,
// first columns of it).
std::string wrapped(const std::string& text, size_t indent, size_t first) {
    std::string out, line;
    size_t at = 0, used = first;
    while (at < text.size()) {
        const size_t space = text.find(' ', at);
        const std::string word = text.substr(at, space == std::string::npos ? std::string::npos : space - at);
        at = space == std::string::npos ? text.size() : space + 1;
        if (!line.empty() && used + 1 + word.size() > kWidth) {
            out += line + "\n" + std::string(indent, ' ');
            line.clear(), used = indent;
        }
        used += (line.empty() ? 0 : 1) + word.size();
        line += (line.empty() ? "" : " ") + word;
    }
    return out + line + "\n";
}

// One row of a table: name padded to indent - 2 columns after two blanks, then the text, its lines after
// newlines, each at indent.
std::string row(const std::string& name, const std::string& text, size_t indent) {
    std::string out = "  " + name;
    out += out.size() + 1 > indent ? std::string(1, ' ') : std::string(indent - out.size(), ' ');
    for (size_t at = 0; at <= text.size();) {
        const size_t end = std::min(text.find('\n', at), text.size());
        if (at > 0) out += std::string(indent, ' ');
        out += text.substr(at, end - at) + "\n";
        at = end + 1;
    }
    return out;
}

}  // namespace

std::string helpText() {
    std::string text = R"(Usage: tamrivolen [OPTIONS] INPUT... -o OUTPUT
Stacks photographs of one scene taken at different focus distances into one
image that is sharp everywhere. INPUT: image files (in the order given: a glob
in the shell's), a folder of them (in natural order: 2.jpg before 10.jpg), or
@LIST (a file of paths, # for comments; @- reads them from standard input).
The output's extension picks its format: .tif/.tiff, .png, .jpg/.jpeg, .webp.

Modes (-m, --mode):
)";
    // Ours first, the default among them, then the engine's own.
    for (const bool engines : {false, true})
        for (const ModeInfo& m : fusionModes()) {
            if (m.engines != engines) continue;
            const std::string name = std::string("  ") + m.name;
            const std::string start = name + std::string(name.size() < 13 ? 13 - name.size() : 1, ' ');
            text += start + wrapped(std::string(m.name) == kDefaultMode ? std::string("default; ") + m.summary
                                                                        : std::string(m.summary),
                                    13, start.size());
        }
    text += "\nOptions:\n";
    for (const OptionSpec& o : optionTable()) {
        std::string names = o.shortName ? std::string(o.shortName) + ", " : std::string("    ");
        names += o.longName;
        if (o.value) names += std::string(" ") + o.value;
        text += row(names, o.help, 25);
    }
    return text + "\nExample: tamrivolen photos/*.jpg -o stacked.jpg; in a browser: tamrivolen app\n";
}

std::string versionText() { return std::string("tamrivolen ") + TAMRIVOLEN_VERSION + "\n"; }

}  // namespace tv::people
