// SPDX-License-Identifier: Apache-2.0
// The program's commands. Each loads the module through the host runtime, sets the controls from
// the command line, renders, and writes its files through image_io. The host runtime reports
// failures as exceptions; here Guard turns them into a status and an exit code (image_io turns
// its own allocation failures into statuses where it allocates).
//
// A sequence overlaps its steps: while frame N renders, frame N + 1 is read and frame N - 1 is
// written, each on a thread of its own; the render itself runs on the host's worker threads.
#include "programs/lentora/commands.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "fit/lensfun.h"
#include "fit/model_maps.h"
#include "lentora_host/effect.h"
#include "lentora_host/errors.h"
#include "lentora_host/image.h"
#include "lentora_host/lens_controls.h"
#include "lentora_host/module.h"
#include "lentora_host/pixels.h"
#include "programs/lentora/chart.h"
#include "programs/lentora/compression.h"
#include "programs/lentora/crop_valid.h"
#include "programs/lentora/frame_renderer.h"
#include "programs/lentora/image_io.h"
#include "programs/lentora/interrupt.h"
#include "programs/lentora/pipes.h"
#include "programs/lentora/preview_command.h"
#include "programs/lentora/progress.h"
#include "programs/lentora/submit.h"

namespace lentora::cli {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

/// Lentora's controls by their position in its parameter list; the option that sets each is
/// "--" and the control's name.
using ControlSlot = host::LensControlSlot;
using ControlIndex = host::LensControl;
constexpr ControlIndex kFov = host::kLensFov;
constexpr ControlIndex kReverse = host::kLensReverse;
constexpr ControlIndex kOrientation = host::kLensOrientation;
constexpr ControlIndex kCenter = host::kLensCenter;
constexpr ControlIndex kOptimal = host::kLensOptimal;
constexpr ControlIndex kResize = host::kLensResize;

std::string OptionName(const ControlSlot& slot) { return std::string("--") + slot.name; }

/// The demo's chart size and settings.
constexpr int32_t kDemoWidth = 1280;
constexpr int32_t kDemoHeight = 720;
constexpr double kDemoFov = 90.0;
constexpr int32_t kDemoComparisonHeight = 360;
constexpr const char* kDefaultDemoFolder = "lentora-demo";

/// Coverage above which a sample of the coordinate image lies wholly inside it.
constexpr float kFullCoverage = 0.9999f;

/// Frame rate of the host's time base; frames are what the user gives, so any rate serves.
constexpr uint32_t kFramesPerSecond = 24;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

/// A file name as messages show it: quoted and printable on one line.
std::string Shown(const std::string& text) { return host::QuotedName(text); }

/// Runs fn, which talks to the host runtime, and turns what it throws into a status: the
/// runtime's cancellation into kExitInterrupted, a lack of memory into kExitMemory, and any
/// other failure into `failure` with context before the runtime's message.
template <typename Fn>
Status Guard(ExitStatus failure, const std::string& context, Fn&& fn) {
    try {
        return fn();
    } catch (const host::HostError& e) {
        if (e.code() == host::kErrCancelled) return Status::Fail(kExitInterrupted, "interrupted");
        if (e.code() == host::kErrOutOfMemory) {
            return Status::Fail(kExitMemory, context + e.what());
        }
        return Status::Fail(failure, context + e.what());
    } catch (const std::bad_alloc&) {
        return Status::Fail(kExitMemory, context + "out of memory");
    } catch (const std::exception& e) {
        return Status::Fail(failure, context + e.what());
    }
}

/// The module and the effect instance of a run; the effect goes before the module.
struct LoadedEffect {
    std::unique_ptr<host::Module> module;
    std::unique_ptr<host::Effect> effect;
};

Status LoadEffect(const CommandLine& line, LoadedEffect& loaded) {
    const std::string path = host::ResolveModulePath(
        line.module.empty() ? std::nullopt : std::optional<std::string>(line.module));
    if (Status s = Guard(kExitModule, "",
                         [&] {
                             loaded.module = std::make_unique<host::Module>(path);
                             return Status::Ok();
                         });
        !s.ok()) {
        return s;
    }
    return Guard(kExitEffect, "", [&] {
        loaded.effect = std::make_unique<host::Effect>(*loaded.module);
        return Status::Ok();
    });
}

/// Checks that the module declared Lentora's six controls where the options expect them.
Status CheckControls(const LoadedEffect& loaded) {
    if (const ControlSlot* slot = host::MissingLensControl(*loaded.effect); slot != nullptr) {
        return Status::Fail(kExitModule, "module " + Shown(loaded.module->Path()) +
                                             " does not declare Lentora's controls (" +
                                             OptionName(*slot) + " has no " +
                                             host::ControlKindName(slot->kind) + " to set)");
    }
    return Status::Ok();
}

template <typename T, typename ToKey>
host::ParamValue ToParamValue(const Animated<T>& animated, ToKey to_key) {
    host::ParamValue value;
    for (const Key<T>& key : animated.keys) {
        host::Keyframe k = to_key(key.value);
        k.frame = animated.constant ? 0.0 : static_cast<double>(key.frame);
        value.keys.push_back(k);
    }
    return value;
}

Status SetControl(host::Effect& effect, const ControlSlot& slot, host::ParamValue value) {
    return Guard(kExitUsage, OptionName(slot) + ": ", [&] {
        effect.SetValue(slot.index, std::move(value));
        return Status::Ok();
    });
}

/// Sets every control the command line gives; the runtime checks each against its range.
Status ApplyControls(host::Effect& effect, const LensControls& lens) {
    auto number = [](double v) { return host::Keyframe{0.0, v, 0.0}; };
    auto flag = [](bool v) { return host::Keyframe{0.0, v ? 1.0 : 0.0, 0.0}; };
    auto choice = [](int32_t v) { return host::Keyframe{0.0, static_cast<double>(v), 0.0}; };
    auto point = [](const PointValue& v) { return host::Keyframe{0.0, v.x, v.y}; };
    const auto& slot = host::LensControlAt;
    Status s;
    if (lens.fov) s = SetControl(effect, slot(kFov), ToParamValue(*lens.fov, number));
    if (s.ok() && lens.reverse) {
        s = SetControl(effect, slot(kReverse), ToParamValue(*lens.reverse, flag));
    }
    if (s.ok() && lens.orientation) {
        s = SetControl(effect, slot(kOrientation), ToParamValue(*lens.orientation, choice));
    }
    if (s.ok() && lens.center) {
        host::ParamValue center = ToParamValue(*lens.center, point);
        center.percent = lens.center->keys[0].value.percent;
        s = SetControl(effect, slot(kCenter), std::move(center));
    }
    if (s.ok() && lens.optimal) {
        s = SetControl(effect, slot(kOptimal), ToParamValue(*lens.optimal, flag));
    }
    if (s.ok() && lens.resize) {
        s = SetControl(effect, slot(kResize), ToParamValue(*lens.resize, choice));
    }
    const bool any =
        lens.fov || lens.reverse || lens.orientation || lens.center || lens.optimal || lens.resize;
    if (!s.ok() || !any) return s;
    // One control refresh for the whole batch, so that the enable states follow the values.
    return Guard(kExitEffect, "", [&] {
        effect.Refresh();
        return Status::Ok();
    });
}

}  // namespace

void WarnFractionalCenter(const LensControls& lens, int64_t width, int64_t height) {
    // A frame of a few pixels may well have its centre within the first pixel.
    constexpr int64_t kFewPixels = 8;
    if (!lens.center || width <= kFewPixels || height <= kFewPixels) return;
    const std::vector<Key<PointValue>>& keys = lens.center->keys;
    const bool fractions = std::all_of(keys.begin(), keys.end(), [](const Key<PointValue>& k) {
        return !k.value.percent && k.value.x >= 0.0 && k.value.x <= 1.0 && k.value.y >= 0.0 &&
               k.value.y <= 1.0;
    });
    if (!fractions) return;
    const PointValue& first = keys[0].value;
    std::fprintf(stderr,
                 "lentora: warning: --center %g,%g is in pixels: the lens centre lies in the "
                 "top-left pixel of the %" PRId64 " x %" PRId64
                 " frame; for fractions of the frame write --center %g%%,%g%%\n",
                 first.x, first.y, width, height, first.x * 100.0, first.y * 100.0);
}

namespace {

/// One warning line for each option given that the effect ignores in this combination (it
/// shows the control disabled: --resize without --reverse).
void WarnIgnoredOptions(const host::Effect& effect, const LensControls& lens) {
    const bool given[] = {lens.fov.has_value(),         lens.reverse.has_value(),
                          lens.orientation.has_value(), lens.center.has_value(),
                          lens.optimal.has_value(),     lens.resize.has_value()};
    const std::vector<host::ControlInfo>& controls = effect.Controls();
    for (const ControlSlot& slot : host::kLensControls) {
        const size_t i = static_cast<size_t>(slot.index - 1);
        if (!given[i] || i >= controls.size() || controls[i].enabled) continue;
        WarningLine(OptionName(slot) + " is ignored: the effect disables it with these settings" +
                    (slot.index == host::kLensResize ? " (it applies with --reverse)" : ""));
    }
}

/// The render settings every frame of the run shares.
host::RenderSettings BaseSettings(const CommandLine& line) {
    host::RenderSettings settings;
    settings.frames_per_second = kFramesPerSecond;
    settings.quality = line.quality;
    settings.filter = line.filter;
    settings.threads = line.threads;
    settings.path = line.path;
    settings.downsample_x = {1, static_cast<uint32_t>(line.downsample)};
    settings.downsample_y = settings.downsample_x;
    settings.cancel = &InterruptFlag();
    return settings;
}

/// Renders input with settings. The runtime sizes the output first and refuses one too large for
/// this machine before anything is allocated.
Status Render(host::Effect& effect, const host::Image& input, const host::RenderSettings& settings,
              host::RenderResult& result) {
    return Guard(kExitEffect, "", [&] {
        result = effect.Render(input, settings);
        return Status::Ok();
    });
}

/// Prints the messages the effect showed while still succeeding.
void PrintEffectMessages(const host::RenderResult& result, ProgressBar& bar) {
    for (const std::string& message : result.messages) {
        bar.Clear();
        ErrorLine(message);
    }
}

int32_t FloorDiv(int32_t value, int32_t divisor) {
    const int32_t q = value / divisor;
    return (value % divisor != 0 && value < 0) ? q - 1 : q;
}

/// A rectangle of the full-resolution frame at the proxy factor 1/n.
host::Rect ProxyRect(const host::Rect& rect, int32_t n) {
    if (n == 1) return rect;
    const host::Ratio factor{1, static_cast<uint32_t>(n)};
    const int32_t left = FloorDiv(rect.left, n);
    const int32_t top = FloorDiv(rect.top, n);
    return {left, top, left + host::ProxyExtent(rect.Width(), factor),
            top + host::ProxyExtent(rect.Height(), factor)};
}

/// One part of a frame's result: the main image, the further channels and how to write them.
struct PartResult {
    host::Image image;
    std::vector<host::Image> extra;
    OutputDescription how;
    io::ImageSpec metadata;
};

/// How --stats prints: one line of text per frame, or one JSON object per line.
enum class StatsFormat { kNone, kText, kJson };

StatsFormat StatsFormatOf(const CommandLine& line) {
    // A farm task's standard output is its log: a part of --frames reports every frame, as
    // --stats does, so that the log says what the task rendered and what it left.
    if (!line.stats) return line.chunk ? StatsFormat::kText : StatsFormat::kNone;
    return line.stats_json ? StatsFormat::kJson : StatsFormat::kText;
}

/// What --stats reports of one frame. A frame that was not rendered (its output exists, or its
/// input is missing and --missing skip leaves it out) has no times, size or origin.
struct FrameStats {
    int32_t frame = 0;
    bool sequence = false;  ///< text lines start with "frame N: "
    std::string input;      ///< the file the frame was rendered from; empty: none (stmap)
    std::string output;
    bool rendered = true;
    double read_seconds = 0.0;
    double render_seconds = 0.0;
    double write_seconds = 0.0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t origin_x = 0;
    int32_t origin_y = 0;
    bool held = false;   ///< rendered from the last input before a gap (--missing hold)
    std::string reason;  ///< why a frame was skipped or held
    std::string filter;  ///< the point samples' filter; empty where none is named (stmap)
};

/// The --stats record of a frame. JSON keys are always all present (null where a skipped frame
/// has no value), so that a reader can rely on them.
std::string StatsText(const FrameStats& f, StatsFormat format) {
    if (format == StatsFormat::kJson) {
        using Json = nlohmann::ordered_json;
        const Json none;
        Json o;
        o["frame"] = f.frame;
        o["input"] = f.input.empty() ? none : Json(f.input);
        o["output"] = f.output;
        o["read_seconds"] = f.rendered && !f.input.empty() ? Json(f.read_seconds) : none;
        o["render_seconds"] = f.rendered ? Json(f.render_seconds) : none;
        o["write_seconds"] = f.rendered ? Json(f.write_seconds) : none;
        o["width"] = f.rendered ? Json(f.width) : none;
        o["height"] = f.rendered ? Json(f.height) : none;
        o["origin_x"] = f.rendered ? Json(f.origin_x) : none;
        o["origin_y"] = f.rendered ? Json(f.origin_y) : none;
        o["skipped"] = !f.rendered;
        o["held"] = f.held;
        o["reason"] = f.reason.empty() ? none : Json(f.reason);
        o["filter"] = f.filter.empty() ? none : Json(f.filter);
        // Names are shown as they are; bytes that are not UTF-8 become U+FFFD rather than
        // making the record unreadable.
        return o.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    const std::string prefix = f.sequence ? "frame " + std::to_string(f.frame) + ": " : "";
    if (!f.rendered) return prefix + "skipped: " + f.reason;
    char text[256];
    std::snprintf(text, sizeof text,
                  "%sread %.4f s, render %.4f s, write %.4f s; output %d x %d, origin %d,%d",
                  prefix.c_str(), f.read_seconds, f.render_seconds, f.write_seconds, f.width,
                  f.height, f.origin_x, f.origin_y);
    std::string line = text;
    if (!f.filter.empty()) line += "; filter " + f.filter;
    if (f.held) line += " (" + f.reason + ")";
    return line;
}

/// A frame's result on its way to the file.
struct WriteJob {
    std::string name;
    host::Image image;  ///< the result of a single image (stmap); parts.empty() then
    OutputDescription how;
    std::vector<PartResult> parts;  ///< the results of a render, one per part of the input
    WriteChecks checks;
    FrameStats stats;  ///< filled in up to the write's time
};

struct WriteResult {
    Status status;
    std::string stats;
};

WriteResult Write(WriteJob& job, StatsFormat stats) {
    const host::Image& first = job.parts.empty() ? job.image : job.parts[0].image;
    job.stats.width = first.Width();
    job.stats.height = first.Height();
    const Clock::time_point start = Clock::now();
    WriteResult result;
    if (job.parts.empty()) {
        result.status = WriteImage(job.name, job.image, job.how, job.checks);
    } else {
        std::vector<OutputPart> parts;
        for (PartResult& part : job.parts) {
            part.how.metadata = &part.metadata;
            parts.push_back({&part.image, &part.extra, part.how});
        }
        result.status = WriteImage(job.name, parts, job.checks);
    }
    if (stats != StatsFormat::kNone && result.status.ok()) {
        job.stats.write_seconds = Seconds(start);
        result.stats = StatsText(job.stats, stats);
    }
    return result;
}

struct ReadResult {
    Status status;
    InputImage input;
    double seconds = 0.0;
};

ReadResult Read(const std::string& name, std::optional<host::PixelDepth> depth,
                const std::string& part, int32_t movie_frame) {
    ReadResult result;
    const Clock::time_point start = Clock::now();
    {
        const InputRead reading;
        result.status = ReadImage(name, depth, result.input, part, movie_frame);
    }
    result.seconds = Seconds(start);
    return result;
}

/// A name as an absolute, normal path with the links of its existing folders resolved, for
/// comparing names that do not exist yet: a folder reached through a link and by its own name
/// gives one text.
std::string NormalName(const std::string& name) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(name, ec);
    const fs::path path = ec ? fs::path(name) : absolute;
    const fs::path resolved = fs::weakly_canonical(path, ec);
    return (ec ? path.lexically_normal() : resolved).string();
}

/// True when name is the name of a frame of pattern in range.
bool NamesFrameOf(const FramePattern& pattern, const FrameRange& range, const std::string& name) {
    if (!pattern.has_frame) return name == pattern.prefix;
    if (name.size() < pattern.prefix.size() + pattern.suffix.size() ||
        !name.starts_with(pattern.prefix) || !name.ends_with(pattern.suffix)) {
        return false;
    }
    const std::string middle = name.substr(
        pattern.prefix.size(), name.size() - pattern.prefix.size() - pattern.suffix.size());
    const Parsed<int64_t> frame = ParseInteger(middle, range.first, range.last);
    return frame.ok() && pattern.Format(static_cast<int32_t>(frame.value)) == name;
}

/// True when both names exist and are the same file (through links as well).
bool SameFile(const std::string& a, const std::string& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

/// The frames of a run and the names of its inputs and outputs.
struct FramePlan {
    FramePattern input;  ///< no pattern: one input for every frame
    FramePattern output;
    FrameRange range;       ///< the first and last frame of --frames, before any --chunk
    FrameList frames;       ///< the frames to render, in order (narrowed by --chunk)
    bool sequence = false;  ///< names are shown with their frame
    bool movie = false;     ///< the input is a movie: frame N is its frame N

    int64_t Count() const { return frames.Count(); }
    int32_t Frame(int64_t i) const { return frames.At(i); }
};

/// Works out the frames from the names and --frames; refuses combinations that would lose
/// frames or overwrite one output with the next.
Status PlanFrames(const CommandLine& line, const std::string* input, const std::string& output,
                  FramePlan& plan) {
    if (input != nullptr) {
        const Parsed<FramePattern> in = ParseFramePattern(*input);
        if (!in.ok()) return Status::Fail(kExitUsage, "INPUT: " + in.error);
        plan.input = in.value;
    }
    const Parsed<FramePattern> out = ParseFramePattern(output);
    if (!out.ok()) return Status::Fail(kExitUsage, "OUTPUT: " + out.error);
    plan.output = out.value;
    if ((plan.input.has_frame || plan.output.has_frame) && !line.frames) {
        const std::string which =
            plan.input.has_frame ? "INPUT " + Shown(*input) : "OUTPUT " + Shown(output);
        return Status::Fail(kExitUsage, which +
                                            " has a frame pattern; give the frames with "
                                            "--frames FIRST-LAST");
    }
    if (plan.input.has_frame && !plan.output.has_frame) {
        return Status::Fail(kExitUsage, "INPUT " + Shown(*input) + " is a sequence, so OUTPUT " +
                                            Shown(output) +
                                            " needs a frame pattern (#### or %04d) too");
    }
    plan.range = line.frames.value_or(FrameRange{0, 0});
    plan.frames = line.frame_list.value_or(FrameList{{FrameRun{0, 0, 1}}});
    if (!plan.output.has_frame && plan.Count() > 1) {
        return Status::Fail(kExitUsage, "--frames gives several frames, so OUTPUT " +
                                            Shown(output) +
                                            " needs a frame pattern (#### or %04d)");
    }
    plan.sequence = plan.output.has_frame;
    return Status::Ok();
}

/// Frames whose outputs are compared with the inputs before the first render; the frames past
/// them are compared as the render reaches them, so that a long range starts at once.
constexpr int64_t kFramesCheckedFirst = 10000;

/// The names of a run as absolute, normal paths, for telling whether an output names an input.
/// A frame pattern survives normalisation, since frame numbers hold neither dots nor slashes, so
/// patterns are normalised once.
struct NormalNames {
    Parsed<FramePattern> input;
    Parsed<FramePattern> output;
};

NormalNames Normalise(const std::string& input_text, const std::string& output_text) {
    return {ParseFramePattern(NormalName(input_text)), ParseFramePattern(NormalName(output_text))};
}

/// Refuses the output of frame when it would overwrite an input of the run: by name, any frame
/// of the input in the range; as a file (links), the frame's own input.
Status CheckFrameOutput(const FramePlan& plan, const NormalNames& names, int32_t frame) {
    if (!names.input.ok() || !names.output.ok()) return Status::Ok();
    const std::string output = plan.output.Format(frame);
    const std::string input = plan.input.Format(frame);
    if (NamesFrameOf(names.input.value, plan.range, names.output.value.Format(frame)) ||
        SameFile(output, input)) {
        return Status::Fail(kExitUsage, "the output " + Shown(output) + " names the input " +
                                            Shown(input) + "; choose another output name");
    }
    return Status::Ok();
}

/// Refuses outputs that would overwrite an input of the run (input_text: the INPUT argument, or
/// null when there is none) among the first frames, and outputs that cannot be written, before
/// anything is rendered. An interrupt stops the check.
Status CheckOutputs(const FramePlan& plan, const std::string* input_text,
                    const std::string& output_text) {
    if (input_text != nullptr) {
        const NormalNames names = Normalise(*input_text, output_text);
        const int64_t checked = std::min<int64_t>(plan.Count(), kFramesCheckedFirst);
        for (int64_t i = 0; i < checked; ++i) {
            if (Interrupted()) {
                return Status::Fail(kExitInterrupted, "interrupted; nothing was written");
            }
            if (Status s = CheckFrameOutput(plan, names, plan.Frame(i)); !s.ok()) {
                return s;
            }
        }
    }
    const FrameRange span = plan.frames.Span();
    if (Status s = CheckOutputName(plan.output.Format(span.first)); !s.ok()) return s;
    if (span.last != span.first) {
        if (Status s = CheckOutputName(plan.output.Format(span.last)); !s.ok()) return s;
    }
    return Status::Ok();
}

/// How a render of input is written: its layout and depth, its windows moved by the origin.
OutputDescription DescribeOutput(const InputImage& input, const CommandLine& line,
                                 const host::RenderResult& result, const host::Ratio& aspect) {
    OutputDescription how;
    how.layout = input.layout;
    switch (line.depth) {
        case Depth::kInput:
            how.file_type = input.file_type;
            break;
        case Depth::k8:
            how.file_type = io::kUint8;
            break;
        case Depth::k16:
            how.file_type = io::kUint16;
            break;
        case Depth::kFloat:
            how.file_type = io::kFloat;
            break;
    }
    const host::Rect data = ProxyRect(input.windows.data, line.downsample);
    how.display = ProxyRect(input.windows.display, line.downsample);
    // A render on the display window as its frame reports the frame's top-left as its origin.
    const host::Rect& placed = input.windows.data == input.windows.display ? data : how.display;
    how.data_origin_x = placed.left - result.origin_x;
    how.data_origin_y = placed.top - result.origin_y;
    how.pixel_aspect = aspect;
    how.metadata_format = input.format_name;
    how.prefer_straight_alpha = input.straight_alpha;
    // Every channel under its own name, and (at the input's depth) its own type and bits.
    how.places = input.places;
    how.channel_names = input.spec.channelnames;
    if (line.depth == Depth::kInput) {
        for (int c = 0; c < input.spec.nchannels; ++c) {
            how.channel_types.push_back(input.spec.channelformat(c));
        }
        how.bits_per_sample = static_cast<int32_t>(input.spec.get_int("oiio:BitsPerSample", 0));
    }
    return how;
}

/// The settings of one part of one frame: an input whose frame (display window) is not its data
/// window is rendered on that frame.
host::RenderSettings PartSettings(const InputImage& input, host::RenderSettings settings) {
    const host::Rect& data = input.windows.data;
    const host::Rect& display = input.windows.display;
    if (data != display) {
        settings.frame_rect = host::Rect{display.left - data.left, display.top - data.top,
                                         display.right - data.left, display.bottom - data.top};
    }
    return settings;
}

/// Renders one part of the input into part: its main image, then each image of its further
/// channels with the same settings, so that all of them share the main image's geometry. An
/// input whose frame (display window) is not its data window is rendered on that frame.
Status RenderPart(FrameRenderer& renderer, const InputImage& input, host::RenderSettings settings,
                  const CommandLine& line, const host::Ratio& aspect, ProgressBar& bar,
                  PartResult& part, host::RenderResult& main) {
    settings = PartSettings(input, settings);
    if (Status s = renderer.Render(input, input.image, settings, main); !s.ok()) {
        return s;
    }
    PrintEffectMessages(main, bar);
    for (const host::Image& extra : input.extra) {
        host::RenderResult rendered;
        if (Status s = renderer.Render(input, extra, settings, rendered); !s.ok()) return s;
        part.extra.push_back(std::move(rendered.output));
    }
    part.how = DescribeOutput(input, line, main, aspect);
    renderer.Place(part.how);
    part.metadata = input.spec;
    part.image = std::move(main.output);
    return Status::Ok();
}

std::optional<host::PixelDepth> RequestedDepth(Depth depth) {
    switch (depth) {
        case Depth::kInput:
            break;
        case Depth::k8:
            return host::PixelDepth::k8;
        case Depth::k16:
            return host::PixelDepth::k16;
        case Depth::kFloat:
            return host::PixelDepth::kFloat;
    }
    return std::nullopt;
}

/// The choice of --resize that sets no limit (its fourth, "unlimited").
constexpr int32_t kResizeUnlimited = 4;

/// Whether any key of --resize lets the output grow without limit.
bool MayGrowUnlimited(const LensControls& lens) {
    if (!lens.resize) return false;
    return std::any_of(lens.resize->keys.begin(), lens.resize->keys.end(),
                       [](const Key<int32_t>& key) { return key.value == kResizeUnlimited; });
}

/// Outputs above this many times the input's pixels are announced before the work: with
/// --resize unlimited a removal near 180 degrees grows a 512 x 512 input to 29998 x 29998
/// (148 MB, a minute), which should not come as a surprise.
constexpr int64_t kLargeOutputFactor = 16;

/// Says on standard error how large the output of input will be when it holds more than
/// kLargeOutputFactor times the input's pixels (only --resize unlimited can); noted is set once
/// it has been said, so that a run says it once.
Status NoteLargeOutput(const std::function<Status(host::Rect&)>& output_rect,
                       const host::Image& input, const CommandLine& line, ProgressBar* bar,
                       bool& noted) {
    if (noted || line.quiet || !MayGrowUnlimited(line.lens)) return Status::Ok();
    host::Rect rect;
    if (Status s = output_rect(rect); !s.ok()) return s;
    const int64_t in_pixels = int64_t{input.Width()} * input.Height();
    const int64_t out_pixels = int64_t{rect.Width()} * rect.Height();
    if (out_pixels <= kLargeOutputFactor * in_pixels) return Status::Ok();
    noted = true;
    if (bar != nullptr) bar->Clear();
    ErrorLine("note: the output will be " + std::to_string(rect.Width()) + " x " +
              std::to_string(rect.Height()) + " pixels, " + std::to_string(out_pixels / in_pixels) +
              " times the input's " + std::to_string(input.Width()) + " x " +
              std::to_string(input.Height()) +
              " (--resize unlimited; max4x keeps it within 16 times; --quiet hides this note)");
    return Status::Ok();
}

/// Says once that a render without --fov is an unchanged copy: the field of view's default, 0,
/// leaves the image as it is, which a user who forgot the option would not otherwise learn.
void NoteUnchangedCopy(const CommandLine& line) {
    if (line.quiet || line.lens.fov) return;
    ErrorLine(
        "note: without --fov the output is an unchanged copy of the input (the field of view's "
        "default, 0, leaves the image as it is); give --fov DEGREES for a lens (lentora fit "
        "finds one from other tools' lens data; --quiet hides this note)");
}

/// A failure of one frame of a sequence names the frame.
Status ForFrame(const FramePlan& plan, int32_t frame, Status status) {
    if (!plan.sequence || status.ok() || status.code == kExitInterrupted) return status;
    status.message = "frame " + std::to_string(frame) + ": " + status.message;
    return status;
}

Status Interruption(const FramePlan& plan, int32_t frame) {
    if (!plan.sequence) return Status::Fail(kExitInterrupted, "interrupted; nothing was written");
    return Status::Fail(kExitInterrupted, "interrupted at frame " + std::to_string(frame) +
                                              "; the frames before it are complete");
}

/// Narrows plan to the part of its frames that this task of a farm renders (--chunk); `none`
/// is set when the part holds no frames (more parts than frames). The parts are contiguous
/// stretches of the list of frames, so that steps and lists split as ranges do.
Status SelectChunk(const CommandLine& line, FramePlan& plan, bool& none) {
    none = false;
    if (!line.chunk) return Status::Ok();
    ChunkSpec spec = *line.chunk;
    if (spec.from_slurm) {
        const Parsed<ChunkSpec> task =
            ChunkFromSlurm([](const char* name) -> std::optional<std::string> {
                const char* value = std::getenv(name);
                if (value == nullptr) return std::nullopt;
                return std::string(value);
            });
        if (!task.ok()) return Status::Fail(kExitUsage, "--chunk slurm: " + task.error);
        spec = task.value;
    }
    const int64_t count = plan.Count();
    const std::optional<FrameRange> part =
        count <= std::numeric_limits<int32_t>::max()
            ? ChunkOf(FrameRange{0, static_cast<int32_t>(count - 1)}, spec.index, spec.count)
            : std::nullopt;
    char text[160];
    if (part) {
        FrameList chosen;
        for (int64_t i = part->first; i <= part->last; ++i) {
            const int32_t frame = plan.Frame(i);
            // Consecutive frames of one step stay one run.
            if (!chosen.runs.empty()) {
                FrameRun& run = chosen.runs.back();
                const int64_t step = int64_t{frame} - run.last;
                if (run.first == run.last && step <= std::numeric_limits<int32_t>::max()) {
                    run.step = static_cast<int32_t>(step);
                }
                if (step == run.step) {
                    run.last = frame;
                    continue;
                }
            }
            chosen.runs.push_back(FrameRun{frame, frame, 1});
        }
        plan.frames = std::move(chosen);
        const FrameRange span = plan.frames.Span();
        const std::string frames =
            plan.frames.Contiguous() ? std::to_string(span.first) + "-" + std::to_string(span.last)
                                     : plan.frames.Text();
        std::snprintf(text, sizeof text, "chunk %" PRId64 "/%" PRId64 ": frames %s", spec.index,
                      spec.count, frames.c_str());
    } else {
        std::snprintf(text, sizeof text,
                      "chunk %" PRId64 "/%" PRId64 ": no frames (%" PRId64 " frames in %" PRId64
                      " parts)",
                      spec.index, spec.count, plan.Count(), spec.count);
        none = true;
    }
    if (StatsFormatOf(line) == StatsFormat::kText) std::printf("%s\n", text);
    return Status::Ok();
}

/// True when a finished output is already in place: outputs appear only whole, by rename.
bool OutputExists(const std::string& name) {
    std::error_code ec;
    return fs::is_regular_file(name, ec);
}

/// True when an input file (of a sequence) is there to be read.
bool InputExists(const std::string& name) {
    std::error_code ec;
    return fs::exists(name, ec);
}

/// A frame of a render and what is done with it.
struct FrameTask {
    int32_t frame = 0;
    std::string input;  ///< the file it is rendered from; a held frame: an earlier frame's
    int32_t movie_frame = 0;
    std::string output;
    bool render = true;  ///< false: left out, for reason
    bool held = false;
    bool unheld = false;  ///< --missing hold without an earlier frame to hold: a failure
    std::string reason;
};

/// Decides frame by frame, in the order of the list, what a render does: frames whose output
/// exists are left out with --skip-existing; frames whose input file of a sequence is missing
/// follow --missing (error: rendered, so that the read names the missing file; skip: left out;
/// hold: rendered from the nearest earlier frame of the sequence whose file exists, searched
/// back to the first frame of --frames so that every --chunk holds the same frame).
class FrameTasks {
public:
    FrameTasks(const CommandLine& line, const FramePlan& plan, const std::string& input_name)
        : line_(line), plan_(plan), input_name_(input_name) {}

    FrameTask At(int64_t i) {
        FrameTask task;
        task.frame = plan_.Frame(i);
        task.output = plan_.output.Format(task.frame);
        task.input = plan_.input.has_frame ? plan_.input.Format(task.frame) : input_name_;
        task.movie_frame = plan_.movie ? task.frame : 0;
        if (line_.skip_existing && OutputExists(task.output)) {
            task.render = false;
            task.reason = "the output exists";
            return task;
        }
        if (!plan_.input.has_frame || line_.missing == MissingInput::kError) return task;
        if (InputExists(task.input)) {
            present_ = task.frame;
            return task;
        }
        if (line_.missing == MissingInput::kSkip) {
            task.render = false;
            task.reason = "the input " + Shown(task.input) + " is missing";
            return task;
        }
        const std::optional<int32_t> held = HeldFrame(task.frame);
        if (!held) {
            task.unheld = true;
            task.reason = "the input " + Shown(task.input) +
                          " is missing and no earlier frame of --frames exists to hold";
            return task;
        }
        task.held = true;
        task.reason = "held: the input " + Shown(task.input) + " is missing; frame " +
                      std::to_string(*held) + " is used";
        task.input = plan_.input.Format(*held);
        return task;
    }

private:
    /// The nearest frame before `frame`, back to the first of --frames, whose input exists.
    std::optional<int32_t> HeldFrame(int32_t frame) {
        const int64_t stop = present_ ? int64_t{*present_} : int64_t{plan_.range.first} - 1;
        for (int64_t f = int64_t{frame} - 1; f > stop; --f) {
            if (InputExists(plan_.input.Format(static_cast<int32_t>(f)))) {
                present_ = static_cast<int32_t>(f);
                return present_;
            }
        }
        return present_;
    }

    const CommandLine& line_;
    const FramePlan& plan_;
    const std::string& input_name_;
    std::optional<int32_t> present_;  ///< the latest frame seen whose input exists
};

/// Refuses, before any work, a run with --no-clobber that would replace an output that exists.
Status CheckNoClobber(const CommandLine& line, const FramePlan& plan,
                      const std::function<bool(int64_t)>& renders) {
    if (!line.no_clobber) return Status::Ok();
    for (int64_t i = 0; i < plan.Count(); ++i) {
        const std::string name = plan.output.Format(plan.Frame(i));
        if (OutputExists(name) && renders(i)) {
            return Status::Fail(kExitOutput, "the output " + Shown(name) +
                                                 " exists and --no-clobber keeps it; nothing "
                                                 "was written");
        }
    }
    return Status::Ok();
}

/// The first line of a dry run.
void PrintDryRunHeader(int64_t render, int64_t left_out) {
    std::printf("dry run: %" PRId64 " frame%s to render", render, render == 1 ? "" : "s");
    if (left_out > 0) std::printf(", %" PRId64 " left out", left_out);
    std::printf("; nothing is rendered or written\n");
}

/// The line of a dry run for one frame that would be rendered.
void PrintDryRunFrame(const FramePlan& plan, int32_t frame, const std::string* input,
                      const std::string& output, const host::Rect& rect, const std::string& note) {
    const std::string prefix = plan.sequence ? "frame " + std::to_string(frame) + ": " : "";
    const std::string read = input != nullptr ? "read " + Shown(*input) + ", " : "";
    std::printf("%s%swrite %s: output %d x %d, origin %d,%d%s\n", prefix.c_str(), read.c_str(),
                Shown(output).c_str(), rect.Width(), rect.Height(), -rect.left, -rect.top,
                note.empty() ? "" : (" (" + note + ")").c_str());
}

/// lentora render --dry-run: reads the first input to be rendered (for its size and windows,
/// which the other frames of a sequence are taken to share), asks the effect for each frame's
/// output rectangle and prints what would be read and written. Writes nothing.
Status DryRunRender(const CommandLine& line, const FramePlan& plan, FrameTasks& tasks,
                    FrameRenderer& renderer, host::RenderSettings settings) {
    std::vector<FrameTask> all;
    int64_t left_out = 0;
    for (int64_t i = 0; i < plan.Count(); ++i) {
        all.push_back(tasks.At(i));
        if (!all.back().render) ++left_out;
    }
    PrintDryRunHeader(plan.Count() - left_out, left_out);
    std::optional<ReadResult> first;
    for (const FrameTask& task : all) {
        const std::string prefix =
            plan.sequence ? "frame " + std::to_string(task.frame) + ": " : "";
        if (!task.render) {
            std::printf("%sleave out %s: %s\n", prefix.c_str(), Shown(task.output).c_str(),
                        task.reason.c_str());
            continue;
        }
        if (task.unheld) {
            return ForFrame(plan, task.frame, Status::Fail(kExitInput, task.reason));
        }
        if (!first) {
            first = Read(task.input, RequestedDepth(line.depth), line.part, task.movie_frame);
            if (!first->status.ok()) return ForFrame(plan, task.frame, first->status);
        } else if (!InputExists(task.input)) {
            return ForFrame(
                plan, task.frame,
                Status::Fail(kExitInput, "cannot read " + Shown(task.input) + ": no such file"));
        }
        const InputImage& input = first->input;
        settings.frame = task.frame;
        settings.pixel_aspect = line.pixel_aspect
                                    ? host::Ratio{line.pixel_aspect->num, line.pixel_aspect->den}
                                    : input.pixel_aspect.value_or(host::Ratio{});
        host::Rect rect;
        if (Status s = renderer.StartFrame(task.frame); !s.ok()) {
            return ForFrame(plan, task.frame, s);
        }
        if (Status s = renderer.OutputRect(input, PartSettings(input, settings), rect); !s.ok()) {
            return ForFrame(plan, task.frame, s);
        }
        PrintDryRunFrame(plan, task.frame, &task.input, task.output, rect,
                         task.held ? task.reason : "");
    }
    return Status::Ok();
}

/// Pixel memory kept for reuse while it lives (host::KeepPixelMemory), none again after.
class PixelMemoryKept {
public:
    explicit PixelMemoryKept(size_t bytes) : on_(bytes > 0) {
        if (on_) host::KeepPixelMemory(bytes);
    }
    ~PixelMemoryKept() {
        if (on_) host::KeepPixelMemory(0);
    }
    PixelMemoryKept(const PixelMemoryKept&) = delete;
    PixelMemoryKept& operator=(const PixelMemoryKept&) = delete;

private:
    bool on_;
};

/// What a sequence keeps of the pixel memory of frames done: a few 4K float frames' worth (the
/// frames in flight: one read ahead, one rendered, one written), at most an eighth of the memory.
size_t SequencePixelBudget() {
    constexpr size_t kBudget = size_t{1} << 30;
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return kBudget;
    return std::min(kBudget, static_cast<size_t>(pages) * static_cast<size_t>(page) / 8);
}

/// The effect as the renderer of lentora render.
class EffectRenderer : public FrameRenderer {
public:
    explicit EffectRenderer(host::Effect& effect) : effect_(effect) {}
    Status StartFrame(int32_t) override { return Status::Ok(); }
    Status Render(const InputImage&, const host::Image& image, const host::RenderSettings& settings,
                  host::RenderResult& result) override {
        return cli::Render(effect_, image, settings, result);
    }
    Status OutputRect(const InputImage& part, const host::RenderSettings& settings,
                      host::Rect& rect) override {
        return Guard(kExitEffect, "", [&] {
            rect = effect_.OutputRect(part.image, settings);
            return Status::Ok();
        });
    }
    void Place(OutputDescription&) const override {}

private:
    host::Effect& effect_;
};

/// Renders the files input_name into output_name as the command line says, with the effect or,
/// when one is given, with renderer.
Status RenderFiles(const CommandLine& line, const std::string& input_name,
                   const std::string& output_name, FrameRenderer* given = nullptr) {
    FramePlan plan;
    if (Status s = PlanFrames(line, &input_name, output_name, plan); !s.ok()) return s;
    if (line.missing != MissingInput::kError && !plan.input.has_frame) {
        return Status::Fail(kExitUsage,
                            "--missing applies to an INPUT with a frame pattern (a "
                            "sequence of files); " +
                                Shown(input_name) + " has none");
    }
    if (Status s = CheckOutputs(plan, &input_name, output_name); !s.ok()) return s;
    if (!line.compression.empty()) {
        if (Status s = CheckCompression(output_name, line.compression); !s.ok()) return s;
    }
    // JPEG to JPEG without --compression keeps about the input's quality rather than the
    // writer's default.
    const bool jpeg_output = line.compression.empty() && OutputFormatOf(output_name) == "jpeg";
    if (!plan.input.has_frame) {
        // A movie's frames are its subimages: --frames picks them, none beyond its end.
        int32_t frames = 0;
        bool counted = false;
        {
            const InputRead reading;
            counted = MovieFrames(input_name, frames).ok();
        }
        if (counted && frames > 0) {
            plan.movie = true;
            const FrameRange span = plan.frames.Span();
            if (span.first < 0 || span.last >= frames) {
                return Status::Fail(kExitUsage, "--frames: the movie " + Shown(input_name) +
                                                    " has " + std::to_string(frames) +
                                                    " frames, 0 to " + std::to_string(frames - 1));
            }
        }
    }
    bool no_frames = false;
    if (Status s = SelectChunk(line, plan, no_frames); !s.ok() || no_frames) return s;
    if (Status s = CheckNoClobber(line, plan, [&](int64_t) { return !line.skip_existing; });
        !s.ok()) {
        return s;
    }

    const StatsFormat stats = StatsFormatOf(line);
    FrameTasks tasks(line, plan, input_name);
    // Frames passed over (--skip-existing, --missing skip): counted for the text summary, and
    // reported one record each in JSON and for missing inputs, in the order of the frames.
    int64_t skipped = 0;
    auto left_out = [&](const FrameTask& task) -> std::string {
        if (task.reason == "the output exists") ++skipped;
        if (stats == StatsFormat::kNone) return {};
        // A farm task's log names each frame it left; otherwise the summary counts them.
        if (stats == StatsFormat::kText && task.reason == "the output exists" && !line.chunk) {
            return {};
        }
        FrameStats record;
        record.frame = task.frame;
        record.sequence = plan.sequence;
        record.input = task.input;
        record.output = task.output;
        record.rendered = false;
        record.reason = task.reason;
        return StatsText(record, stats);
    };
    // The position of the first frame from `from` on that is rendered (Count(): none), with its
    // task; the lines of the frames passed over on the way are added to lines.
    auto to_render = [&](int64_t from, FrameTask& task, std::vector<std::string>& lines) {
        for (; from < plan.Count(); ++from) {
            task = tasks.At(from);
            if (task.render) break;
            if (std::string text = left_out(task); !text.empty()) lines.push_back(text);
        }
        return from;
    };
    auto print_lines = [](const std::vector<std::string>& lines) {
        for (const std::string& text : lines) std::printf("%s\n", text.c_str());
    };
    auto print_skipped = [&] {
        if (stats == StatsFormat::kText && line.skip_existing) {
            std::printf("skipped %" PRId64 " of %" PRId64 " frames: their output exists\n", skipped,
                        plan.Count());
        }
    };

    LoadedEffect loaded;
    const bool dry_run = line.dry_run;
    FrameTask next_task;
    std::vector<std::string> passed_over;
    int64_t following = 0;
    if (!dry_run) {
        following = to_render(0, next_task, passed_over);
        print_lines(passed_over);
        passed_over.clear();
        if (following >= plan.Count()) {
            print_skipped();
            return Status::Ok();
        }
    }

    std::optional<EffectRenderer> effect_renderer;
    if (given == nullptr) {
        if (Status s = LoadEffect(line, loaded); !s.ok()) return s;
        if (Status s = CheckControls(loaded); !s.ok()) return s;
        host::Effect& effect = *loaded.effect;
        if (Status s = ApplyControls(effect, line.lens); !s.ok()) return s;
        WarnIgnoredOptions(effect, line.lens);
        effect_renderer.emplace(effect);
    }
    FrameRenderer& renderer = given != nullptr ? *given : *effect_renderer;
    if (dry_run) return DryRunRender(line, plan, tasks, renderer, BaseSettings(line));

    const std::optional<host::PixelDepth> depth = RequestedDepth(line.depth);
    host::RenderSettings settings = BaseSettings(line);
    // The frames of a sequence with the same settings and size replay the first one's samples.
    settings.replay = plan.Count() > 1 && !line.no_replay;
    settings.verify_replay = line.verify_replay;
    ProgressBar bar(plan.Count());
    settings.progress = [&bar](int64_t done, int64_t total) {
        bar.Update(total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 1.0);
    };

    const NormalNames names = Normalise(input_name, output_name);

    // One input for every frame is read once; a sequence of inputs, or the frames of a movie,
    // are read one frame ahead.
    const bool per_frame = plan.input.has_frame || plan.movie;
    // The frames of a sequence are mostly of one size: the pixel memory of a frame written is
    // kept for the next ones read and rendered, instead of being freed and faulted in afresh.
    const PixelMemoryKept kept(plan.Count() > 1 ? SequencePixelBudget() : 0);
    ReadResult shared;
    if (!per_frame) {
        shared = Read(input_name, depth, line.part, 0);
        if (!shared.status.ok()) return shared.status;
    }
    const std::string part = line.part;
    auto read_ahead = [&](const FrameTask& task) {
        return std::async(std::launch::async, Read, task.input, depth, part, task.movie_frame);
    };
    std::future<ReadResult> next;
    if (per_frame) next = read_ahead(next_task);

    std::future<WriteResult> writing;
    std::vector<std::string> after_writing;  // lines of frames passed over after it
    int32_t writing_frame = plan.Frame(0);
    auto finish_write = [&]() -> Status {
        if (!writing.valid()) return Status::Ok();
        WriteResult w = writing.get();
        if (w.status.code == kExitInterrupted) return Interruption(plan, writing_frame);
        if (!w.status.ok()) return ForFrame(plan, writing_frame, w.status);
        if (!w.stats.empty() || !after_writing.empty()) {
            bar.Clear();
            if (!w.stats.empty()) std::printf("%s\n", w.stats.c_str());
            print_lines(after_writing);
            after_writing.clear();
            std::fflush(stdout);
        }
        return Status::Ok();
    };
    // On a failure the read ahead is left to finish, and the write in flight completes first so
    // that its frame is either whole or reported.
    auto stop = [&](Status failure) {
        if (next.valid()) next.wait();
        const Status written = finish_write();
        bar.Clear();
        return written.ok() ? failure : written;
    };

    const int64_t following_first = following;
    bool large_noted = false;
    for (int64_t i = following; i < plan.Count(); i = following) {
        const FrameTask task = next_task;
        const int32_t frame = task.frame;
        if (Interrupted()) return stop(Interruption(plan, frame));
        if (task.unheld) return stop(ForFrame(plan, frame, Status::Fail(kExitInput, task.reason)));
        following = to_render(i + 1, next_task, passed_over);
        ReadResult current;
        if (per_frame) {
            current = next.get();
            if (!current.status.ok()) {
                if (current.status.code == kExitInterrupted) {
                    return stop(Interruption(plan, frame));
                }
                return stop(ForFrame(plan, frame, current.status));
            }
            if (following < plan.Count()) next = read_ahead(next_task);
        }
        const ReadResult& source = per_frame ? current : shared;
        const InputImage& input = source.input;
        if (i == following_first) {
            WarnFractionalCenter(line.lens, input.windows.display.Width(),
                                 input.windows.display.Height());
        }

        // Frames past those checked before the run, and every frame of a chunk (whose
        // positions in the whole list are not its own), are checked as the render reaches them.
        if (i >= kFramesCheckedFirst || line.chunk) {
            if (Status s = CheckFrameOutput(plan, names, frame); !s.ok()) return stop(s);
        }
        bar.StartFrame(i, task.output);
        settings.frame = frame;
        const host::Ratio aspect = line.pixel_aspect
                                       ? host::Ratio{line.pixel_aspect->num, line.pixel_aspect->den}
                                       : input.pixel_aspect.value_or(host::Ratio{});
        settings.pixel_aspect = aspect;
        const auto output_rect = [&](host::Rect& rect) {
            return renderer.OutputRect(input, PartSettings(input, settings), rect);
        };
        if (Status s = NoteLargeOutput(output_rect, input.image, line, &bar, large_noted);
            !s.ok()) {
            return stop(ForFrame(plan, frame, s));
        }
        const Clock::time_point render_start = Clock::now();
        auto job = std::make_unique<WriteJob>();
        job->parts.resize(1 + input.parts.size());
        host::RenderResult result;
        Status rendered = renderer.StartFrame(frame);
        if (rendered.ok()) {
            rendered =
                RenderPart(renderer, input, settings, line, aspect, bar, job->parts[0], result);
        }
        for (size_t p = 0; rendered.ok() && p < input.parts.size(); ++p) {
            host::RenderResult part_result;
            rendered = RenderPart(renderer, input.parts[p], settings, line, aspect, bar,
                                  job->parts[p + 1], part_result);
        }
        if (rendered.code == kExitInterrupted) return stop(Interruption(plan, frame));
        if (!rendered.ok()) return stop(ForFrame(plan, frame, rendered));
        // Said once the first frame has rendered, so that a run that fails before prints its
        // one error line alone.
        // A map's render (remap, --lensfun) is no copy whatever --fov says.
        if (i == following_first && given == nullptr) NoteUnchangedCopy(line);

        std::string compression = line.compression;
        if (jpeg_output && input.format_name == "jpeg") {
            if (const std::optional<int> quality = JpegQuality(task.input)) {
                compression = "jpeg:" + std::to_string(*quality);
            }
        }
        for (PartResult& written : job->parts) written.how.compression = compression;
        job->name = task.output;
        job->stats.filter = std::string(host::FilterName(settings.filter));
        job->checks.verify_pixels = line.verify;
        job->checks.no_replace = line.no_clobber;
        job->stats.frame = frame;
        job->stats.sequence = plan.sequence;
        job->stats.input = task.input;
        job->stats.output = task.output;
        job->stats.read_seconds = source.seconds;
        job->stats.render_seconds = Seconds(render_start);
        job->stats.origin_x = result.origin_x;
        job->stats.origin_y = result.origin_y;
        job->stats.held = task.held;
        job->stats.reason = task.held ? task.reason : "";
        current = ReadResult();  // the frame's input pixels are not needed any more

        if (Status s = finish_write(); !s.ok()) return stop(s);
        writing_frame = frame;
        after_writing = std::move(passed_over);
        passed_over.clear();
        writing = std::async(std::launch::async,
                             [job = std::move(job), stats]() { return Write(*job, stats); });
    }
    const Status written = finish_write();
    bar.Clear();
    if (written.code == kExitInterrupted) return Interruption(plan, writing_frame);
    if (written.ok()) print_skipped();
    return written;
}

/// lentora render with "-" as INPUT or OUTPUT: one image through temporary files (pipes.h).
Status RenderPipes(const CommandLine& line, FrameRenderer* renderer) {
    const bool from_pipe = line.positional[0] == "-";
    const bool to_pipe = line.positional[1] == "-";
    if (line.format.empty()) {
        return Status::Fail(kExitUsage,
                            "INPUT - and OUTPUT - need --format EXT, the format of the "
                            "image on the pipe (exr, png, tif, ...)");
    }
    const std::string& other = from_pipe ? line.positional[1] : line.positional[0];
    const Parsed<FramePattern> pattern = ParseFramePattern(other);
    if ((line.frame_list && line.frame_list->Count() > 1) || line.chunk || line.skip_existing ||
        line.missing != MissingInput::kError || (pattern.ok() && pattern.value.has_frame)) {
        return Status::Fail(kExitUsage,
                            "INPUT - and OUTPUT - are for a single image; render a sequence "
                            "from and to files with a frame pattern");
    }
    if (to_pipe && line.stats) {
        return Status::Fail(kExitUsage,
                            "--stats prints on standard output, which OUTPUT - "
                            "takes; leave one out");
    }
    PipeFile input;
    PipeFile output;
    if (from_pipe) {
        if (Status s = input.Create("input", line.format); !s.ok()) return s;
        ShowNameAs(input.Path(), "standard input");
    }
    if (to_pipe) {
        if (Status s = output.Create("output", line.format); !s.ok()) return s;
        ShowNameAs(output.Path(), "standard output");
    }
    if (to_pipe && !line.compression.empty()) {
        if (Status s = CheckCompression(output.Path(), line.compression); !s.ok()) return s;
    }
    auto shown = [&](Status s) {
        s.message = ShownAsPipe(ShownAsPipe(std::move(s.message), input.Path(), "standard input"),
                                output.Path(), "standard output");
        return s;
    };
    if (from_pipe) {
        if (Status s = input.FillFromStandardInput(); !s.ok()) return s;
    }
    CommandLine files = line;
    // The temporary output exists, empty, from the start: it is the program's own to replace.
    if (to_pipe) files.no_clobber = false;
    Status s = RenderFiles(files, from_pipe ? input.Path() : line.positional[0],
                           to_pipe ? output.Path() : line.positional[1], renderer);
    if (!s.ok()) return shown(s);
    if (to_pipe && !line.dry_run) return output.CopyToStandardOutput();
    return Status::Ok();
}

Status RunRenderOf(const CommandLine& line, FrameRenderer* renderer) {
    if (line.positional[0] == "-" || line.positional[1] == "-") {
        return RenderPipes(line, renderer);
    }
    if (!line.format.empty()) {
        return Status::Fail(kExitUsage,
                            "--format names the format of INPUT - or OUTPUT -; a "
                            "file's name gives its own");
    }
    return RenderFiles(line, line.positional[0], line.positional[1], renderer);
}

/// The lens of lensfun's database the command line names, for a frame of size (--reverse:
/// removed, else introduced).
Status OpenLensfun(const CommandLine& line, Size size, std::unique_ptr<LensfunLens>& lens) {
    if (line.lens.reverse && !line.lens.reverse->constant) {
        return Status::Fail(kExitUsage,
                            "--reverse: keys are for the effect's controls; a lens of "
                            "lensfun's database is removed or introduced throughout");
    }
    const bool correct = line.lens.reverse && line.lens.reverse->keys.front().value;
    const LensfunRequest request{line.lensfun[0], line.lensfun[1], line.focal.value_or(0.0),
                                 line.crop_factor};
    return LensfunLens::Open(request, size, correct, lens);
}

/// --crop valid on a map (float, host order) of a frame of size: the map replaced by its
/// largest valid rectangle of the frame's ratio, scaled to the frame; a line says which.
Status CropMapToValid(host::Image& map, Size size, bool quiet) {
    CentreRect rect;
    std::optional<host::Image> cropped;
    if (Status s = Guard(kExitMemory, "",
                         [&] {
                             cropped = CropValid(map, size, rect);
                             return Status::Ok();
                         });
        !s.ok()) {
        return s;
    }
    if (!cropped) {
        return Status::Fail(kExitEffect, "--crop valid: no pixel of the frame has a source");
    }
    map = std::move(*cropped);
    if (!quiet) {
        std::printf(
            "crop valid: %.4f,%.4f to %.4f,%.4f of the uncropped output's pixel "
            "centres, scale %.6f\n",
            rect.left, rect.top, rect.left + rect.width, rect.top + rect.height,
            size.width / rect.width);
    }
    return Status::Ok();
}

/// The map made for a frame's size, as MapRendererOf takes it, from an image in the host's
/// order whose pixel (0, 0) lies at origin in the output.
std::shared_ptr<const MapImage> MadeMap(host::Image image, Size size, int32_t origin_x,
                                        int32_t origin_y, std::string name) {
    auto map = std::make_shared<MapImage>();
    map->windows.display = {0, 0, size.width, size.height};
    map->windows.data = {-origin_x, -origin_y, image.Width() - origin_x, image.Height() - origin_y};
    map->image = std::move(image);
    map->name = std::move(name);
    return map;
}

Status RunStmap(const CommandLine& line) {
    const std::string& output_name = line.positional[0];
    FramePlan plan;
    if (Status s = PlanFrames(line, nullptr, output_name, plan); !s.ok()) return s;
    if (Status s = CheckOutputs(plan, nullptr, output_name); !s.ok()) return s;
    // 8 bits place a map's positions to 1/255 of the frame: several pixels on any real plate.
    if (std::string format; !HoldsSixteenBits(output_name, format)) {
        return Status::Fail(kExitOutput,
                            "cannot write " + Shown(output_name) + ": this format (" + format +
                                ") holds 8 bits per channel, too few for an ST-map; "
                                "write OpenEXR (.exr) or a 16-bit or float TIFF (.tif)");
    }
    if (!line.compression.empty()) {
        if (Status s = CheckCompression(output_name, line.compression); !s.ok()) return s;
    }
    if (Status s = CheckNoClobber(line, plan, [](int64_t) { return true; }); !s.ok()) return s;

    host::Image coordinates;
    if (Status s = Guard(kExitMemory, "",
                         [&] {
                             coordinates =
                                 host::StmapCoordinates(line.size->width, line.size->height);
                             return Status::Ok();
                         });
        !s.ok()) {
        return s;
    }
    LoadedEffect loaded;
    // The exact map of a lens of lensfun's database or of another tool's model, in place of the
    // effect's.
    std::function<host::Image()> exact;
    std::unique_ptr<LensfunLens> lens;
    std::function<Point2(Point2)> model;
    if (!line.lensfun.empty()) {
        if (Status s = OpenLensfun(line, *line.size, lens); !s.ok()) return s;
        exact = [&lens] { return lens->StMap(); };
    } else if (line.model) {
        if (line.lens.reverse && !line.lens.reverse->constant) {
            return Status::Fail(kExitUsage, "--reverse: keys are for the effect's controls");
        }
        if (Status s = LensDataMap(line, *line.size, model); !s.ok()) return s;
        const bool remove = line.lens.reverse && line.lens.reverse->keys.front().value;
        exact = [&model, remove, &line] {
            return StMapOf(*line.size, [&model, remove](Point2 p) -> std::optional<Point2> {
                if (remove) return model(p);
                return InverseOf(model, p);
            });
        };
    } else {
        if (Status s = LoadEffect(line, loaded); !s.ok()) return s;
        if (Status s = CheckControls(loaded); !s.ok()) return s;
        if (Status s = ApplyControls(*loaded.effect, line.lens); !s.ok()) return s;
        WarnIgnoredOptions(*loaded.effect, line.lens);
        WarnFractionalCenter(line.lens, line.size->width, line.size->height);
    }

    host::RenderSettings settings = BaseSettings(line);
    // Bilinear point samples interpolate the coordinates linearly, so each output pixel receives
    // exactly the position it was sampled at.
    settings.quality = host::Quality::kDraft;
    settings.filter = host::Filter::kBilinear;
    settings.pixel_aspect = line.pixel_aspect
                                ? host::Ratio{line.pixel_aspect->num, line.pixel_aspect->den}
                                : host::Ratio{};
    if (line.dry_run) {
        PrintDryRunHeader(plan.Count(), 0);
        for (int64_t i = 0; i < plan.Count(); ++i) {
            const int32_t frame = plan.Frame(i);
            settings.frame = frame;
            host::Rect rect{0, 0, line.size->width, line.size->height};
            if (Status s = Guard(kExitEffect, "",
                                 [&] {
                                     if (!exact && !line.crop_valid) {
                                         rect = loaded.effect->OutputRect(coordinates, settings);
                                     }
                                     return Status::Ok();
                                 });
                !s.ok()) {
                return ForFrame(plan, frame, s);
            }
            PrintDryRunFrame(plan, frame, nullptr, plan.output.Format(frame), rect, "");
        }
        return Status::Ok();
    }
    const StatsFormat stats = StatsFormatOf(line);
    ProgressBar bar(plan.Count());
    settings.progress = [&bar](int64_t done, int64_t total) {
        bar.Update(total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 1.0);
    };
    bool large_noted = false;
    for (int64_t i = 0; i < plan.Count(); ++i) {
        const int32_t frame = plan.Frame(i);
        if (Interrupted()) return Interruption(plan, frame);
        const std::string name = plan.output.Format(frame);
        bar.StartFrame(i, name);
        settings.frame = frame;
        const auto output_rect = [&](host::Rect& rect) {
            if (!loaded.effect) return Status::Ok();  // an exact map's size is the frame's
            return Guard(kExitEffect, "", [&] {
                rect = loaded.effect->OutputRect(coordinates, settings);
                return Status::Ok();
            });
        };
        if (Status s = NoteLargeOutput(output_rect, coordinates, line, &bar, large_noted);
            !s.ok()) {
            return ForFrame(plan, frame, s);
        }
        const Clock::time_point start = Clock::now();
        host::RenderResult result;
        if (exact) {
            if (Status s = Guard(kExitMemory, "",
                                 [&] {
                                     result.output = exact();
                                     return Status::Ok();
                                 });
                !s.ok()) {
                return ForFrame(plan, frame, s);
            }
        } else {
            Status s = Render(*loaded.effect, coordinates, settings, result);
            if (s.code == kExitInterrupted) return Interruption(plan, frame);
            if (!s.ok()) return ForFrame(plan, frame, s);
            PrintEffectMessages(result, bar);
            host::StmapFromRender(result.output);
        }
        if (line.crop_valid) {
            bar.Clear();
            if (Status s = CropMapToValid(result.output, *line.size, stats == StatsFormat::kJson);
                !s.ok()) {
                return ForFrame(plan, frame, s);
            }
            result.origin_x = 0;
            result.origin_y = 0;
        }
        WriteJob job;
        job.name = name;
        job.how.layout = ChannelLayout::kRgba;
        job.how.file_type = io::kFloat;
        job.how.display = {0, 0, line.size->width, line.size->height};
        job.how.data_origin_x = -result.origin_x;
        job.how.data_origin_y = -result.origin_y;
        job.how.pixel_aspect = settings.pixel_aspect;
        job.checks.verify_pixels = line.verify;
        job.checks.no_replace = line.no_clobber;
        job.how.compression = line.compression;
        job.stats.frame = frame;
        job.stats.sequence = plan.sequence;
        job.stats.output = name;
        job.stats.render_seconds = Seconds(start);
        job.stats.origin_x = result.origin_x;
        job.stats.origin_y = result.origin_y;
        job.image = std::move(result.output);
        const WriteResult w = Write(job, stats);
        if (w.status.code == kExitInterrupted) return Interruption(plan, frame);
        if (!w.status.ok()) return ForFrame(plan, frame, w.status);
        bar.Clear();
        if (!w.stats.empty()) std::printf("%s\n", w.stats.c_str());
        // In JSON the record names the file; standard output stays one object per line.
        if (stats != StatsFormat::kJson) std::printf("%s\n", name.c_str());
    }
    return Status::Ok();
}

/// lentora render --lensfun or --crop valid: the input through the map of the lens (lensfun's,
/// or the effect's own ST-map, cropped), made once for each frame size (and, for animated
/// controls, each frame).
Status RenderThroughMaps(const CommandLine& line) {
    LoadedEffect loaded;
    if (line.lensfun.empty()) {
        if (Status s = LoadEffect(line, loaded); !s.ok()) return s;
        if (Status s = CheckControls(loaded); !s.ok()) return s;
        if (Status s = ApplyControls(*loaded.effect, line.lens); !s.ok()) return s;
        WarnIgnoredOptions(*loaded.effect, line.lens);
    }
    const LensControls& c = line.lens;
    const bool animated = (c.fov && !c.fov->constant) || (c.reverse && !c.reverse->constant) ||
                          (c.orientation && !c.orientation->constant) ||
                          (c.center && !c.center->constant) ||
                          (c.optimal && !c.optimal->constant) || (c.resize && !c.resize->constant);
    std::shared_ptr<const MapImage> cached;
    Size cached_size;
    int32_t cached_frame = 0;
    MapMaker make = [&](int32_t frame, Size size, std::shared_ptr<const MapImage>& map) -> Status {
        if (cached && cached_size == size && (!animated || cached_frame == frame)) {
            map = cached;
            return Status::Ok();
        }
        host::RenderResult result;
        std::string name;
        if (!line.lensfun.empty()) {
            std::unique_ptr<LensfunLens> lens;
            if (Status s = OpenLensfun(line, size, lens); !s.ok()) return s;
            name = "of " + lens->Name();
            if (Status s = Guard(kExitMemory, "",
                                 [&] {
                                     result.output = lens->StMap();
                                     return Status::Ok();
                                 });
                !s.ok()) {
                return s;
            }
        } else {
            name = "of the effect";
            host::RenderSettings settings = BaseSettings(line);
            settings.quality = host::Quality::kDraft;
            settings.filter = host::Filter::kBilinear;
            settings.frame = frame;
            settings.pixel_aspect =
                line.pixel_aspect ? host::Ratio{line.pixel_aspect->num, line.pixel_aspect->den}
                                  : host::Ratio{};
            host::Image coordinates;
            if (Status s = Guard(kExitMemory, "",
                                 [&] {
                                     coordinates = host::StmapCoordinates(size.width, size.height);
                                     return Status::Ok();
                                 });
                !s.ok()) {
                return s;
            }
            if (Status s = Render(*loaded.effect, coordinates, settings, result); !s.ok()) return s;
            host::StmapFromRender(result.output);
        }
        if (line.crop_valid) {
            if (Status s = CropMapToValid(result.output, size, true); !s.ok()) return s;
            result.origin_x = 0;
            result.origin_y = 0;
        }
        cached = MadeMap(std::move(result.output), size, result.origin_x, result.origin_y, name);
        cached_size = size;
        cached_frame = frame;
        map = cached;
        return Status::Ok();
    };
    const std::unique_ptr<FrameRenderer> renderer = MapRendererOf(make);
    return RunRenderOf(line, renderer.get());
}

Status RunRender(const CommandLine& line) {
    if (!line.lensfun.empty() || line.crop_valid) return RenderThroughMaps(line);
    return RunRenderOf(line, nullptr);
}

std::string DescribeNumber(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.8g", value);
    return text;
}

std::string OptionOf(int32_t index) {
    for (const ControlSlot& slot : host::kLensControls) {
        if (slot.index == index) return OptionName(slot);
    }
    return "";
}

void PrintControl(const host::ControlInfo& c) {
    const std::string title = c.display_name.empty() ? "(no name)" : c.display_name;
    std::printf("  %d. %s\n", c.index, title.c_str());
    std::printf("       kind: %s", host::ControlKindName(c.kind));
    if (!c.name.empty() && !c.label.empty()) {
        std::printf(", name \"%s\", label \"%s\"", c.name.c_str(), c.label.c_str());
    } else if (!c.label.empty()) {
        std::printf(", label \"%s\"", c.label.c_str());
    }
    std::printf("\n");
    switch (c.kind) {
        case host::ControlKind::kSlider:
            std::printf("       range: %s to %s (slider %s to %s, precision %d), default %s\n",
                        DescribeNumber(c.valid_min).c_str(), DescribeNumber(c.valid_max).c_str(),
                        DescribeNumber(c.slider_min).c_str(), DescribeNumber(c.slider_max).c_str(),
                        c.precision, DescribeNumber(c.default_value).c_str());
            break;
        case host::ControlKind::kCheckbox:
            std::printf("       default: %s\n", c.default_value != 0.0 ? "on" : "off");
            break;
        case host::ControlKind::kPopup: {
            std::string choices;
            for (size_t i = 0; i < c.choices.size(); ++i) {
                if (i > 0) choices += ", ";
                choices += std::to_string(i + 1) + " " + c.choices[i];
            }
            const size_t pick = static_cast<size_t>(c.default_value);
            const std::string fallback =
                pick >= 1 && pick <= c.choices.size() ? c.choices[pick - 1] : "?";
            std::printf("       choices: %s; default %s\n", choices.c_str(), fallback.c_str());
            break;
        }
        case host::ControlKind::kPoint:
            std::printf("       default: %s%%, %s%% of the layer's width and height\n",
                        DescribeNumber(c.default_x_percent).c_str(),
                        DescribeNumber(c.default_y_percent).c_str());
            break;
        case host::ControlKind::kLayer:
            break;
    }
    if (!c.enabled) std::printf("       shown disabled\n");
    const std::string option = OptionOf(c.index);
    if (!option.empty()) std::printf("       option: %s\n", option.c_str());
}

/// A control as lentora info --json gives it: the same facts as the text, each under its own
/// key; keys that do not apply to the control's kind are left out.
nlohmann::ordered_json ControlJson(const host::ControlInfo& c) {
    nlohmann::ordered_json o;
    o["index"] = c.index;
    o["kind"] = host::ControlKindName(c.kind);
    o["display_name"] = c.display_name;
    o["name"] = c.name;
    o["label"] = c.label;
    switch (c.kind) {
        case host::ControlKind::kSlider:
            o["range"] = {{"min", c.valid_min},
                          {"max", c.valid_max},
                          {"slider_min", c.slider_min},
                          {"slider_max", c.slider_max},
                          {"precision", c.precision}};
            o["default"] = c.default_value;
            break;
        case host::ControlKind::kCheckbox:
            o["default"] = c.default_value != 0.0;
            break;
        case host::ControlKind::kPopup: {
            o["choices"] = c.choices;
            const size_t pick = static_cast<size_t>(c.default_value);
            o["default"] = pick >= 1 && pick <= c.choices.size()
                               ? nlohmann::ordered_json(c.choices[pick - 1])
                               : nlohmann::ordered_json();
            break;
        }
        case host::ControlKind::kPoint:
            o["default"] = {{"x_percent", c.default_x_percent}, {"y_percent", c.default_y_percent}};
            break;
        case host::ControlKind::kLayer:
            break;
    }
    o["enabled"] = c.enabled;
    const std::string option = OptionOf(c.index);
    o["option"] = option.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(option);
    return o;
}

/// lentora info --json: one object with the module, its effects, the about text and the
/// controls.
void PrintInfoJson(const LoadedEffect& loaded, const std::string& about) {
    using Json = nlohmann::ordered_json;
    Json o;
    o["module"] = loaded.module->Path();
    o["effects"] = Json::array();
    for (const host::EffectInfo& info : loaded.module->Effects()) {
        o["effects"].push_back({{"display_name", info.display_name},
                                {"registered_name", info.name},
                                {"unique_name", info.unique_name},
                                {"category", info.category},
                                {"display_category", info.display_category},
                                {"entry_point", info.entry_point},
                                {"interface", {{"major", info.major}, {"minor", info.minor}}}});
    }
    o["about"] = about;
    o["controls"] = Json::array();
    for (const host::ControlInfo& control : loaded.effect->Controls()) {
        o["controls"].push_back(ControlJson(control));
    }
    std::printf("%s\n", o.dump(2, ' ', false, Json::error_handler_t::replace).c_str());
}

Status RunInfo(const CommandLine& line) {
    LoadedEffect loaded;
    if (Status s = LoadEffect(line, loaded); !s.ok()) return s;
    std::string about;
    if (Status s = Guard(kExitEffect, "",
                         [&] {
                             about = loaded.effect->About();
                             return Status::Ok();
                         });
        !s.ok()) {
        return s;
    }
    if (line.json) {
        PrintInfoJson(loaded, about);
        return Status::Ok();
    }
    std::printf("Module: %s\n", loaded.module->Path().c_str());
    for (const host::EffectInfo& info : loaded.module->Effects()) {
        std::printf("Effect: %s\n", info.display_name.c_str());
        std::printf("  registered name: %s\n", info.name.c_str());
        std::printf("  unique name:     %s\n", info.unique_name.c_str());
        std::printf("  category:        %s (%s)\n", info.display_category.c_str(),
                    info.category.c_str());
        std::printf("  entry point:     %s\n", info.entry_point.c_str());
        std::printf("  interface:       %d.%d\n", info.major, info.minor);
    }
    std::printf("About:\n");
    size_t start = 0;
    while (start <= about.size()) {
        const size_t end = about.find('\n', start);
        const std::string text =
            about.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::printf("  %s\n", text.c_str());
        if (end == std::string::npos) break;
        start = end + 1;
    }
    std::printf("Controls (parameter 0 is the input layer):\n");
    for (const host::ControlInfo& control : loaded.effect->Controls()) PrintControl(control);
    return Status::Ok();
}

/// Renders the chart once for the demo, with the controls set for this picture only.
Status DemoRender(host::Effect& effect, const host::Image& chart, const CommandLine& line,
                  bool reverse, int32_t resize, host::RenderResult& result) {
    const std::pair<ControlIndex, double> values[] = {
        {kFov, kDemoFov}, {kReverse, reverse ? 1.0 : 0.0}, {kResize, resize}};
    for (const auto& [index, value] : values) {
        if (Status s =
                SetControl(effect, host::LensControlAt(index), host::ParamValue::Constant(value));
            !s.ok()) {
            return s;
        }
    }
    return Render(effect, chart, BaseSettings(line), result);
}

Status RunDemo(const CommandLine& line) {
    const fs::path folder(line.positional.empty() ? kDefaultDemoFolder : line.positional[0]);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        return Status::Fail(
            kExitOutput, "cannot make the folder " + Shown(folder.string()) + ": " + ec.message());
    }
    const std::string chart_name = (folder / "chart.png").string();
    const std::string introduced_name = (folder / "introduced.png").string();
    const std::string removed_name = (folder / "removed.png").string();
    const std::string removed_exr_name = (folder / "removed.exr").string();
    const std::string comparison_name = (folder / "comparison.png").string();
    for (const std::string* name : {&chart_name, &removed_exr_name}) {
        if (Status s = CheckOutputName(*name); !s.ok()) return s;
    }

    LoadedEffect loaded;
    if (Status s = LoadEffect(line, loaded); !s.ok()) return s;
    if (Status s = CheckControls(loaded); !s.ok()) return s;

    host::Image chart;
    if (Status s = Guard(kExitMemory, "",
                         [&] {
                             chart = MakeTestChart(kDemoWidth, kDemoHeight);
                             return Status::Ok();
                         });
        !s.ok()) {
        return s;
    }
    host::RenderResult introduced;
    if (Status s = DemoRender(*loaded.effect, chart, line, false, 1, introduced); !s.ok()) {
        return s;
    }
    // The round trip a user expects to see: the same distortion removed again from the distorted
    // chart gives straight lines back. Once cropped to the chart's frame (resize off), once grown
    // up to 2x so that the OpenEXR file shows the overscan in its data window.
    host::RenderResult removed;
    if (Status s = DemoRender(*loaded.effect, introduced.output, line, true, 1, removed); !s.ok()) {
        return s;
    }
    host::RenderResult grown;
    if (Status s = DemoRender(*loaded.effect, introduced.output, line, true, 2, grown); !s.ok()) {
        return s;
    }

    host::Image comparison;
    if (Status s = Guard(kExitMemory, "",
                         [&] {
                             comparison = SideBySide(
                                 {&chart, &introduced.output, &removed.output},
                                 {"Chart", "Distortion introduced", "Distortion removed again"},
                                 kDemoComparisonHeight);
                             return Status::Ok();
                         });
        !s.ok()) {
        return s;
    }

    auto png = [](host::Rect display, int32_t ox, int32_t oy) {
        OutputDescription how;
        how.layout = ChannelLayout::kRgba;
        how.file_type = io::kUint8;
        how.display = display;
        how.data_origin_x = -ox;
        how.data_origin_y = -oy;
        return how;
    };
    const host::Rect frame{0, 0, kDemoWidth, kDemoHeight};
    OutputDescription exr = png(frame, grown.origin_x, grown.origin_y);
    exr.file_type = io::kHalf;
    struct Output {
        const std::string* name;
        host::Image* image;
        OutputDescription how;
        const char* what;
    };
    const Output outputs[] = {
        {&chart_name, &chart, png(frame, 0, 0), "the test chart"},
        {&introduced_name, &introduced.output, png(frame, introduced.origin_x, introduced.origin_y),
         "distortion introduced"},
        {&removed_name, &removed.output, png(frame, removed.origin_x, removed.origin_y),
         "the same distortion removed again: the chart back"},
        {&removed_exr_name, &grown.output, exr,
         "removed again, grown up to 2x: OpenEXR, display window = the chart"},
        {&comparison_name, &comparison, png({0, 0, comparison.Width(), comparison.Height()}, 0, 0),
         "chart, introduced and removed again side by side"},
    };
    for (const Output& output : outputs) {
        const int32_t width = output.image->Width();
        const int32_t height = output.image->Height();
        if (Status s = WriteImage(*output.name, *output.image, output.how); !s.ok()) return s;
        std::printf("%-40s %5d x %-5d %s\n", output.name->c_str(), width, height, output.what);
    }
    std::printf(
        "Field of view %g degrees, horizontal, centred; the grown render's origin is %d,%d.\n",
        kDemoFov, grown.origin_x, grown.origin_y);
    return Status::Ok();
}

}  // namespace

struct LensMapper::State {
    LoadedEffect loaded;
    Size frame;
    host::Image coordinates;
    host::RenderSettings settings;
    int64_t renders = 0;
};

LensMapper::LensMapper() : state_(std::make_unique<State>()) {}
LensMapper::~LensMapper() = default;

Status LensMapper::Open(const CommandLine& line, Size frame) {
    state_->frame = frame;
    WarnFractionalCenter(line.lens, frame.width, frame.height);
    if (Status s = Guard(kExitMemory, "",
                         [&] {
                             state_->coordinates =
                                 host::StmapCoordinates(frame.width, frame.height);
                             return Status::Ok();
                         });
        !s.ok()) {
        return s;
    }
    if (Status s = LoadEffect(line, state_->loaded); !s.ok()) return s;
    if (Status s = CheckControls(state_->loaded); !s.ok()) return s;
    state_->settings = BaseSettings(line);
    state_->settings.quality = host::Quality::kDraft;
    state_->settings.filter = host::Filter::kBilinear;  // the exact mapping, as stmap
    return Status::Ok();
}

Status LensMapper::Map(const LensControls& lens, LensMap& map) {
    LensControls controls = lens;
    Animated<int32_t> off;
    off.keys.push_back({0, 1});
    controls.resize = off;
    host::Effect& effect = *state_->loaded.effect;
    if (Status s = ApplyControls(effect, controls); !s.ok()) return s;
    host::RenderResult result;
    Status s = Render(effect, state_->coordinates, state_->settings, result);
    if (!s.ok()) return s;
    ++state_->renders;
    host::StmapFromRender(result.output);
    const Size frame = state_->frame;
    map = LensMap{};
    map.frame = frame;
    const int32_t step = SampleStep(frame);
    for (int32_t y = step / 2; y < frame.height; y += step) {
        const int32_t oy = y + result.origin_y;
        if (oy < 0 || oy >= result.output.Height()) continue;
        const ZR_PixelFloat* row = result.output.Row<ZR_PixelFloat>(oy);
        for (int32_t x = step / 2; x < frame.width; x += step) {
            const int32_t ox = x + result.origin_x;
            if (ox < 0 || ox >= result.output.Width()) continue;
            // A source within a pixel of the frame's edge is sampled partly outside the
            // coordinate image (transparent there), which biases its coordinates: only fully
            // covered samples count.
            const ZR_PixelFloat& p = row[ox];
            if (!(p.alpha > kFullCoverage)) continue;
            map.output.push_back({x + 0.5, y + 0.5});
            map.source.push_back({static_cast<double>(p.red) * frame.width,
                                  (1.0 - static_cast<double>(p.green)) * frame.height});
        }
    }
    return Status::Ok();
}

int64_t LensMapper::Renders() const { return state_->renders; }

Status RunRenderWith(const CommandLine& line, FrameRenderer& renderer) {
    return RunRenderOf(line, &renderer);
}

Status RunCommand(const CommandLine& line) {
    switch (line.command) {
        case Command::kRender:
            return RunRender(line);
        case Command::kRemap:
            return RunRemap(line);
        case Command::kCalibrate:
            return RunCalibrate(line);
        case Command::kInfo:
            return RunInfo(line);
        case Command::kStmap:
            return RunStmap(line);
        case Command::kDemo:
            return RunDemo(line);
        case Command::kFit:
            return RunFit(line);
        case Command::kExplain:
            return RunExplain(line);
        case Command::kSubmit:
            return RunSubmit(line);
        case Command::kPreview:
            return RunPreview(line);
        case Command::kNone:
            break;
    }
    return Status::Fail(kExitUsage, "a command is missing (see lentora --help)");
}

Status PlanRender(const CommandLine& render, FrameRange& range, FramePattern& output) {
    FramePlan plan;
    const std::string& input_name = render.positional[0];
    const std::string& output_name = render.positional[1];
    // A job's tasks and the frames it waits for are counted over one range.
    if (render.frame_list && !render.frame_list->Contiguous()) {
        return Status::Fail(kExitUsage,
                            "--frames: lentora submit takes FIRST-LAST; steps and lists are for "
                            "lentora render and stmap");
    }
    if (Status s = PlanFrames(render, &input_name, output_name, plan); !s.ok()) return s;
    if (Status s = CheckOutputs(plan, &input_name, output_name); !s.ok()) return s;
    range = plan.range;
    output = plan.output;
    return Status::Ok();
}

}  // namespace lentora::cli
