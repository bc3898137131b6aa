// SPDX-License-Identifier: Apache-2.0
// An effect instance driven through its command entry: start-up, about, parameter declaration,
// control refresh, frame rendering on the classic and the region-based path, and shutdown.
//
// Conventions of this host (the effect relies on them; host/host_api.h states them too):
//  - Pixels: four channels, alpha first, colour premultiplied; 16-bit channels 0..65535.
//  - Output layers are zero-filled before the effect renders, so a pixel whose first channel the
//    effect clears is transparent black.
//  - Request width and height are the input's full-resolution size; at a proxy (downsample)
//    factor the layers handed to the effect are ProxyExtent(size, factor) and point values are
//    scaled by the factor, so they are pixels of the layer as presented.
//  - Classic path: the output layer has origin (0, 0) and the request's output origin is where
//    the input's pixel (0, 0) lies in it (command 10's answer).
//  - Region path: every rectangle is in input-layer pixels (the input occupies (0, 0, w, h) at
//    the layer's size); the output layer covers the produced rectangle and carries its top-left
//    as its origin, so kernel positions are input-layer pixels, and the request's output origin
//    is (0, 0).
//  - Sampling: pixel centres at whole numbers; outside the layer is transparent black; point
//    samples use the render's filter (bilinear by default), area samples are box averages.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_api.h"
#include "lentora_host/host_tables.h"
#include "lentora_host/image.h"
#include "lentora_host/module.h"
#include "lentora_host/params.h"
#include "lentora_host/render_options.h"

namespace lentora::host {

/// Settings of one render.
struct RenderSettings {
    double frame = 0.0;               ///< time of the frame, in frames
    uint32_t frames_per_second = 24;  ///< frame rate, for the request's time scale
    Quality quality = Quality::kHigh;
    /// The reconstruction filter of the host's point samples of the input; the effect's calls
    /// are the same under every filter.
    Filter filter = Filter::kBilinear;
    int32_t threads = 0;       ///< worker threads; 0 = one per core
    Ratio pixel_aspect{1, 1};  ///< pixel width over pixel height
    Ratio downsample_x{1, 1};  ///< proxy factor, in (0, 1]; 1/2 = half resolution
    Ratio downsample_y{1, 1};
    RenderPath path = RenderPath::kRegion;
    /// Region path only: the output rectangle to render, in input-layer pixels at the proxy
    /// size; none = everything the effect can produce (its reachable rectangle).
    std::optional<Rect> region;
    /// Called as rows are finished: rows done and rows in total of the current iteration. Called
    /// from worker threads, one call at a time, with rows_done increasing.
    std::function<void(int64_t rows_done, int64_t rows_total)> progress;
    /// When set and becoming true, the render stops between bands of rows and throws HostError
    /// with code kErrCancelled.
    const std::atomic<bool>* cancel = nullptr;
    /// The frame the input belongs to, in the input image's full-resolution pixels, when it is
    /// not the image itself (a file's display window, the image its data window): the effect is
    /// given the frame's size as the layer's (its lens, centre and growth are the frame's) and
    /// the image's pixels where they lie in it, so that pixels beyond the frame are sampled where
    /// the lens reaches them. The result's origin is then where the frame's top-left lies in the
    /// output. None: the input image is the frame.
    std::optional<Rect> frame_rect;
    /// Keeps a sampling plan of this render: what each kernel call asked of the host's sampling
    /// (which operation, at which 16.16 position and footprint, or the value it wrote without
    /// sampling). A later render of the same instance whose plan key is the same (every control's
    /// value at its frame, the request's size, proxy factor, pixel aspect, quality and origin, the
    /// filter, the path and region, the input's layout and the output's rectangle) is produced by
    /// running the recorded samples over its input without a kernel call: the same bytes. A plan
    /// that does not fit in the budget (EffectOptions::plan_budget) is not made, and the frame is
    /// rendered as without one. LENTORA_REPLAY=0 in the environment turns replay off.
    bool replay = false;
    /// With replay: a frame produced from a plan is rendered with the kernels as well and every
    /// byte compared; a difference fails the render with HostError.
    bool verify_replay = false;
};

/// What a render returns.
struct RenderResult {
    Image output;
    /// Where the input's pixel (0, 0) lies in the output (with RenderSettings::frame_rect: the
    /// frame's top-left), in output pixels (may be negative for a region that starts right of or
    /// below the input's origin).
    int32_t origin_x = 0;
    int32_t origin_y = 0;
    /// Messages the effect showed while still succeeding (for instance a missing service whose
    /// lack did not stop this render).
    std::vector<std::string> messages;
    /// True when the output was produced from the instance's sampling plan.
    bool replayed = false;
};

/// One frame's render, set up and sized but not yet run (Effect::Prepare). It holds the proxy
/// input, the request and the output rectangle the effect announced, so that sizing and rendering
/// a frame take one render job, one proxy downsample and one round of region negotiation. The
/// input image and the Effect must outlive it; nothing else may be sent to the Effect between
/// Prepare and Run.
class PreparedRender {
public:
    PreparedRender(PreparedRender&&) noexcept;
    PreparedRender& operator=(PreparedRender&&) noexcept;
    ~PreparedRender();

    /// The output rectangle, in input-layer pixels at the proxy size (empty when the effect
    /// produces nothing).
    Rect OutputRect() const;
    /// Bytes of the output's pixels at the input's depth (width x height x pixel bytes).
    uint64_t OutputBytes() const;
    /// Renders the frame (command 11 on the classic path, 24 on the region path). Runs once;
    /// throws HostError on any failure, with nothing half-rendered returned.
    RenderResult Run();

    struct Job;

private:
    friend class Effect;
    explicit PreparedRender(std::unique_ptr<Job> job);
    std::unique_ptr<Job> job_;
};

/// Options of an effect instance.
struct EffectOptions {
    /// A translation file of key=text lines that overrides the string table's default texts;
    /// empty = none. Checked at start-up: unknown keys, lines without "=", more "%ld" than the
    /// default text has, or a different number of "|" choices fail the start-up with a message
    /// naming the file and line.
    std::string translations_path;
    /// False: values outside a control's accepted range are taken as they are (for tests that
    /// play a host without range checks).
    bool check_ranges = true;
    /// Tables to use instead of StandardHostTables() (fault injection); may be changed later
    /// through Effect::Tables() as well.
    std::optional<HostTables> tables;
    /// When set, receives the host's counters once the instance has shut down (in ~Effect), so
    /// that a test can check that everything handed out came back.
    HostCounters* final_counters = nullptr;
    /// Bytes the instance's sampling plans may take together; none = half of MemoryBudget() at
    /// the time of each recording, so that the frames the plans serve still fit beside them.
    std::optional<uint64_t> plan_budget;
};

/// What an instance's sampling plans have counted (Effect::Plans).
struct PlanCounts {
    int64_t recorded = 0;  ///< plans recorded and kept
    int64_t replayed = 0;  ///< iterations produced from a plan
    int64_t refused = 0;   ///< plans not made, or not kept, for want of memory
};

/// Frees the sampling plans of every effect instance (their next frames record anew, nothing
/// else is lost); returns the bytes freed. Images that cannot get their memory call it before
/// they give up. Thread-safe.
size_t DropSamplingPlans();

/// An effect instance. The constructor sends start-up (1), parameter declaration (4) and a
/// control refresh (13); the destructor sends shutdown (3). Every failing command throws
/// HostError whose text is the effect's message when it showed one, else a text for the code.
/// Not thread-safe: one thread drives an instance (renders run in parallel inside).
class Effect {
public:
    Effect(const Module& module, const EffectInfo& info, EffectOptions options = {});
    /// The module's first effect.
    explicit Effect(const Module& module, EffectOptions options = {});
    ~Effect();
    Effect(const Effect&) = delete;
    Effect& operator=(const Effect&) = delete;

    const EffectInfo& Info() const;

    /// Command 0: the about text, with the host markup "#{cr}" turned into line breaks.
    std::string About();

    /// The declared controls, in declaration order (parameter indices 1, 2, ...).
    const std::vector<ControlInfo>& Controls() const;
    /// The control at parameter index (1-based); throws HostError for an unknown index.
    const ControlInfo& Control(int32_t index) const;
    /// Index of the control whose display name matches (case-insensitive, spaces and
    /// punctuation ignored), or -1.
    int32_t FindControl(std::string_view name) const;

    /// Sets the value of control index; throws HostError, with the control's name, the value
    /// and the accepted range, for a value outside the range (unless range checks are off) or of
    /// the wrong kind. Sends nothing to the effect: call Refresh() once after a batch of values
    /// so that the enable states follow.
    void SetValue(int32_t index, ParamValue value);
    /// The value as set (keys empty = the default).
    const ParamValue& Value(int32_t index) const;
    /// The value of control index at frame, in user units; a point's default resolves against
    /// the full-resolution layer of width x height.
    Keyframe ValueAt(int32_t index, double frame, int32_t width, int32_t height) const;

    /// Command 14: refreshes the enable state of the controls.
    void Refresh();

    /// Sets up one frame of input (full resolution) with the settings and asks the effect for
    /// its output rectangle (command 10 on the classic path, 23 on the region path). Checks every
    /// value before the first command, and refuses an output that does not fit in memory
    /// (CheckFitsInMemory) before anything is allocated; throws HostError on any failure.
    PreparedRender Prepare(const Image& input, const RenderSettings& settings);

    /// Renders one frame: Prepare(input, settings).Run().
    RenderResult Render(const Image& input, const RenderSettings& settings);

    /// The output rectangle a full render would produce, without rendering and without the
    /// memory check: what Prepare(input, settings).OutputRect() gives.
    Rect OutputRect(const Image& input, const RenderSettings& settings);

    /// The host's tables for this instance; changes apply from the next command on.
    HostTables& Tables();
    /// What the host has counted for this instance so far.
    HostCounters Counters() const;
    /// What the instance's sampling plans have counted so far (RenderSettings::replay).
    PlanCounts Plans() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace lentora::host
