#include "people/options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <istream>
#include <optional>

#include "base/file_helpers.h"
#include "pipeline/stack_request.h"

namespace tv::people {
namespace {

namespace fs = std::filesystem;

// The engine's modes, for the nearest spelling (which of them a name is, parseFusionMode tells).
const std::vector<std::string> kModes = {"pyramid", "depth_map", "weighted", "selective",
                                        "mean",    "max",       "min",      "median"};
const std::vector<std::string> kCompressions = {"none", "deflate", "lzw"};

// Extensions of the files a folder's images are taken from (case ignored).
const std::vector<std::string> kImageExtensions = {
    ".jpg", ".jpeg", ".jpe", ".png", ".tif", ".tiff", ".webp", ".heic", ".heif", ".hif", ".avif", ".dng",
    ".cr2", ".cr3",  ".crw", ".nef", ".nrw", ".arw",  ".srf",  ".sr2",  ".orf",  ".rw2", ".raf",  ".pef",
    ".srw", ".x3f",  ".3fr", ".iiq", ".mos", ".mrw",  ".erf",  ".kdc",  ".dcr",  ".rwl"};

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

bool isImageName(const fs::path& path) {
    const std::string ext = lower(path.extension().string());
    return std::find(kImageExtensions.begin(), kImageExtensions.end(), ext) != kImageExtensions.end();
}

// Every option, long form first; the value's name when it takes one.
struct OptionSpec {
    const char* longName;
    const char* shortName;
    const char* value;
};
const OptionSpec kOptions[] = {{"--output", "-o", "FILE"},
                               {"--mode", "-m", "MODE"},
                               {"--no-align", nullptr, nullptr},
                               {"--no-crop", nullptr, nullptr},
                               {"--no-breathing", nullptr, nullptr},
                               {"--no-match", nullptr, nullptr},
                               {"--verbose", "-v", nullptr},
                               {"--smooth", nullptr, "N"},
                               {"--threads", "-j", "N"},
                               {"--quiet", "-q", nullptr},
                               {"--force", "-f", nullptr},
                               {"--help", "-h", nullptr},
                               {"--version", nullptr, nullptr},
                               {"--compression", nullptr, "KIND"},
                               {"--quality", nullptr, "N"},
                               {"--depth", nullptr, "BITS"},
                               {"--depth-map", nullptr, "FILE"},
                               {"--aligned", nullptr, "DIR"}};

std::vector<std::string> optionNames() {
    std::vector<std::string> names;
    for (const auto& o : kOptions) names.push_back(o.longName);
    return names;
}

const OptionSpec* findOption(const std::string& name) {
    for (const auto& o : kOptions)
        if (name == o.longName || (o.shortName && name == o.shortName)) return &o;
    return nullptr;
}

std::string inQuotes(const std::string& s) { return "'" + s + "'"; }

std::string suggestion(const std::string& word, const std::vector<std::string>& candidates) {
    const std::string near = nearest(word, candidates);
    return near.empty() ? "" : "; did you mean " + inQuotes(near) + "?";
}

// A whole decimal number in [low, high], nothing else around it.
std::optional<long> wholeNumber(const std::string& text, long low, long high) {
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-')) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high) return std::nullopt;
    return v;
}

// One list's paths: blank lines skipped, surrounding blanks and CR stripped, relative paths from base.
bool readList(std::istream& in, const fs::path& base, std::vector<std::string>& out) {
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        if (first && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
        first = false;
        const size_t b = line.find_first_not_of(" \t\r");
        if (b == std::string::npos) continue;
        line = line.substr(b, line.find_last_not_of(" \t\r") - b + 1);
        const fs::path p(line);
        out.push_back(p.is_absolute() || base.empty() ? p.string() : (base / p).string());
    }
    return !in.bad();
}

struct Parser {
    std::istream& standardInput;
    Parsed result;
    std::vector<std::string> inputArgs;
    bool stdinUsed = false;

    bool fail(const std::string& message) {
        result.error = message;
        return false;
    }

    bool setValue(const OptionSpec& spec, const std::string& given, const std::string& v) {
        Options& o = result.options;
        const std::string name = spec.longName;
        if (name == "--output") {
            if (v.empty()) return fail("the output file name is empty (" + given + ")");
            o.output = v;
        } else if (name == "--depth-map" || name == "--aligned") {
            if (v.empty()) return fail(name + " needs a name, not an empty one");
            (name == "--depth-map" ? o.depthMap : o.alignedDir) = v;
        } else if (name == "--mode") {
            if (FusionMode mode; !parseFusionMode(v, mode))
                return fail("unknown mode " + inQuotes(v) + " for " + given + suggestion(v, kModes) +
                            " (modes: pyramid, depth_map, weighted, selective, mean, max, min, median)");
            o.mode = v;
        } else if (name == "--smooth") {
            const auto n = wholeNumber(v, 1, 64);
            if (!n) return fail("--smooth takes a whole number from 1 to 64, not " + inQuotes(v));
            o.smooth = int32_t(*n);
        } else if (name == "--threads") {
            const auto n = wholeNumber(v, 1, 1024);
            if (!n) return fail(given + " takes a whole number of threads from 1 to 1024, not " + inQuotes(v));
            o.threads = unsigned(*n);
        } else if (name == "--compression") {
            if (std::find(kCompressions.begin(), kCompressions.end(), v) == kCompressions.end())
                return fail("unknown compression " + inQuotes(v) + suggestion(v, kCompressions) +
                            " (none, deflate or lzw)");
            o.write.compression = v == "none"      ? TiffCompression::None
                                  : v == "deflate" ? TiffCompression::Deflate
                                                   : TiffCompression::Lzw;
        } else if (name == "--quality") {
            const auto n = wholeNumber(v, 1, 100);
            if (!n) return fail("--quality takes a whole number from 1 to 100, not " + inQuotes(v));
            o.write.quality = int(*n);
        } else if (name == "--depth") {
            if (v != "8" && v != "16") return fail("--depth takes 8 or 16, not " + inQuotes(v));
            o.write.depth = v == "8" ? 8 : 16;
        }
        return true;
    }

    void setSwitch(const OptionSpec& spec) {
        Options& o = result.options;
        const std::string name = spec.longName;
        if (name == "--no-align") o.align = false;
        if (name == "--no-crop") o.crop = false;
        if (name == "--no-breathing") o.breathing = false;
        if (name == "--no-match") o.match = false;
        if (name == "--verbose") o.verbose = true;
        if (name == "--quiet") o.quiet = true;
        if (name == "--force") o.force = true;
        if (name == "--help") o.help = true;
        if (name == "--version") o.version = true;
    }

    bool parseOptions(const std::vector<std::string>& args, bool& depthGiven) {
        bool onlyInputs = false;
        for (size_t i = 1; i < args.size(); ++i) {
            const std::string& a = args[i];
            if (onlyInputs || a.empty() || a[0] != '-' || a == "-") {
                inputArgs.push_back(a);
                continue;
            }
            if (a == "--") {
                onlyInputs = true;
                continue;
            }
            std::string name = a, value;
            bool hasValue = false;
            if (const size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
                name = a.substr(0, eq), value = a.substr(eq + 1), hasValue = true;
            } else if (a.size() > 2 && a[1] != '-' && findOption(a.substr(0, 2)) && findOption(a.substr(0, 2))->value) {
                name = a.substr(0, 2), value = a.substr(2), hasValue = true;  // -ofile, -j4
            }
            const OptionSpec* spec = findOption(name);
            if (!spec) return fail("unknown option " + inQuotes(a) + suggestion(name, optionNames()) + " (see --help)");
            if (!spec->value) {
                if (hasValue) return fail(std::string(spec->longName) + " takes no value (" + inQuotes(a) + ")");
                setSwitch(*spec);
                continue;
            }
            if (!hasValue) {
                if (i + 1 >= args.size()) return fail(name + " needs a value: " + name + " " + spec->value);
                value = args[++i];
            }
            if (std::string(spec->longName) == "--depth") depthGiven = true;
            if (!setValue(*spec, name, value)) return false;
        }
        return true;
    }

    bool expandInput(const std::string& arg) {
        std::vector<std::string>& inputs = result.options.inputs;
        if (arg.size() > 1 && arg[0] == '@') {
            const std::string list = arg.substr(1);
            if (list == "-") {
                if (stdinUsed) return fail("@- is given twice; standard input holds one list");
                stdinUsed = true;
                if (!readList(standardInput, {}, inputs)) return fail("cannot read the list on standard input");
                return true;
            }
            std::ifstream in(list);
            if (!in) return fail("cannot open the list " + inQuotes(list));
            if (!readList(in, fs::path(list).parent_path(), inputs))
                return fail("cannot read the list " + inQuotes(list));
            return true;
        }
        std::error_code ec;
        if (fs::is_directory(arg, ec)) {
            std::vector<std::string> names;
            for (const auto& entry : fs::directory_iterator(arg, ec)) {
                const std::string name = entry.path().filename().string();
                if (name.empty() || name[0] == '.' || !isImageName(entry.path())) continue;
                std::error_code kind;
                if (!entry.is_regular_file(kind)) continue;
                if (!result.options.output.empty() && fs::equivalent(entry.path(), result.options.output, kind))
                    continue;  // a result written into the folder before is not a frame
                names.push_back(name);
            }
            if (ec) return fail("cannot list the folder " + inQuotes(arg));
            std::sort(names.begin(), names.end(), naturalLess);
            for (const auto& name : names) inputs.push_back((fs::path(arg) / name).string());
            if (names.empty()) return fail("the folder " + inQuotes(arg) + " holds no image files");
            return true;
        }
        inputs.push_back(arg);
        return true;
    }

    bool parse(const std::vector<std::string>& args) {
        bool depthGiven = false;
        if (!parseOptions(args, depthGiven)) return false;
        Options& o = result.options;
        if (o.help || o.version) return true;
        if (o.output.empty()) return fail("no output file: give one with -o FILE (.tif, .png, .jpg or .webp)");
        if (!formatOfPath(o.output, o.write.format))
            return fail("cannot tell the output format from " + inQuotes(o.output) +
                        ": name it .tif, .tiff, .png, .jpg, .jpeg or .webp");
        if (!depthGiven && !formatHoldsDepth(o.write.format, 16)) o.write.depth = 8;
        if (!formatHoldsDepth(o.write.format, o.write.depth))
            return fail(std::string(formatName(o.write.format)) +
                        " holds 8 bits a sample; --depth 16 needs .tif or .png");
        ImageFormat mapFormat{};
        if (!o.depthMap.empty() && !formatOfPath(o.depthMap, mapFormat))
            return fail("cannot tell the depth map's format from " + inQuotes(o.depthMap) +
                        ": name it .tif, .tiff, .png, .jpg, .jpeg or .webp");
        FusionMode mode = FusionMode::Pyramid;
        parseFusionMode(o.mode, mode);
        if (!o.depthMap.empty() && isStatisticMode(mode))
            return fail("--depth-map needs a focus mode (pyramid, depth_map, weighted or selective), not " + o.mode);
        for (const auto& a : inputArgs)
            if (!expandInput(a)) return false;
        // The same file named twice (a folder and one of its files, two spellings) is one frame.
        std::vector<std::string> once;
        for (const std::string& input : o.inputs) {
            const bool again = std::any_of(once.begin(), once.end(), [&](const std::string& e) { return sameFile(e, input); });
            if (again)
                result.notes.push_back(input + " is given twice; taken once");
            else
                once.push_back(input);
        }
        o.inputs = std::move(once);
        if (o.inputs.size() < 2)
            return fail("a stack needs at least 2 photographs; " + std::to_string(o.inputs.size()) + " given");
        return true;
    }
};

}  // namespace

Parsed parseCommandLine(const std::vector<std::string>& args, std::istream& standardInput) {
    Parser parser{standardInput, {}, {}};
    parser.parse(args);
    return parser.result;
}

bool naturalLess(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = std::isdigit(static_cast<unsigned char>(a[i])),
                   db = std::isdigit(static_cast<unsigned char>(b[j]));
        if (da && db) {
            size_t ie = i, je = j;
            while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie]))) ++ie;
            while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je]))) ++je;
            size_t is = i, js = j;  // leading zeros do not count toward the value
            while (is + 1 < ie && a[is] == '0') ++is;
            while (js + 1 < je && b[js] == '0') ++js;
            if (ie - is != je - js) return ie - is < je - js;
            const int c = a.compare(is, ie - is, b, js, je - js);
            if (c != 0) return c < 0;
            i = ie, j = je;
            continue;
        }
        const int ca = std::tolower(static_cast<unsigned char>(a[i])),
                  cb = std::tolower(static_cast<unsigned char>(b[j]));
        if (ca != cb) return ca < cb;
        ++i, ++j;
    }
    if (i < a.size() || j < b.size()) return j < b.size();
    return a < b;
}

std::string nearest(const std::string& word, const std::vector<std::string>& candidates) {
    // Optimal string alignment distance.
    auto distance = [](const std::string& s, const std::string& t) {
        std::vector<std::vector<size_t>> d(s.size() + 1, std::vector<size_t>(t.size() + 1));
        for (size_t i = 0; i <= s.size(); ++i) d[i][0] = i;
        for (size_t j = 0; j <= t.size(); ++j) d[0][j] = j;
        for (size_t i = 1; i <= s.size(); ++i)
            for (size_t j = 1; j <= t.size(); ++j) {
                d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (s[i - 1] != t[j - 1])});
                if (i > 1 && j > 1 && s[i - 1] == t[j - 2] && s[i - 2] == t[j - 1])
                    d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        return d[s.size()][t.size()];
    };
    std::string best;
    size_t bestDistance = std::max<size_t>(2, word.size() / 3) + 1;
    for (const auto& c : candidates) {
        const size_t dist = distance(lower(word), c);
        if (dist < bestDistance) best = c, bestDistance = dist;
    }
    return best;
}

std::string versionText() { return std::string("tamrivolen ") + TAMRIVOLEN_VERSION + "\n"; }

}  // namespace tv::people
