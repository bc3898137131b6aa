// SPDX-License-Identifier: Apache-2.0
// Parsing of the lentora command line: one table lists every option, the commands that take it
// and how its value is read. The help texts (help.cpp) are written by hand; a program test checks
// that they name every option of every command.
#include "programs/lentora/args.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

namespace lentora::cli {
namespace {

/// Bit of each command in an option's mask.
constexpr unsigned kOnRender = 1u << 0;
constexpr unsigned kOnInfo = 1u << 1;
constexpr unsigned kOnStmap = 1u << 2;
constexpr unsigned kOnDemo = 1u << 3;
constexpr unsigned kOnFit = 1u << 4;
constexpr unsigned kOnExplain = 1u << 5;
constexpr unsigned kOnPreview = 1u << 6;
constexpr unsigned kOnRemap = 1u << 7;
constexpr unsigned kOnCalibrate = 1u << 8;
constexpr unsigned kOnAll = kOnRender | kOnInfo | kOnStmap | kOnDemo | kOnFit | kOnExplain |
                            kOnPreview | kOnRemap | kOnCalibrate;
/// The options of lentora render's run that lentora remap shares: frames, files and writing.
constexpr unsigned kOnRenderRuns = kOnRender | kOnRemap;
constexpr unsigned kLensCommands = kOnRender | kOnStmap | kOnExplain;

/// Frames the host's time can hold: it counts hundredths of a frame in 32 bits.
constexpr int32_t kMaxFrame = 21474836;

/// Pixel aspects image files can record (OpenEXR refuses any outside this range).
constexpr double kMinPixelAspect = 1e-6;
constexpr double kMaxPixelAspect = 1e6;

/// Largest thread count and downsample factor accepted.
constexpr int64_t kMaxThreads = 4096;
constexpr int64_t kMaxDownsample = 1024;

/// How an option takes its value.
enum class Arity {
    kNone,      ///< a flag: "--stats"
    kRequired,  ///< "--fov 30" or "--fov=30"
    kOptional,  ///< a checkbox: "--reverse" alone, or "--reverse=KEYS" with '='
    kTwo,       ///< two words: "--lensfun Canon "EF 50mm f/1.8"" (apply is called for each)
};

/// Stores the option's value (null for a flag given without one); returns the refusal or "".
using Apply = std::string (*)(CommandLine& line, const std::string_view* value);

struct OptionSpec {
    std::string_view name;
    Arity arity;
    unsigned commands;
    Apply apply;
    /// The values the option takes when they are a fixed list (for completion); null otherwise.
    const std::vector<std::string_view>* choices = nullptr;
};

/// Values of the options that take one of a list; the parser and the completion read them.
const std::vector<std::string_view> kQualityNames = {"high", "draft"};
const std::vector<std::string_view> kFilterChoices(host::kFilterNames.begin(),
                                                   host::kFilterNames.end());
const std::vector<std::string_view> kPathNames = {"region", "classic"};
const std::vector<std::string_view> kDepthNames = {"8", "16", "float"};
const std::vector<std::string_view> kStatsNames = {"text", "json"};
const std::vector<std::string_view> kMissingNames = {"error", "skip", "hold"};
const std::vector<std::string_view> kSwitchNames = {"on", "off"};
const std::vector<std::string_view> kCropNames = {"valid"};

struct OptionSpec;
const OptionSpec* FindOption(std::string_view name);
std::string Shown(std::string_view arg);

template <typename T>
std::string StoreOptional(Parsed<T> parsed, std::optional<T>& slot) {
    if (!parsed.ok()) return parsed.error;
    slot = std::move(parsed.value);
    return {};
}

/// A checkbox given without a value is switched on for the whole run.
Animated<bool> SwitchedOn() {
    Animated<bool> on;
    on.keys.push_back({0, true});
    return on;
}

std::string ApplyCount(std::string_view value, int64_t lo, int64_t hi, int32_t& slot) {
    const Parsed<int64_t> parsed = ParseInteger(value, lo, hi);
    if (!parsed.ok()) return parsed.error;
    slot = static_cast<int32_t>(parsed.value);
    return {};
}

const OptionSpec kOptions[] = {
    {"help", Arity::kNone, kOnAll,
     [](CommandLine& l, const std::string_view*) {
         l.help = true;
         return std::string();
     }},
    {"version", Arity::kNone, kOnAll,
     [](CommandLine& l, const std::string_view*) {
         l.version = true;
         return std::string();
     }},
    {"module", Arity::kRequired, kOnAll & ~kOnRemap & ~kOnCalibrate,
     [](CommandLine& l, const std::string_view* v) {
         if (v->empty()) return std::string("the path is empty");
         l.module = std::string(*v);
         return std::string();
     }},
    {"fov", Arity::kRequired, kLensCommands,
     [](CommandLine& l, const std::string_view* v) {
         return StoreOptional(ParseAnimatedNumber(*v), l.lens.fov);
     }},
    {"reverse", Arity::kOptional, kLensCommands,
     [](CommandLine& l, const std::string_view* v) {
         return v ? StoreOptional(ParseAnimatedSwitch(*v), l.lens.reverse)
                  : StoreOptional(Parsed<Animated<bool>>{SwitchedOn(), {}}, l.lens.reverse);
     },
     &kSwitchNames},
    {"orientation", Arity::kRequired, kLensCommands | kOnFit | kOnCalibrate,
     [](CommandLine& l, const std::string_view* v) {
         return StoreOptional(ParseAnimatedChoice(*v, OrientationNames()), l.lens.orientation);
     },
     &OrientationNames()},
    {"center", Arity::kRequired, kLensCommands,
     [](CommandLine& l, const std::string_view* v) {
         return StoreOptional(ParseAnimatedPoint(*v), l.lens.center);
     }},
    {"optimal", Arity::kOptional, kLensCommands | kOnFit,
     [](CommandLine& l, const std::string_view* v) {
         return v ? StoreOptional(ParseAnimatedSwitch(*v), l.lens.optimal)
                  : StoreOptional(Parsed<Animated<bool>>{SwitchedOn(), {}}, l.lens.optimal);
     },
     &kSwitchNames},
    {"resize", Arity::kRequired, kLensCommands,
     [](CommandLine& l, const std::string_view* v) {
         return StoreOptional(ParseAnimatedChoice(*v, ResizeNames()), l.lens.resize);
     },
     &ResizeNames()},
    {"frames", Arity::kRequired, kOnRenderRuns | kOnStmap | kOnPreview,
     [](CommandLine& l, const std::string_view* v) {
         Parsed<FrameList> list = ParseFrameList(*v);
         if (!list.ok()) return list.error;
         const FrameRange span = list.value.Span();
         if (span.first < -kMaxFrame || span.last > kMaxFrame) {
             return "frames lie from -" + std::to_string(kMaxFrame) + " to " +
                    std::to_string(kMaxFrame) + ", the host's time counts hundredths of a frame " +
                    "in 32 bits";
         }
         if (l.command == Command::kPreview && !list.value.Contiguous()) {
             return std::string(
                 "the preview takes FIRST-LAST; steps and lists are for render "
                 "and stmap");
         }
         l.frames = span;
         l.frame_list = std::move(list.value);
         return std::string();
     }},
    {"size", Arity::kRequired, kOnStmap | kOnFit | kOnExplain,
     [](CommandLine& l, const std::string_view* v) {
         // The map is an image the host hands the effect, held to the host's largest size.
         constexpr int32_t kMaxExtent = 65535;
         const Parsed<Size> size = ParseSize(*v);
         if (size.ok() && (size.value.width > kMaxExtent || size.value.height > kMaxExtent)) {
             return std::string("images may be at most 65535 pixels wide and tall, since the ") +
                    "host passes positions in them as 16.16 fixed-point numbers";
         }
         return StoreOptional(size, l.size);
     }},
    {"quality", Arity::kRequired, kOnRender | kOnDemo,
     [](CommandLine& l, const std::string_view* v) {
         const Parsed<int32_t> choice = ParseChoice(*v, kQualityNames);
         if (!choice.ok()) return choice.error;
         l.quality = choice.value == 1 ? Quality::kHigh : Quality::kDraft;
         return std::string();
     },
     &kQualityNames},
    {"filter", Arity::kRequired, kOnRenderRuns | kOnDemo,
     [](CommandLine& l, const std::string_view* v) {
         const Parsed<int32_t> choice = ParseChoice(*v, kFilterChoices);
         if (!choice.ok()) return choice.error;
         l.filter = static_cast<Filter>(choice.value - 1);
         return std::string();
     },
     &kFilterChoices},
    {"path", Arity::kRequired, kOnAll & ~kOnInfo & ~kOnRemap & ~kOnCalibrate,
     [](CommandLine& l, const std::string_view* v) {
         const Parsed<int32_t> choice = ParseChoice(*v, kPathNames);
         if (!choice.ok()) return choice.error;
         l.path = choice.value == 1 ? RenderPath::kRegion : RenderPath::kClassic;
         return std::string();
     },
     &kPathNames},
    {"depth", Arity::kRequired, kOnRenderRuns,
     [](CommandLine& l, const std::string_view* v) {
         const Parsed<int32_t> choice = ParseChoice(*v, kDepthNames);
         if (!choice.ok()) return choice.error;
         constexpr Depth depths[] = {Depth::k8, Depth::k16, Depth::kFloat};
         l.depth = depths[choice.value - 1];
         return std::string();
     },
     &kDepthNames},
    {"threads", Arity::kRequired, kOnAll & ~kOnInfo,
     [](CommandLine& l, const std::string_view* v) {
         return ApplyCount(*v, 1, kMaxThreads, l.threads);
     }},
    {"pixel-aspect", Arity::kRequired, kLensCommands,
     [](CommandLine& l, const std::string_view* v) {
         const Parsed<Ratio> ratio = ParseRatio(*v);
         const double value = static_cast<double>(ratio.value.num) / ratio.value.den;
         if (ratio.ok() && (value < kMinPixelAspect || value > kMaxPixelAspect)) {
             return std::string("a pixel aspect lies from 1/1000000 to 1000000, the range image ") +
                    "files can record";
         }
         return StoreOptional(ratio, l.pixel_aspect);
     }},
    {"downsample", Arity::kRequired, kOnRender,
     [](CommandLine& l, const std::string_view* v) {
         return ApplyCount(*v, 1, kMaxDownsample, l.downsample);
     }},
    {"opencv", Arity::kRequired, kOnFit,
     [](CommandLine& l, const std::string_view* v) {
         if (v->empty()) return std::string("a file or the numbers are missing");
         l.opencv = std::string(*v);
         return std::string();
     }},
    {"lenscorrection", Arity::kRequired, kOnFit,
     [](CommandLine& l, const std::string_view* v) {
         return StoreOptional(ParseNumberList(*v, 2, 4), l.lenscorrection);
     }},
    {"barrel", Arity::kRequired, kOnFit,
     [](CommandLine& l, const std::string_view* v) {
         Parsed<std::vector<double>> numbers = ParseNumberList(*v, 3, 6);
         if (numbers.ok() && numbers.value.size() == 5) {
             return std::string("a,b,c[,d[,x,y]]: x and y come together");
         }
         return StoreOptional(std::move(numbers), l.barrel);
     }},
    {"lensfun", Arity::kTwo, kOnFit | kOnExplain | kOnStmap | kOnRender,
     [](CommandLine& l, const std::string_view* v) {
         if (l.lensfun.size() == 2) l.lensfun.clear();  // given again: the last one counts
         if (v->empty()) {
             return std::string(l.lensfun.empty() ? "the maker is empty" : "the model is empty");
         }
         l.lensfun.emplace_back(*v);
         return std::string();
     }},
    {"focal", Arity::kRequired, kOnFit | kOnExplain | kOnStmap | kOnRender,
     [](CommandLine& l, const std::string_view* v) {
         const Parsed<double> mm = ParseNumber(*v);
         if (mm.ok() && !(mm.value > 0.0 && mm.value < 100000.0)) {
             return std::string("a focal length in millimetres, above 0");
         }
         return StoreOptional(mm, l.focal);
     }},
    {"crop-factor", Arity::kRequired, kOnFit | kOnExplain | kOnStmap | kOnRender,
     [](CommandLine& l, const std::string_view* v) {
         const Parsed<double> crop = ParseNumber(*v);
         if (crop.ok() && !(crop.value >= 0.01 && crop.value <= 100.0)) {
             return std::string("a crop factor lies from 0.01 to 100 (1 for full frame)");
         }
         return StoreOptional(crop, l.crop_factor);
     }},
    {"model", Arity::kRequired, kOnStmap,
     [](CommandLine& l, const std::string_view* v) {
         const size_t colon = v->find(':');
         const std::string_view tool = v->substr(0, colon);
         const std::string_view data = colon == std::string_view::npos ? "" : v->substr(colon + 1);
         const std::string_view usage =
             "give TOOL:DATA, opencv:FILE, opencv:fx,fy,cx,cy,k1,k2,p1,p2[,...], "
             "barrel:a,b,c[,d[,x,y]] or lenscorrection:k1,k2[,cx,cy]";
         if (colon == std::string_view::npos || data.empty()) return std::string(usage);
         const OptionSpec* as = FindOption(tool);
         if (as == nullptr || (tool != "opencv" && tool != "barrel" && tool != "lenscorrection")) {
             return "unknown tool \"" + Shown(tool) + "\"; " + std::string(usage);
         }
         l.opencv.reset();
         l.barrel.reset();
         l.lenscorrection.reset();
         l.model = true;
         return as->apply(l, &data);
     }},
    {"crop", Arity::kRequired, kOnRender | kOnStmap,
     [](CommandLine& l, const std::string_view* v) {
         const Parsed<int32_t> choice = ParseChoice(*v, kCropNames);
         if (!choice.ok()) return choice.error;
         l.crop_valid = true;
         return std::string();
     },
     &kCropNames},
    {"board", Arity::kRequired, kOnCalibrate,
     [](CommandLine& l, const std::string_view* v) {
         return StoreOptional(ParseSize(*v), l.board);
     }},
    {"json", Arity::kNone, kOnInfo | kOnFit | kOnExplain | kOnCalibrate,
     [](CommandLine& l, const std::string_view*) {
         l.json = true;
         return std::string();
     }},
    {"stats", Arity::kOptional, kOnRenderRuns | kOnStmap,
     [](CommandLine& l, const std::string_view* v) {
         int32_t format = 1;
         if (v) {
             const Parsed<int32_t> choice = ParseChoice(*v, kStatsNames);
             if (!choice.ok()) return choice.error;
             format = choice.value;
         }
         l.stats = true;
         l.stats_json = format == 2;
         return std::string();
     },
     &kStatsNames},
    {"missing", Arity::kRequired, kOnRenderRuns,
     [](CommandLine& l, const std::string_view* v) {
         const Parsed<int32_t> choice = ParseChoice(*v, kMissingNames);
         if (!choice.ok()) return choice.error;
         constexpr MissingInput modes[] = {MissingInput::kError, MissingInput::kSkip,
                                           MissingInput::kHold};
         l.missing = modes[choice.value - 1];
         return std::string();
     },
     &kMissingNames},
    {"format", Arity::kRequired, kOnRenderRuns,
     [](CommandLine& l, const std::string_view* v) {
         const std::string_view ext = v->starts_with('.') ? v->substr(1) : *v;
         const bool plain =
             !ext.empty() && ext.size() <= 16 && std::all_of(ext.begin(), ext.end(), [](char c) {
                 return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
             });
         if (!plain) return std::string("give a file name extension, as exr, png or tif");
         l.format = std::string(ext);
         return std::string();
     }},
    {"compression", Arity::kRequired, kOnRenderRuns | kOnStmap,
     [](CommandLine& l, const std::string_view* v) {
         // The name and quality are checked against the output's format before any work.
         const std::string_view name = v->substr(0, v->find(':'));
         const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
             return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
         });
         if (!plain) return std::string("give NAME[:QUALITY], as zip, piz, dwaa:45 or jpeg:90");
         l.compression = std::string(*v);
         return std::string();
     }},
    {"no-clobber", Arity::kNone, kOnRenderRuns | kOnStmap,
     [](CommandLine& l, const std::string_view*) {
         l.no_clobber = true;
         return std::string();
     }},
    {"no-replay", Arity::kNone, kOnRender,
     [](CommandLine& l, const std::string_view*) {
         l.no_replay = true;
         return std::string();
     }},
    {"verify-replay", Arity::kNone, kOnRender,
     [](CommandLine& l, const std::string_view*) {
         l.verify_replay = true;
         return std::string();
     }},
    {"quiet", Arity::kNone, kOnRenderRuns | kOnStmap,
     [](CommandLine& l, const std::string_view*) {
         l.quiet = true;
         return std::string();
     }},
    {"dry-run", Arity::kNone, kOnRenderRuns | kOnStmap,
     [](CommandLine& l, const std::string_view*) {
         l.dry_run = true;
         return std::string();
     }},
    {"chunk", Arity::kRequired, kOnRenderRuns,
     [](CommandLine& l, const std::string_view* v) {
         return StoreOptional(ParseChunk(*v), l.chunk);
     }},
    {"skip-existing", Arity::kNone, kOnRenderRuns,
     [](CommandLine& l, const std::string_view*) {
         l.skip_existing = true;
         return std::string();
     }},
    {"port", Arity::kRequired, kOnPreview,
     [](CommandLine& l, const std::string_view* v) { return ApplyCount(*v, 1, 65535, l.port); }},
    {"open", Arity::kNone, kOnPreview,
     [](CommandLine& l, const std::string_view*) {
         l.open = true;
         return std::string();
     }},
    {"verify", Arity::kNone, kLensCommands | kOnRemap,
     [](CommandLine& l, const std::string_view*) {
         l.verify = true;
         return std::string();
     }},
    {"part", Arity::kRequired, kOnRenderRuns,
     [](CommandLine& l, const std::string_view* v) {
         if (v->empty()) return std::string("the part's name is empty");
         l.part = std::string(*v);
         return std::string();
     }},
};

unsigned CommandBit(Command command) {
    switch (command) {
        case Command::kRender:
            return kOnRender;
        case Command::kInfo:
            return kOnInfo;
        case Command::kStmap:
            return kOnStmap;
        case Command::kDemo:
            return kOnDemo;
        case Command::kFit:
            return kOnFit;
        case Command::kExplain:
            return kOnExplain;
        case Command::kPreview:
            return kOnPreview;
        case Command::kRemap:
            return kOnRemap;
        case Command::kCalibrate:
            return kOnCalibrate;
        case Command::kSubmit:
        case Command::kNone:
            return kOnAll;
    }
    return 0;
}

const OptionSpec* FindOption(std::string_view name) {
    for (const OptionSpec& spec : kOptions) {
        if (spec.name == name) return &spec;
    }
    return nullptr;
}

/// Edits (insertions, deletions, substitutions and swaps of neighbours) that turn a into b.
size_t EditDistance(std::string_view a, std::string_view b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

/// The names of the options of the commands in mask.
std::vector<std::string_view> OptionNames(unsigned mask) {
    std::vector<std::string_view> names;
    for (const OptionSpec& spec : kOptions) {
        if ((spec.commands & mask) != 0) names.push_back(spec.name);
    }
    return names;
}

/// " (did you mean --NAME?)" for the option of the command's (bit) nearest to an unknown one,
/// or "" when none is near.
/// Other tools' names for their lens models' coefficients, centres and focal lengths (OpenCV,
/// ffmpeg's lenscorrection, lensfun, Hugin): Lentora's lens has one parameter, and someone who
/// types these has another tool's calibration, which lentora fit turns into a setting.
// clang-format off
constexpr std::string_view kOtherToolsLensOptions[] = {
    "k1", "k2", "k3", "k4", "k5", "k6", "p1", "p2", "cx", "cy", "fx", "fy", "focal",
    "focal-length", "xcenter", "ycenter", "distortion", "dist-coeffs", "camera-matrix",
    "undistort", "distort", "strength", "lens",
};
// clang-format on

std::string SuggestOption(std::string_view typed, unsigned bit) {
    for (std::string_view other : kOtherToolsLensOptions) {
        if (typed != other) continue;
        return " (Lentora's lens has one parameter, --fov, with --center; lentora fit finds the "
               "setting that matches another tool's lens: fit --size WxH with --opencv FILE, "
               "--lenscorrection K1,K2 (ffmpeg) or --barrel A,B,C (ImageMagick); see lentora fit "
               "--help)";
    }
    const std::string_view name = Nearest(typed, OptionNames(bit));
    if (name.empty()) return {};
    return " (did you mean --" + std::string(name) + "?)";
}

/// The start of an argument as a message shows it: at most 64 bytes, and every byte that is not
/// printable ASCII (a line break, an escape sequence, a stray byte) shown as '?', so that the
/// message stays one line of plain text whatever was typed.
std::string Shown(std::string_view arg) {
    std::string shown(arg.substr(0, 64));
    for (char& c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f) c = '?';
    }
    return shown;
}

/// " (it is one of lentora render and stmap)": where a misplaced option belongs.
std::string CommandsOf(const OptionSpec& spec) {
    std::vector<std::string_view> names;
    for (Command c :
         {Command::kRender, Command::kRemap, Command::kInfo, Command::kStmap, Command::kDemo,
          Command::kFit, Command::kExplain, Command::kCalibrate, Command::kPreview}) {
        if ((spec.commands & CommandBit(c)) != 0) names.push_back(CommandName(c));
    }
    if (names.empty()) return {};
    std::string text = " (it is one of lentora ";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
        text += names[i];
    }
    return text + ")";
}

Parsed<CommandLine> Refuse(std::string message) {
    Parsed<CommandLine> result;
    result.error = std::move(message);
    return result;
}

/// Number of file and folder names each command takes: at least, at most.
struct PositionalCount {
    size_t min;
    size_t max;
    std::string_view usage;
};

PositionalCount PositionalsOf(Command command) {
    switch (command) {
        case Command::kRender:
            return {2, 2, "lentora render INPUT OUTPUT [options]"};
        case Command::kInfo:
            return {0, 0, "lentora info [--json] [--module PATH]"};
        case Command::kStmap:
            return {1, 1, "lentora stmap OUTPUT.exr --size WxH [options]"};
        case Command::kDemo:
            return {0, 1, "lentora demo [OUTDIR]"};
        case Command::kFit:
            return {0, 0,
                    "lentora fit --size WxH --opencv FILE|NUMBERS | --lenscorrection K1,K2 | "
                    "--barrel A,B,C"};
        case Command::kExplain:
            return {0, 0, "lentora explain --size WxH [lens options]"};
        case Command::kPreview:
            return {1, 1, "lentora preview INPUT [--frames A-B] [--port N] [--open]"};
        case Command::kRemap:
            return {3, 3, "lentora remap INPUT MAP OUTPUT [options]"};
        case Command::kCalibrate:
            return {1, 100000, "lentora calibrate PHOTOS... [--board COLSxROWS]"};
        case Command::kSubmit:
        case Command::kNone:
            break;
    }
    return {0, 0, "lentora COMMAND [options]"};
}

/// The sbatch option that lentora submit sets itself which word gives, or "": the array, the
/// logs it reports, the working folder the job script's names are relative to, and the blocking
/// and output modes it reads. sbatch takes any unambiguous start of a long option's name
/// ("--arr=1-9") and short options clustered behind others ("-vD/" is -v -D /), so those count
/// too.
std::string OwnedSbatchOption(std::string_view word) {
    if (word.starts_with("--")) {
        const std::string_view name = word.substr(2, word.find('=') - 2);
        for (std::string_view owned :
             {"array", "output", "error", "chdir", "wrap", "parsable", "wait", "test-only"}) {
            if (name.size() >= 2 && owned.starts_with(name)) return "--" + std::string(owned);
        }
        return {};
    }
    for (const char letter : SbatchShortOptions(word)) {
        if (std::string_view("aoeDW").find(letter) != std::string_view::npos) {
            return std::string{'-', letter};
        }
    }
    return {};
}

constexpr std::string_view kSubmitUsage =
    "lentora submit [--tasks N] [--wait] [sbatch options] -- render INPUT OUTPUT [options]";

/// The words after "lentora submit": its own options, sbatch's options up to "--", then a whole
/// render command line, which is parsed here so that a mistake is found before anything is
/// submitted.
Parsed<CommandLine> ParseSubmit(const std::vector<std::string_view>& args, size_t i,
                                CommandLine line) {
    line.command = Command::kSubmit;
    for (; i < args.size() && args[i] != "--"; ++i) {
        const std::string_view arg = args[i];
        if (arg == "--help" || arg == "-h") {
            line.help = true;
        } else if (arg == "--wait") {
            line.wait = true;
        } else if (arg == "--tasks" || arg.starts_with("--tasks=")) {
            std::string_view value;
            if (arg == "--tasks") {
                if (i + 1 >= args.size()) return Refuse("--tasks: a value is missing");
                value = args[++i];
            } else {
                value = arg.substr(8);
            }
            if (std::string refusal = ApplyCount(value, 1, kMaxChunks, line.tasks);
                !refusal.empty()) {
                return Refuse("--tasks: " + refusal);
            }
        } else if (const std::string owned = OwnedSbatchOption(arg); !owned.empty()) {
            return Refuse("the sbatch option " + owned +
                          (owned == arg ? std::string() : " (in " + Shown(arg) + ")") +
                          " is set by lentora submit itself; see lentora submit --help");
        } else {
            line.sbatch_options.emplace_back(arg);
        }
    }
    if (line.help) return {std::move(line), {}};
    if (i == args.size() || i + 1 == args.size() || args[i + 1] != "render") {
        return Refuse("the render command is missing; usage: " + std::string(kSubmitUsage));
    }
    const std::vector<std::string_view> render(args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                               args.end());
    const Parsed<CommandLine> parsed = ParseCommandLine(render);
    if (!parsed.ok()) return Refuse("render: " + parsed.error);
    if (parsed.value.help || parsed.value.version) {
        return Refuse("--help and --version go before \"--\"; see lentora submit --help");
    }
    if (parsed.value.chunk) {
        return Refuse("render: --chunk is set by lentora submit itself (one part per task)");
    }
    for (std::string_view word : render) line.render_args.emplace_back(word);
    // A module named before the command reaches the tasks through their render command line.
    if (!line.module.empty() && parsed.value.module.empty()) {
        line.render_args.insert(line.render_args.begin() + 1, "--module=" + line.module);
    }
    return {std::move(line), {}};
}

}  // namespace

std::string_view Nearest(std::string_view typed, const std::vector<std::string_view>& names) {
    if (typed.size() > 64) return {};
    std::string_view started;
    size_t starts = 0;
    for (std::string_view name : names) {
        if (typed.size() >= 3 && name.starts_with(typed)) {
            started = name;
            ++starts;
        }
    }
    if (starts == 1) return started;
    std::string_view best;
    size_t best_distance = 0;
    for (std::string_view name : names) {
        const size_t distance = EditDistance(typed, name);
        const size_t allowed = std::min<size_t>(name.size() >= 6 ? 2 : 1, name.size() / 2);
        if (distance <= allowed && (best.empty() || distance < best_distance)) {
            best = name;
            best_distance = distance;
        }
    }
    return best;
}

const std::vector<std::string_view>& OrientationNames() {
    static const std::vector<std::string_view> names = {"horizontal", "vertical", "diagonal"};
    return names;
}

const std::vector<std::string_view>& ResizeNames() {
    static const std::vector<std::string_view> names = {"off", "max2x", "max4x", "unlimited"};
    return names;
}

std::string_view CommandName(Command command) {
    switch (command) {
        case Command::kRender:
            return "render";
        case Command::kInfo:
            return "info";
        case Command::kStmap:
            return "stmap";
        case Command::kDemo:
            return "demo";
        case Command::kFit:
            return "fit";
        case Command::kExplain:
            return "explain";
        case Command::kSubmit:
            return "submit";
        case Command::kPreview:
            return "preview";
        case Command::kRemap:
            return "remap";
        case Command::kCalibrate:
            return "calibrate";
        case Command::kNone:
            break;
    }
    return "";
}

const std::vector<Command>& AllCommands() {
    static const std::vector<Command> commands = {
        Command::kRender, Command::kRemap,  Command::kInfo,    Command::kStmap,
        Command::kDemo,   Command::kFit,    Command::kExplain, Command::kCalibrate,
        Command::kSubmit, Command::kPreview};
    return commands;
}

std::vector<OptionDescription> DescribeOptions() {
    std::vector<OptionDescription> options;
    for (const OptionSpec& spec : kOptions) {
        OptionDescription o;
        o.name = spec.name;
        o.value = spec.arity != Arity::kNone;
        o.value_optional = spec.arity == Arity::kOptional;
        for (Command c : AllCommands()) {
            if (c != Command::kSubmit && (spec.commands & CommandBit(c)) != 0) {
                o.commands.push_back(c);
            }
        }
        if (spec.choices != nullptr) o.choices = *spec.choices;
        options.push_back(std::move(o));
    }
    return options;
}

Parsed<CommandLine> ParseCommandLine(const std::vector<std::string_view>& args) {
    CommandLine line;
    size_t i = 0;
    // Options before the command: --help, --version and --module only.
    for (; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--version") {
            line.version = true;
        } else if (arg == "--help" || arg == "-h") {
            line.help = true;
        } else if (arg == "--module" || arg.starts_with("--module=")) {
            std::string_view value;
            if (arg == "--module") {
                if (i + 1 >= args.size()) return Refuse("--module: a path is missing");
                value = args[++i];
            } else {
                value = arg.substr(9);
            }
            if (value.empty()) return Refuse("--module: the path is empty");
            line.module = std::string(value);
        } else if (arg.starts_with("-")) {
            return Refuse("unknown option " + Shown(arg) +
                          " (options follow the command; see lentora --help)");
        } else {
            break;
        }
    }
    if (i == args.size()) {
        if (!line.help && !line.version) {
            return Refuse(
                "a command is missing (render, remap, info, stmap, demo, fit, explain, calibrate, "
                "submit or preview; see lentora --help)");
        }
        return {std::move(line), {}};
    }
    const std::string_view name = args[i++];
    for (Command c :
         {Command::kRender, Command::kRemap, Command::kInfo, Command::kStmap, Command::kDemo,
          Command::kFit, Command::kExplain, Command::kCalibrate, Command::kPreview}) {
        if (name == CommandName(c)) line.command = c;
    }
    if (name == "submit") return ParseSubmit(args, i, std::move(line));
    if (line.command == Command::kNone) {
        const std::string_view near =
            Nearest(name, {"render", "remap", "info", "stmap", "demo", "fit", "explain",
                           "calibrate", "submit", "preview"});
        if (!near.empty()) {
            return Refuse("unknown command \"" + Shown(name) + "\" (did you mean " +
                          std::string(near) + "?)");
        }
        return Refuse("unknown command \"" + Shown(name) +
                      "\" (render, remap, info, stmap, demo, fit, explain, calibrate, submit or "
                      "preview; see lentora --help)");
    }
    const unsigned bit = CommandBit(line.command);
    bool options_ended = false;
    for (; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (options_ended || !arg.starts_with("--") || arg == "-") {
            if (!options_ended && arg.starts_with("-") && arg != "-") {
                if (arg == "-h") {
                    line.help = true;
                    continue;
                }
                // One dash, as oiiotool and ffmpeg spell their options: the same name with two.
                const std::string_view typed = arg.substr(1, arg.find('=') - 1);
                const OptionSpec* spec = FindOption(typed);
                const std::string hint = spec != nullptr && (spec->commands & bit) != 0
                                             ? " (did you mean --" + std::string(typed) + "?)"
                                             : SuggestOption(typed, bit);
                return Refuse("unknown option " + Shown(arg) + hint);
            }
            line.positional.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        const std::string_view body = arg.substr(2);
        const size_t equals = body.find('=');
        const std::string_view option_name = body.substr(0, equals);
        const OptionSpec* spec = FindOption(option_name);
        const std::string shown = "--" + Shown(option_name);
        if (spec == nullptr) {
            return Refuse("unknown option " + shown + SuggestOption(option_name, bit));
        }
        if ((spec->commands & bit) == 0) {
            return Refuse(shown + " is not an option of lentora " +
                          std::string(CommandName(line.command)) + CommandsOf(*spec));
        }
        std::string refusal;
        if (equals != std::string_view::npos) {
            if (spec->arity == Arity::kNone) return Refuse(shown + " takes no value");
            const std::string_view value = body.substr(equals + 1);
            refusal = spec->apply(line, &value);
        } else if (spec->arity == Arity::kTwo) {
            if (i + 2 >= args.size()) return Refuse(shown + ": give two words, MAKER MODEL");
            for (int word = 0; word < 2 && refusal.empty(); ++word) {
                const std::string_view value = args[++i];
                refusal = spec->apply(line, &value);
            }
        } else if (spec->arity == Arity::kRequired) {
            if (i + 1 >= args.size()) return Refuse(shown + ": a value is missing");
            const std::string_view value = args[++i];
            refusal = spec->apply(line, &value);
        } else {
            refusal = spec->apply(line, nullptr);
        }
        if (!refusal.empty()) return Refuse(shown + ": " + refusal);
    }
    if (line.help || line.version) return {std::move(line), {}};
    const PositionalCount count = PositionalsOf(line.command);
    if (line.positional.size() < count.min || line.positional.size() > count.max) {
        return Refuse(std::string(line.positional.size() < count.min ? "too few" : "too many") +
                      " arguments; usage: " + std::string(count.usage));
    }
    if ((line.command == Command::kStmap || line.command == Command::kExplain) && !line.size) {
        return Refuse("--size WxH is missing; usage: " + std::string(count.usage));
    }
    // With a lens of the database, --reverse alone says which way: removed or introduced.
    const bool controls_given = line.lens.fov || line.lens.orientation || line.lens.center ||
                                line.lens.optimal || line.lens.resize;
    if ((!line.lensfun.empty() || line.model) && line.command != Command::kFit && controls_given) {
        return Refuse(std::string(line.model ? "--model" : "--lensfun") +
                      " gives the lens: leave out --fov, --orientation, --center, --optimal and "
                      "--resize");
    }
    if (line.model && !line.lensfun.empty()) {
        return Refuse("give one lens: --model or --lensfun");
    }
    if (line.lensfun.empty() && (line.focal || line.crop_factor)) {
        return Refuse(std::string(line.focal ? "--focal" : "--crop-factor") +
                      " is for a lens of lensfun's database; give --lensfun MAKER MODEL");
    }
    if (line.command == Command::kFit) {
        const int given = (line.opencv ? 1 : 0) + (line.lenscorrection ? 1 : 0) +
                          (line.barrel ? 1 : 0) + (line.lensfun.empty() ? 0 : 1);
        if (given != 1) {
            return Refuse(
                std::string(given == 0 ? "the lens data is missing" : "give one lens model only") +
                "; usage: " + std::string(count.usage));
        }
        if (!line.size && !line.opencv) {
            return Refuse("--size WxH is missing; usage: " + std::string(count.usage));
        }
    }
    return {std::move(line), {}};
}

}  // namespace lentora::cli
