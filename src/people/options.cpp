/*
 * Turns the command line into the options of a stack job, or into one message that says why it
 * cannot. Options are read first, through the table the help shares, so output names and
 * preferences are known before any input is opened. Inputs are then expanded from folders and
 * lists, cleared of repeats, reduced to one file a shot and looked at one by one. The stages share
 * one parser state, and the first refusal ends the parse; notes gather beside the options for the
 * caller to print. Defaults are filled in beforehand, and the options given override them.
 */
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
#include "base/fusion_modes.h"
#include "base/path_list.h"
#include "imageio/image_formats.h"
#include "people/option_table.h"
#include "pipeline/input_files.h"

namespace tv::people {
namespace {

namespace fs = std::filesystem;

// The names --compression takes, also used to suggest a near one. Its handler turns a listed name
// other than none and deflate into LZW, so a name added here needs its own branch there.
const std::vector<std::string> kCompressions = {"none", "deflate", "lzw"};

// The character goes through unsigned char because std::tolower is undefined for the negative
// values a plain char can hold.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

std::vector<std::string> optionNames() {
    std::vector<std::string> names;
    for (const auto& o : optionTable()) names.push_back(o.longName);
    return names;
}

// Matches a long or short name exactly, with no abbreviations. The pointer leads into the static
// table, so it stays valid; null means there is no such option.
const OptionSpec* findOption(const std::string& name) {
    for (const auto& o : optionTable())
        if (name == o.longName || (o.shortName && name == o.shortName)) return &o;
    return nullptr;
}

std::string inQuotes(const std::string& s) { return "'" + s + "'"; }

// Gives a tail to append to an error message, or nothing when no candidate is close enough.
std::string suggestion(const std::string& word, const std::vector<std::string>& candidates) {
    const std::string near = nearest(word, candidates);
    return near.empty() ? "" : "; did you mean " + inQuotes(near) + "?";
}

std::vector<std::string> modeList() {
    std::vector<std::string> names;
    for (const ModeInfo& m : fusionModes()) names.push_back(m.name);
    return names;
}

// A whole decimal number in [low, high], nothing else around it.
std::optional<long> wholeNumber(const std::string& text, long low, long high) {
    // strtol by itself would skip leading blanks and take a plus sign, so the first character is
    // checked here: " 5" and "+5" are refused. A minus passes, and the range check then decides.
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-')) return std::nullopt;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an older error would look
    // like one of this call.
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    // Text left after the digits refuses the value: "12x" stops at the x. A lone "-" has no
    // digits, so end stays at its start and it is refused as well.
    if (errno != 0 || *end != '\0' || v < low || v > high) return std::nullopt;
    return v;
}

// One list's paths (as the engine reads its list, and a line starting with '#' a comment), relative paths taken
// from base.
// What is wrong with a list that could not be read whole, as a person reads it; empty when nothing is.
std::string readList(std::istream& in, const fs::path& base, std::vector<std::string>& out) {
    std::vector<std::string> paths;
    const ListOutcome read = readPathList(in, paths, true);
    // Paths read before a failure are still appended to out; the callers refuse the whole list
    // when the returned text is not empty.
    for (const std::string& path : paths) {
        const fs::path p(path);
        // With base /photos, a.jpg becomes /photos/a.jpg. A list on standard input has an empty
        // base, so its relative paths stay relative to the current folder.
        out.push_back(p.is_absolute() || base.empty() ? p.string() : (base / p).string());
    }
    const std::string line = "line " + std::to_string(read.line);
    switch (read.status) {
        case ListRead::Read:
            return "";
        case ListRead::Failed:
            return "cannot be read to its end";
        case ListRead::TooLarge:
            // The shift by 20 turns bytes into MiB.
            return "is larger than " + std::to_string(kMaxListBytes >> 20) + " MiB: no list of paths is";
        case ListRead::LineTooLong:
            return "is no list of paths: " + line + " is longer than " + std::to_string(kMaxListLine) + " bytes";
        case ListRead::HasNul:
            return "is no list of paths: " + line + " holds a NUL byte";
    }
    return "";
}

// Extensions of the camera raw formats (the others of imageExtensions() are developed images).
bool isRawName(const fs::path& path) {
    // Raw is defined by exclusion: an image extension that is not in this list counts as raw. A
    // developed format added to imageExtensions() has to be added here too, or takeOneFileAShot
    // would treat its files as raw ones.
    static const std::vector<std::string> developed = {".jpg", ".jpeg", ".jpe", ".png", ".tif", ".tiff",
                                                       ".webp", ".heic", ".heif", ".hif", ".avif"};
    const std::string ext = lower(path.extension().string());
    return isImageName(path) && std::find(developed.begin(), developed.end(), ext) == developed.end();
}

// Names as a line lists them: "a.jpg", "a.jpg and b.jpg", "a.jpg, b.jpg and c.jpg".
std::string listed(const std::vector<std::string>& names) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return text;
}

// An input found on the command line: its path, and whether a folder gave it (else it was named itself, or by a
// list).
struct Found {
    std::string path;
    bool inFolder = false;
};

// Holds everything the stages of a parse share. The options and notes grow in result, inputArgs
// keeps the inputs as typed, and found keeps the files they stand for. parse runs the stages in
// the order they depend on each other; a stage that can refuse returns false after fail has stored
// the message.
struct Parser {
    std::istream& standardInput;
    Parsed result;
    std::vector<std::string> inputArgs;
    std::vector<Found> found;
    std::vector<std::string> given;  // the long names of the options given
    bool stdinUsed = false;

    bool wasGiven(const char* name) const { return std::find(given.begin(), given.end(), name) != given.end(); }

    // Returns false so that a stage can store its message and stop in a single return statement.
    bool fail(const std::string& message) {
        result.error = message;
        return false;
    }

    bool parseOptions(const std::vector<std::string>& args) {
        bool onlyInputs = false;
        for (size_t i = 1; i < args.size(); ++i) {
            const std::string& a = args[i];
            // An empty argument and a lone "-" are inputs as well, and so is whatever follows
            // "--", which lets a file name begin with a dash.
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
            // The split is at the first '=', so the value may hold more of them. "--output="
            // counts as having an empty value, so the next argument is not taken in its place.
            if (const size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
                name = a.substr(0, eq), value = a.substr(eq + 1), hasValue = true;
            } else if (a.size() > 2 && a[1] != '-' && findOption(a.substr(0, 2)) && findOption(a.substr(0, 2))->value) {
                // Only a short option that takes a value may have it attached. "-vq" is therefore
                // not read as two switches but refused as unknown, and "-o=x" gives the value
                // "=x", since '=' splits long options only.
                name = a.substr(0, 2), value = a.substr(2), hasValue = true;  // -ofile, -j4
            }
            const OptionSpec* spec = findOption(name);
            if (!spec) {
                // A short option in the wrong case ("-O") is one letter from its right spelling.
                std::vector<std::string> names = optionNames();
                // Short names are offered only for a word of two characters; against a longer word
                // they would be mere noise.
                if (name.size() == 2)
                    for (const auto& o : optionTable())
                        if (o.shortName) names.push_back(o.shortName);
                return fail("unknown option " + inQuotes(a) + suggestion(name, names) + " (see --help)");
            }
            if (!spec->value && hasValue)
                return fail(std::string(spec->longName) + " takes no value (" + inQuotes(a) + ")");
            if (spec->value && !hasValue) {
                if (i + 1 >= args.size()) return fail(name + " needs a value: " + name + " " + spec->value);
                // The next argument is taken whatever it looks like: "-o -f" names a file called
                // -f and does not set force.
                value = args[++i];
            }
            // The long name is stored however the option was spelled, so wasGiven has to be asked
            // with the long name.
            given.push_back(spec->longName);
            // Values are applied in the order of the command line, so when an option is repeated
            // the last one holds. A refused value ends the parse at once.
            if (const std::string refused = spec->apply(result.options, name, value); !refused.empty())
                return fail(refused);
        }
        return true;
    }

    // Expands one argument and marks its files when the argument is a folder. lookAtEveryInput
    // needs the mark: an unreadable file from a folder is dropped with a note, while one named
    // directly stays in the job.
    bool expandInput(const std::string& arg) {
        std::vector<std::string> inputs;
        const bool read = expandInto(arg, inputs);
        std::error_code ec;
        const bool folder = fs::is_directory(arg, ec);
        for (std::string& input : inputs) found.push_back({std::move(input), folder});
        return read;
    }

    // An argument is a list when it starts with '@' and has more after it, else a folder, else a
    // plain path. A lone "@" is thus a path.
    bool expandInto(const std::string& arg, std::vector<std::string>& inputs) {
        if (arg.size() > 1 && arg[0] == '@') {
            const std::string list = arg.substr(1);
            if (list == "-") {
                // Standard input can be read through only once, so a second "@-" would find
                // nothing left.
                if (stdinUsed) return fail("@- is given twice; standard input holds one list");
                stdinUsed = true;
                if (const std::string wrong = readList(standardInput, {}, inputs); !wrong.empty())
                    return fail("the list on standard input " + wrong);
                return true;
            }
            std::ifstream in(list);
            if (!in) return fail("cannot open the list " + inQuotes(list));
            // Relative paths in a list file are taken from the folder of the list, not from the
            // current one, so a list can move together with its photographs.
            if (const std::string wrong = readList(in, fs::path(list).parent_path(), inputs); !wrong.empty())
                return fail("the list " + inQuotes(list) + " " + wrong);
            return true;
        }
        std::error_code ec;
        if (fs::is_directory(arg, ec)) {
            std::vector<std::string> names;
            for (const auto& entry : fs::directory_iterator(arg, ec)) {
                const std::string name = entry.path().filename().string();
                // Hidden files and names without an image extension are passed over silently.
                if (name.empty() || name[0] == '.' || !isImageName(entry.path().string())) continue;
                // A separate error code is used for the single file: one whose kind cannot be told
                // is skipped, while ec keeps the outcome of opening the folder.
                std::error_code kind;
                if (!entry.is_regular_file(kind)) continue;
                // This needs the output path, one reason why the options are parsed before inputs
                // are expanded. With "photos -o photos/stacked.jpg -f" a second run meets its own
                // earlier result and skips it. When the output does not exist yet, equivalent
                // gives false and the entry stays.
                const std::string& output = result.options.job.outputPath;
                if (!output.empty() && fs::equivalent(entry.path(), output, kind))
                    continue;  // a result written into the folder before is not a frame
                names.push_back(name);
            }
            if (ec) return fail("cannot list the folder " + inQuotes(arg));
            // A directory is listed in no particular order, and the position of a frame counts,
            // for --reference among others. So the names are sorted, with 2.jpg before 10.jpg.
            std::sort(names.begin(), names.end(), naturalLess);
            for (const auto& name : names) inputs.push_back((fs::path(arg) / name).string());
            if (names.empty()) return fail("the folder " + inQuotes(arg) + " holds no image files");
            return true;
        }
        // Whether a plain path exists is not asked here; parse and lookAtEveryInput deal with that
        // once the inputs are gathered.
        inputs.push_back(arg);
        return true;
    }

    // The output's format and what it is written with, as far as the command line tells them.
    bool outputsOfCommandLine() {
        Options& o = result.options;
        StackOptions& job = o.job;
        WriteOptions& write = job.outputs.result;
        // Without fusing there is neither a result nor a depth map, so naming one is a
        // contradiction and is refused. The format checks below do not apply then.
        if (!job.outputs.fuse) {
            if (!job.outputPath.empty()) return fail("--align-only writes no stacked result; leave out -o");
            if (!job.outputs.depthMap.empty()) return fail("--align-only writes no depth map; leave out --depth-map");
            return true;
        }
        if (job.outputPath.empty()) return fail("no output file: give one with -o FILE (.tif, .png, .jpg or .webp)");
        if (!formatOfPath(job.outputPath, write.format))
            return fail("cannot tell the output format from " + inQuotes(job.outputPath) +
                        ": name it .tif, .tiff, .png, .jpg, .jpeg or .webp");
        // The depth drops to 8 by itself only when --depth was not given. "-o a.jpg" is written
        // with 8 bits, while "-o a.jpg --depth 16" keeps its 16 and is refused by the next check,
        // so an explicit wish is not changed silently.
        if (!wasGiven("--depth") && !formatHoldsDepth(write.format, 16)) write.depth = 8;
        if (!formatHoldsDepth(write.format, write.depth))
            return fail(std::string(formatName(write.format)) + " holds 8 bits a sample; --depth 16 needs .tif or .png");
        // Asks whether the option was given, not what its value is, so naming the default kind for
        // a .png is refused too.
        if (wasGiven("--compression") && write.format != ImageFormat::Tiff)
            return fail("--compression is for TIFF outputs; " + std::string(formatName(write.format)) +
                        " has its own (see --quality)");
        ImageFormat mapFormat{};
        const std::string& depthMap = job.outputs.depthMap;
        if (!depthMap.empty() && !formatOfPath(depthMap, mapFormat))
            return fail("cannot tell the depth map's format from " + inQuotes(depthMap) +
                        ": name it .tif, .tiff, .png, .jpg, .jpeg or .webp");
        const ModeFamily focus = ModeFamily::Focus;
        // findMode is used without a null check: --mode accepts only names it finds, so the
        // default mode has to be one of the table as well.
        if (!depthMap.empty() && findMode(job.mode)->family != focus)
            return fail("--depth-map needs a focus mode (" + modeNames(", ", " or ", &focus) + "), not " + job.mode);
        return true;
    }

    // The same file named twice (a folder and one of its files, two spellings) is one frame; a folder or list
    // given twice is taken once.
    void takeEachOnce() {
        // The first mention of a file is kept, with its place in the order and its folder mark.
        // For "photos photos/3.jpg" the entry from the folder stays and the named one is dropped.
        std::vector<Found> once;
        std::vector<std::string> again;
        FileIdentities seen;
        for (Found& input : found) {
            if (seen.find(input.path) >= 0) {
                again.push_back(input.path);
            } else {
                seen.add(input.path);
                once.push_back(std::move(input));
            }
        }
        found = std::move(once);
        // One repeated file is named, two or three are listed, and from four on only their number
        // is told, so the note stays short.
        if (again.size() == 1) result.notes.push_back(again[0] + " is given twice; taken once");
        if (again.size() > 1 && again.size() <= 3)
            result.notes.push_back(listed(again) + " are given twice; each is taken once");
        if (again.size() > 3)
            result.notes.push_back(std::to_string(again.size()) + " files are given more than once; each is taken once");
    }

    // Of a shot kept as camera raw and JPEG (or another developed format) under one name in one folder, one file:
    // the raw one, whose data is richer, or the developed one when it is preferred.
    void takeOneFileAShot() {
        // The key of a shot is its folder and its name without the extension, in lower case:
        // p/IMG_1.CR2 and p/img_1.jpg both give p/img_1. Files of the same name in different
        // folders are different shots.
        auto shot = [](const std::string& path) {
            const fs::path p(path);
            return lower((p.parent_path() / p.stem()).string());
        };
        std::vector<std::string> shots;
        for (const Found& f : found) {
            const bool raw = isRawName(f.path);
            // A pair needs one raw and one developed file. IMG_1.jpg beside IMG_1.png is no pair,
            // since both are developed, and both stay in the stack.
            const bool paired = std::any_of(found.begin(), found.end(), [&](const Found& g) {
                return isRawName(g.path) != raw && shot(g.path) == shot(f.path);
            });
            // Each paired shot is recorded once, though both of its files come through here, so
            // the note below counts shots and not files.
            if (paired && std::find(shots.begin(), shots.end(), shot(f.path)) == shots.end())
                shots.push_back(shot(f.path));
        }
        if (shots.empty()) return;
        const bool preferJpeg = result.options.preferJpeg;
        std::vector<Found> kept;
        // A file stays when its shot is not paired, or when it is of the wanted kind. By default
        // preferJpeg is false and the raw files pass; with it true the files that are not raw do.
        for (Found& f : found)
            if (std::find(shots.begin(), shots.end(), shot(f.path)) == shots.end() || isRawName(f.path) != preferJpeg)
                kept.push_back(std::move(f));
        found = std::move(kept);
        result.notes.push_back(std::to_string(shots.size()) + (shots.size() == 1 ? " shot is" : " shots are") +
                               " kept as raw and JPEG: the " + (preferJpeg ? "JPEG" : "raw") + " files are taken (" +
                               (preferJpeg ? "--prefer raw" : "--prefer jpeg") + " for the others)");
    }

    // One look at every input: a folder's file that cannot be read is left out with a line naming it (one named
    // itself stops the job, which names it), and an earlier result of this program is left out, in one line.
    void lookAtEveryInput() {
        StackOptions& job = result.options.job;
        std::vector<std::string> earlier;
        // The inputs are built anew from found, in its order, without the files left out below.
        job.inputs.clear();
        for (const Found& f : found) {
            InputLook look = lookAt(f.path);
            if (f.inFolder && !look.readable) {
                result.notes.push_back(f.path + " cannot be read; left out");
                continue;
            }
            if (look.ours) {
                earlier.push_back(fs::path(f.path).filename().string());
                continue;
            }
            // The metadata is taken only from the file that becomes the first input. It is moved
            // out of look, which is not used after this.
            if (job.inputs.empty() && look.readable) job.outputs.firstFrame = std::move(look.metadata);
            job.inputs.push_back(f.path);
        }
        if (!earlier.empty())
            result.notes.push_back("left out " + listed(earlier) + (earlier.size() == 1 ? ", a result" : ", results") +
                                   " of an earlier stack");
    }

    // The order of the stages matters. Options come first because expansion and pairing use them,
    // repeats go before pairs are sought, and the files are looked at last, when no dropped one
    // can cost a look.
    bool parse(const std::vector<std::string>& args) {
        if (!parseOptions(args)) return false;
        Options& o = result.options;
        // Help and version end the parse before an output or an input is asked for, so "tamrivolen
        // --help" is complete as it stands.
        if (o.help || o.version) return true;
        if (!outputsOfCommandLine()) return false;
        for (const auto& a : inputArgs)
            if (!expandInput(a)) return false;
        takeEachOnce();
        takeOneFileAShot();
        StackOptions& job = o.job;
        // symlink_status does not follow links, so a link to nothing still counts as a name that
        // exists. When each name exists, the parse goes on to the count below.
        if (found.size() < 2) {
            // Too few to stack: a name that is nothing at all is the likelier fault.
            for (const Found& input : found)
                if (std::error_code ec; !fs::exists(fs::symlink_status(input.path, ec)))
                    return fail("no such file or folder: " + input.path);
        }
        lookAtEveryInput();
        // Counted again from the job's inputs, because the look may have left out files that were
        // found.
        if (job.inputs.size() < 2)
            return fail("a stack needs at least 2 photographs; " + std::to_string(job.inputs.size()) + " given");
        // Only now is the number of frames final. The index counts from 0 and the option from 1:
        // with 4 frames, --reference 5 is stored as 4 and refused, and the message adds the 1
        // back.
        if (job.reference >= int32_t(job.inputs.size()))
            return fail("--reference " + std::to_string(job.reference + 1) + ": the stack has " +
                        std::to_string(job.inputs.size()) + " frames");
        return true;
    }
};

// A request as the command for people runs it: every mode aligned with the second look, exposure matched, frames
// that do not belong left out, and every output written as its name asks, upright, with all the first frame's
// metadata.
Options peopleDefaults() {
    Options o;
    o.job = ownResultJob("Tamrivolen " TAMRIVOLEN_VERSION);  // unless -f, an existing output is kept
    return o;
}

}  // namespace

const std::vector<OptionSpec>& optionTable() {
    using S = std::string;
    // Built on the first call and kept to the end of the program, which findOption's pointers rely
    // on. The help prints the rows in this order. A switch sets its field and returns the empty
    // text in one expression, through the comma operator.
    static const std::vector<OptionSpec> table = {
        {"--output", "-o", "FILE", "the result (an existing file is kept unless -f)",
         [](Options& o, const S& given, const S& v) -> S {
             if (v.empty()) return "the output file name is empty (" + given + ")";
             o.job.outputPath = v;
             return "";
         }},
        {"--mode", "-m", "MODE", "fusion mode (above)",
         [](Options& o, const S& given, const S& v) -> S {
             // Refusing unknown names here lets later code look the mode up without handling a
             // failure.
             if (!findMode(v))
                 return "unknown mode " + inQuotes(v) + " for " + given + suggestion(v, modeList()) + " (modes: " +
                        modeNames(", ", ", ") + ")";
             o.job.mode = v;
             return "";
         }},
        {"--smooth", nullptr, "N",
         "1-64, default 12: halo control; higher smooths the\nchoice of frame, so halos and speckles shrink and\n"
         "fine detail at depth edges softens",
         [](Options& o, const S&, const S& v) -> S {
             const auto n = wholeNumber(v, 1, 64);
             if (!n) return "--smooth takes a whole number from 1 to 64, not " + inQuotes(v);
             o.job.smooth = int32_t(*n);
             return "";
         }},
        {"--reference", nullptr, "N", "the frame the others are aligned to (from 1)",
         [](Options& o, const S&, const S& v) -> S {
             // The number of frames is not known yet, so this bound is only a wide one; parse
             // compares the index with the real count later.
             const auto n = wholeNumber(v, 1, 1 << 20);
             if (!n) return "--reference takes a frame's number from 1, not " + inQuotes(v);
             o.job.reference = int32_t(*n - 1);
             return "";
         }},
        {"--max-megapixels", nullptr, "N", "take frames up to N megapixels (default 250)",
         [](Options& o, const S&, const S& v) -> S {
             const auto n = wholeNumber(v, 1, 4294);
             if (!n) return "--max-megapixels takes a whole number from 1 to 4294, not " + inQuotes(v);
             // Widened before the multiplication: 4294 times 1,000,000 is 4,294,000,000, more than
             // a signed 32-bit number holds.
             o.job.maxFramePixels = uint64_t(*n) * 1000000;
             return "";
         }},
        {"--no-align", nullptr, nullptr, "frames already aligned (a rail, a tripod)",
         [](Options& o, const S&, const S&) -> S { return o.job.align = false, ""; }},
        {"--no-crop", nullptr, nullptr, "keep the full frame (edges some frames miss show)",
         [](Options& o, const S&, const S&) -> S { return o.job.crop = false, ""; }},
        {"--no-breathing", nullptr, nullptr, "no focus-breathing scale in the alignment",
         [](Options& o, const S&, const S&) -> S { return o.job.breathing = false, ""; }},
        {"--no-match", nullptr, nullptr,
         "leave each frame's exposure and colour as they are\n(by default they are matched across the stack)",
         [](Options& o, const S&, const S&) -> S { return o.job.matchExposure = false, ""; }},
        {"--threads", "-j", "N", "threads (default: every processor)",
         [](Options& o, const S& given, const S& v) -> S {
             // The message uses the name as typed, so it speaks of -j or of --threads to match the
             // command line.
             const auto n = wholeNumber(v, 1, 1024);
             if (!n) return given + " takes a whole number of threads from 1 to 1024, not " + inQuotes(v);
             o.threads = unsigned(*n);
             return "";
         }},
        {"--depth", nullptr, "8|16", "bits a sample (.tif and .png: 16 by default)",
         [](Options& o, const S&, const S& v) -> S {
             // Compared as text, so "08" or "16 " is refused.
             if (v != "8" && v != "16") return "--depth takes 8 or 16, not " + inQuotes(v);
             o.job.outputs.result.depth = v == "8" ? 8 : 16;
             return "";
         }},
        {"--compression", nullptr, "KIND", ".tif: deflate (default), lzw or none",
         [](Options& o, const S&, const S& v) -> S {
             if (std::find(kCompressions.begin(), kCompressions.end(), v) == kCompressions.end())
                 return "unknown compression " + inQuotes(v) + suggestion(v, kCompressions) + " (none, deflate or lzw)";
             // The check above leaves three names, so the last branch can only be lzw.
             o.job.outputs.result.compression = v == "none"      ? TiffCompression::None
                                                : v == "deflate" ? TiffCompression::Deflate
                                                                 : TiffCompression::Lzw;
             return "";
         }},
        {"--quality", nullptr, "N", ".jpg and .webp: 1-100, default 95",
         [](Options& o, const S&, const S& v) -> S {
             const auto n = wholeNumber(v, 1, 100);
             if (!n) return "--quality takes a whole number from 1 to 100, not " + inQuotes(v);
             o.job.outputs.result.quality = int(*n);
             return "";
         }},
        {"--depth-map", nullptr, "FILE", "also write which frame each pixel is sharpest in\n(the first frame black, the last white)",
         [](Options& o, const S&, const S& v) -> S {
             if (v.empty()) return "--depth-map needs a name, not an empty one";
             o.job.outputs.depthMap = v;
             return "";
         }},
        {"--aligned", nullptr, "DIR",
         "also write every frame aligned and cut as the\nresult, as 16-bit TIFF, for retouching in layers",
         [](Options& o, const S&, const S& v) -> S {
             if (v.empty()) return "--aligned needs a name, not an empty one";
             o.job.outputs.alignedFolder = v;
             return "";
         }},
        {"--align-only", nullptr, "DIR", "only align: the frames, cut, to DIR; no stack",
         [](Options& o, const S&, const S& v) -> S {
             if (v.empty()) return "--align-only needs a name, not an empty one";
             // Shares its folder with --aligned. If both are given, the later one names the
             // folder, and fusing stays off in either order.
             o.job.outputs.alignedFolder = v;
             o.job.outputs.fuse = false;
             return "";
         }},
        {"--prefer", nullptr, "KIND", "raw (default) or jpeg, of a shot kept as both",
         [](Options& o, const S&, const S& v) -> S {
             if (v != "raw" && v != "jpeg") return "--prefer takes raw or jpeg, not " + inQuotes(v);
             o.preferJpeg = v == "jpeg";
             return "";
         }},
        {"--force", "-f", nullptr, "replace an existing output",
         [](Options& o, const S&, const S&) -> S { return o.force = true, o.job.outputs.replace = true, ""; }},
        {"--verbose", "-v", nullptr,
         "per frame, what the alignment did: its shift,\nrotation, scale and gains, and how it was placed",
         [](Options& o, const S&, const S&) -> S { return o.verbose = true, ""; }},
        {"--quiet", "-q", nullptr, "print only errors",
         [](Options& o, const S&, const S&) -> S { return o.quiet = true, ""; }},
        {"--help", "-h", nullptr, "this text", [](Options& o, const S&, const S&) -> S { return o.help = true, ""; }},
        {"--version", nullptr, nullptr, "the version",
         [](Options& o, const S&, const S&) -> S { return o.version = true, ""; }},
    };
    return table;
}

// Gives the options, the notes and the error together. Options may be partly filled when error is
// not empty, so the caller has to look at error first.
Parsed parseCommandLine(const std::vector<std::string>& args, std::istream& standardInput) {
    Parser parser{standardInput, {peopleDefaults(), {}, {}}, {}};
    // The returned bool can be ignored: a parse that gives false has gone through fail, so
    // result.error already tells of it.
    parser.parse(args);
    return parser.result;
}

// Finds the candidate with the fewest typing errors from word, or an empty text when none is near.
// Only word is put in lower case, so candidates are expected in lower case already; "-O" then
// matches "-o" with distance 0.
std::string nearest(const std::string& word, const std::vector<std::string>& candidates) {
    // Optimal string alignment distance.
    auto distance = [](const std::string& s, const std::string& t) {
        // d[i][j] is the number of edits that turn the first i characters of s into the first j of
        // t. The first row and column are plain insertions and deletions.
        std::vector<std::vector<size_t>> d(s.size() + 1, std::vector<size_t>(t.size() + 1));
        for (size_t i = 0; i <= s.size(); ++i) d[i][0] = i;
        for (size_t j = 0; j <= t.size(); ++j) d[0][j] = j;
        for (size_t i = 1; i <= s.size(); ++i)
            for (size_t j = 1; j <= t.size(); ++j) {
                // Takes the cheapest of deleting, inserting and replacing; the comparison adds 1
                // when the characters differ and 0 when they are equal.
                d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (s[i - 1] != t[j - 1])});
                // Two neighbouring characters swapped count as one edit: "--moed" is 1 away from
                // "--mode", where replacing alone would make it 2.
                if (i > 1 && j > 1 && s[i - 1] == t[j - 2] && s[i - 2] == t[j - 1])
                    d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        return d[s.size()][t.size()];
    };
    std::string best;
    // Starts one above the largest distance accepted, which is 2 or a third of the word's length
    // if that is more. A word of 12 characters may be 4 edits away, so the start is 5.
    size_t bestDistance = std::max<size_t>(2, word.size() / 3) + 1;
    for (const auto& c : candidates) {
        const size_t dist = distance(lower(word), c);
        // The strict comparison keeps the earlier candidate on a tie, so the order of the list
        // decides between equals.
        if (dist < bestDistance) best = c, bestDistance = dist;
    }
    return best;
}


}  // namespace tv::people
