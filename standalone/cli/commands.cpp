// The program's commands. Each loads the module through the host runtime, sets the controls from
// the command line, renders, and writes its files through image_io. The host runtime reports
// failures as exceptions; here Guard turns them into a status and an exit code (image_io turns
// its own allocation failures into statuses where it allocates).
//
// A sequence overlaps its steps: while frame N renders, frame N + 1 is read and frame N - 1 is
// written, each on a thread of its own; the render itself runs on the host's worker threads.
#include "standalone/cli/commands.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "lentora_host/effect.h"
#include "lentora_host/errors.h"
#include "lentora_host/lens_controls.h"
#include "lentora_host/module.h"
#include "lentora_host/pixels.h"
#include "standalone/cli/chart.h"
#include "standalone/cli/image_io.h"
#include "standalone/cli/interrupt.h"
#include "standalone/cli/preview_command.h"
#include "standalone/cli/progress.h"
#include "standalone/cli/submit.h"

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
        s = SetControl(effect, slot(kCenter), ToParamValue(*lens.center, point));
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
    OIIO::ImageSpec metadata;
};

/// A frame's result on its way to the file.
struct WriteJob {
    std::string name;
    std::string stats_prefix;  ///< "frame 1001: " in sequences
    std::string filter;        ///< the point samples' filter, for --stats; empty: not named
    host::Image image;         ///< the result of a single image (stmap); parts.empty() then
    OutputDescription how;
    std::vector<PartResult> parts;  ///< the results of a render, one per part of the input
    WriteChecks checks;
    double read_seconds = 0.0;
    double render_seconds = 0.0;
    int32_t origin_x = 0;
    int32_t origin_y = 0;
};

struct WriteResult {
    Status status;
    std::string stats;
};

WriteResult Write(WriteJob& job, bool stats) {
    const host::Image& first = job.parts.empty() ? job.image : job.parts[0].image;
    const int32_t width = first.Width();
    const int32_t height = first.Height();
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
    if (stats && result.status.ok()) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "%sread %.4f s, render %.4f s, write %.4f s; output %d x %d, origin %d,%d",
                      job.stats_prefix.c_str(), job.read_seconds, job.render_seconds,
                      Seconds(start), width, height, job.origin_x, job.origin_y);
        result.stats = text;
        if (!job.filter.empty()) result.stats += "; filter " + job.filter;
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
    FrameRange range;
    bool sequence = false;  ///< names are shown with their frame
    bool movie = false;     ///< the input is a movie: frame N is its frame N

    int64_t Count() const { return int64_t{range.last} - range.first + 1; }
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
    if (!plan.output.has_frame && plan.range.first != plan.range.last) {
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
        const int64_t last =
            std::min<int64_t>(plan.range.last, int64_t{plan.range.first} + kFramesCheckedFirst - 1);
        for (int64_t f = plan.range.first; f <= last; ++f) {
            if (Interrupted()) {
                return Status::Fail(kExitInterrupted, "interrupted; nothing was written");
            }
            if (Status s = CheckFrameOutput(plan, names, static_cast<int32_t>(f)); !s.ok()) {
                return s;
            }
        }
    }
    if (Status s = CheckOutputName(plan.output.Format(plan.range.first)); !s.ok()) return s;
    if (plan.range.last != plan.range.first) {
        if (Status s = CheckOutputName(plan.output.Format(plan.range.last)); !s.ok()) return s;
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
            how.file_type = OIIO::TypeDesc::UINT8;
            break;
        case Depth::k16:
            how.file_type = OIIO::TypeDesc::UINT16;
            break;
        case Depth::kFloat:
            how.file_type = OIIO::TypeDesc::FLOAT;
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
        how.bits_per_sample = input.spec.get_int_attribute("oiio:BitsPerSample", 0);
    }
    return how;
}

/// Renders one part of the input into part: its main image, then each image of its further
/// channels with the same settings, so that all of them share the main image's geometry. An
/// input whose frame (display window) is not its data window is rendered on that frame.
Status RenderPart(host::Effect& effect, const InputImage& input, host::RenderSettings settings,
                  const CommandLine& line, const host::Ratio& aspect, ProgressBar& bar,
                  PartResult& part, host::RenderResult& main) {
    const host::Rect& data = input.windows.data;
    const host::Rect& display = input.windows.display;
    if (data != display) {
        settings.frame_rect = host::Rect{display.left - data.left, display.top - data.top,
                                         display.right - data.left, display.bottom - data.top};
    }
    if (Status s = Render(effect, input.image, settings, main); !s.ok()) {
        return s;
    }
    PrintEffectMessages(main, bar);
    for (const host::Image& extra : input.extra) {
        host::RenderResult rendered;
        if (Status s = Render(effect, extra, settings, rendered); !s.ok()) return s;
        part.extra.push_back(std::move(rendered.output));
    }
    part.how = DescribeOutput(input, line, main, aspect);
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
/// is set when the part holds no frames (more parts than frames).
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
    const std::optional<FrameRange> part = ChunkOf(plan.range, spec.index, spec.count);
    char text[160];
    if (part) {
        std::snprintf(text, sizeof text, "chunk %" PRId64 "/%" PRId64 ": frames %d-%d", spec.index,
                      spec.count, part->first, part->last);
        plan.range = *part;
    } else {
        std::snprintf(text, sizeof text,
                      "chunk %" PRId64 "/%" PRId64 ": no frames (%" PRId64 " frames in %" PRId64
                      " parts)",
                      spec.index, spec.count, plan.Count(), spec.count);
        none = true;
    }
    if (line.stats) std::printf("%s\n", text);
    return Status::Ok();
}

/// True when a finished output is already in place: outputs appear only whole, by rename.
bool OutputExists(const std::string& name) {
    std::error_code ec;
    return fs::is_regular_file(name, ec);
}

Status RunRender(const CommandLine& line) {
    const std::string& input_name = line.positional[0];
    const std::string& output_name = line.positional[1];
    FramePlan plan;
    if (Status s = PlanFrames(line, &input_name, output_name, plan); !s.ok()) return s;
    if (Status s = CheckOutputs(plan, &input_name, output_name); !s.ok()) return s;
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
            if (plan.range.first < 0 || plan.range.last >= frames) {
                return Status::Fail(kExitUsage, "--frames: the movie " + Shown(input_name) +
                                                    " has " + std::to_string(frames) +
                                                    " frames, 0 to " + std::to_string(frames - 1));
            }
        }
    }
    bool no_frames = false;
    if (Status s = SelectChunk(line, plan, no_frames); !s.ok() || no_frames) return s;

    // With --skip-existing, frames whose output exists are passed over; to_render gives the
    // first frame from `from` on that still needs rendering (past the range: none).
    int64_t skipped = 0;
    auto to_render = [&](int64_t from) {
        while (line.skip_existing && from <= plan.range.last &&
               OutputExists(plan.output.Format(static_cast<int32_t>(from)))) {
            ++skipped;
            ++from;
        }
        return from;
    };
    auto print_skipped = [&] {
        if (line.stats && line.skip_existing) {
            std::printf("skipped %" PRId64 " of %" PRId64 " frames: their output exists\n", skipped,
                        plan.Count());
        }
    };
    int64_t following = to_render(plan.range.first);
    if (following > plan.range.last) {
        print_skipped();
        return Status::Ok();
    }

    LoadedEffect loaded;
    if (Status s = LoadEffect(line, loaded); !s.ok()) return s;
    if (Status s = CheckControls(loaded); !s.ok()) return s;
    host::Effect& effect = *loaded.effect;
    if (Status s = ApplyControls(effect, line.lens); !s.ok()) return s;
    WarnIgnoredOptions(effect, line.lens);

    const std::optional<host::PixelDepth> depth = RequestedDepth(line.depth);
    host::RenderSettings settings = BaseSettings(line);
    ProgressBar bar(plan.Count());
    settings.progress = [&bar](int64_t done, int64_t total) {
        bar.Update(total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 1.0);
    };

    const NormalNames names = Normalise(input_name, output_name);

    // One input for every frame is read once; a sequence of inputs, or the frames of a movie,
    // are read one frame ahead.
    const bool per_frame = plan.input.has_frame || plan.movie;
    ReadResult shared;
    if (!per_frame) {
        shared = Read(input_name, depth, line.part, 0);
        if (!shared.status.ok()) return shared.status;
    }
    const std::string part = line.part;
    auto read_ahead = [&](int32_t frame) {
        return std::async(std::launch::async, Read, plan.input.Format(frame), depth, part,
                          plan.movie ? frame : 0);
    };
    std::future<ReadResult> next;
    if (per_frame) next = read_ahead(static_cast<int32_t>(following));

    std::future<WriteResult> writing;
    int32_t writing_frame = plan.range.first;
    auto finish_write = [&]() -> Status {
        if (!writing.valid()) return Status::Ok();
        WriteResult w = writing.get();
        if (w.status.code == kExitInterrupted) return Interruption(plan, writing_frame);
        if (!w.status.ok()) return ForFrame(plan, writing_frame, w.status);
        if (!w.stats.empty()) {
            bar.Clear();
            std::printf("%s\n", w.stats.c_str());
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

    for (int64_t f = following; f <= plan.range.last; f = following) {
        const int32_t frame = static_cast<int32_t>(f);
        if (Interrupted()) return stop(Interruption(plan, frame));
        following = to_render(f + 1);
        ReadResult current;
        if (per_frame) {
            current = next.get();
            if (!current.status.ok()) {
                if (current.status.code == kExitInterrupted) {
                    return stop(Interruption(plan, frame));
                }
                return stop(ForFrame(plan, frame, current.status));
            }
            if (following <= plan.range.last) {
                next = read_ahead(static_cast<int32_t>(following));
            }
        }
        const ReadResult& source = plan.input.has_frame || plan.movie ? current : shared;
        const InputImage& input = source.input;

        if (f - plan.range.first >= kFramesCheckedFirst) {
            if (Status s = CheckFrameOutput(plan, names, frame); !s.ok()) return stop(s);
        }
        const std::string out_name = plan.output.Format(frame);
        bar.StartFrame(f - plan.range.first, out_name);
        settings.frame = frame;
        const host::Ratio aspect = line.pixel_aspect
                                       ? host::Ratio{line.pixel_aspect->num, line.pixel_aspect->den}
                                       : input.pixel_aspect.value_or(host::Ratio{});
        settings.pixel_aspect = aspect;
        const Clock::time_point render_start = Clock::now();
        auto job = std::make_unique<WriteJob>();
        job->parts.resize(1 + input.parts.size());
        host::RenderResult result;
        Status rendered =
            RenderPart(effect, input, settings, line, aspect, bar, job->parts[0], result);
        for (size_t i = 0; rendered.ok() && i < input.parts.size(); ++i) {
            host::RenderResult part_result;
            rendered = RenderPart(effect, input.parts[i], settings, line, aspect, bar,
                                  job->parts[i + 1], part_result);
        }
        if (rendered.code == kExitInterrupted) return stop(Interruption(plan, frame));
        if (!rendered.ok()) return stop(ForFrame(plan, frame, rendered));

        job->name = out_name;
        job->stats_prefix = plan.sequence ? "frame " + std::to_string(frame) + ": " : "";
        job->filter = std::string(host::FilterName(settings.filter));
        job->checks.verify_pixels = line.verify;
        job->read_seconds = source.seconds;
        job->render_seconds = Seconds(render_start);
        job->origin_x = result.origin_x;
        job->origin_y = result.origin_y;
        current = ReadResult();  // the frame's input pixels are not needed any more

        if (Status s = finish_write(); !s.ok()) return stop(s);
        writing_frame = frame;
        const bool stats = line.stats;
        writing = std::async(std::launch::async,
                             [job = std::move(job), stats]() { return Write(*job, stats); });
    }
    const Status written = finish_write();
    bar.Clear();
    if (written.code == kExitInterrupted) return Interruption(plan, plan.range.last);
    if (written.ok()) print_skipped();
    return written;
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
    if (Status s = LoadEffect(line, loaded); !s.ok()) return s;
    if (Status s = CheckControls(loaded); !s.ok()) return s;
    if (Status s = ApplyControls(*loaded.effect, line.lens); !s.ok()) return s;
    WarnIgnoredOptions(*loaded.effect, line.lens);

    host::RenderSettings settings = BaseSettings(line);
    // Bilinear point samples interpolate the coordinates linearly, so each output pixel receives
    // exactly the position it was sampled at.
    settings.quality = host::Quality::kDraft;
    settings.filter = host::Filter::kBilinear;
    settings.pixel_aspect = line.pixel_aspect
                                ? host::Ratio{line.pixel_aspect->num, line.pixel_aspect->den}
                                : host::Ratio{};
    ProgressBar bar(plan.Count());
    settings.progress = [&bar](int64_t done, int64_t total) {
        bar.Update(total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 1.0);
    };
    for (int64_t f = plan.range.first; f <= plan.range.last; ++f) {
        const int32_t frame = static_cast<int32_t>(f);
        if (Interrupted()) return Interruption(plan, frame);
        const std::string name = plan.output.Format(frame);
        bar.StartFrame(f - plan.range.first, name);
        settings.frame = frame;
        const Clock::time_point start = Clock::now();
        host::RenderResult result;
        Status s = Render(*loaded.effect, coordinates, settings, result);
        if (s.code == kExitInterrupted) return Interruption(plan, frame);
        if (!s.ok()) return ForFrame(plan, frame, s);
        PrintEffectMessages(result, bar);
        host::StmapFromRender(result.output);
        WriteJob job;
        job.name = name;
        job.stats_prefix = plan.sequence ? "frame " + std::to_string(frame) + ": " : "";
        job.how.layout = ChannelLayout::kRgba;
        job.how.file_type = OIIO::TypeDesc::FLOAT;
        job.how.display = {0, 0, line.size->width, line.size->height};
        job.how.data_origin_x = -result.origin_x;
        job.how.data_origin_y = -result.origin_y;
        job.how.pixel_aspect = settings.pixel_aspect;
        job.checks.verify_pixels = line.verify;
        job.render_seconds = Seconds(start);
        job.origin_x = result.origin_x;
        job.origin_y = result.origin_y;
        job.image = std::move(result.output);
        const WriteResult w = Write(job, line.stats);
        if (w.status.code == kExitInterrupted) return Interruption(plan, frame);
        if (!w.status.ok()) return ForFrame(plan, frame, w.status);
        bar.Clear();
        if (!w.stats.empty()) std::printf("%s\n", w.stats.c_str());
        std::printf("%s\n", name.c_str());
    }
    return Status::Ok();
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
        how.file_type = OIIO::TypeDesc::UINT8;
        how.display = display;
        how.data_origin_x = -ox;
        how.data_origin_y = -oy;
        return how;
    };
    const host::Rect frame{0, 0, kDemoWidth, kDemoHeight};
    OutputDescription exr = png(frame, grown.origin_x, grown.origin_y);
    exr.file_type = OIIO::TypeDesc::HALF;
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

Status RunCommand(const CommandLine& line) {
    switch (line.command) {
        case Command::kRender:
            return RunRender(line);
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
    if (Status s = PlanFrames(render, &input_name, output_name, plan); !s.ok()) return s;
    if (Status s = CheckOutputs(plan, &input_name, output_name); !s.ok()) return s;
    range = plan.range;
    output = plan.output;
    return Status::Ok();
}

}  // namespace lentora::cli
