// SPDX-License-Identifier: Apache-2.0
// Iterations: run a kernel for every pixel of an output layer, in parallel over bands of rows on
// the instance's oneTBB arena. Every pixel is computed on its own, so any thread count gives the
// same bytes; the first error in row order stops the work and is returned, whichever thread met
// it first in time.
//
// When the render asks for it (CallContext::plan), the iteration records what each kernel call
// asked of the sampling operations into a sampling plan, or, when the instance holds a plan of
// the same key, produces the pixels from it over the new input without calling the kernel.
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "host_internal.h"
#include "parallel.h"
#include "sampling_plan.h"

namespace lentora::host::detail {

namespace {

/// Fewest pixels one task runs: enough that scheduling costs little next to the kernels.
constexpr int64_t kMinPixelsPerBand = 8192;

/// The first error in row order among those the bands report.
class FirstError {
public:
    /// Records err at pixel position (row-major index).
    void Report(int64_t position, ZR_Err err) {
        std::lock_guard lock(mutex_);
        if (position < position_.load(std::memory_order_relaxed)) {
            position_.store(position, std::memory_order_relaxed);
            err_ = err;
        }
    }
    /// True when an error was recorded before position: work from there on is not needed.
    bool Before(int64_t position) const {
        return position_.load(std::memory_order_relaxed) < position;
    }
    ZR_Err Error() const {
        std::lock_guard lock(mutex_);
        return err_;
    }

private:
    mutable std::mutex mutex_;
    std::atomic<int64_t> position_{std::numeric_limits<int64_t>::max()};
    ZR_Err err_ = 0;
};

/// Appends count items to items; false when memory runs out (the plan is then given up).
template <typename T>
bool Append(std::vector<T>& items, const T* data, size_t count) {
    try {
        items.insert(items.end(), data, data + count);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

/// Makes note this thread's recording note for the scope's lifetime, also when a kernel throws.
class NoteScope {
public:
    explicit NoteScope(SampleNote* note) { t_sample_note = note; }
    ~NoteScope() { t_sample_note = nullptr; }
    NoteScope(const NoteScope&) = delete;
    NoteScope& operator=(const NoteScope&) = delete;
};

/// Replays the plan into a scratch image and compares it with the kernels' output, byte for
/// byte; a difference is reported in request (its first pixel in row order) and fails the
/// iteration with kErrBadArgument, which the render turns into its own message.
template <typename ReplayBand>
ZR_Err VerifyReplay(PlanRequest& request, const ZR_LayerDef& output, int32_t col0, int32_t row0,
                    int32_t width, int32_t rows, int32_t bands, tbb::task_arena* arena,
                    ReplayBand& replay_band) {
    Image scratch(width, rows, static_cast<PixelDepth>(output.depth));
    ZR_LayerDef target = scratch.Layer();
    FirstError first;
    ParallelFor(bands, arena, [&](int64_t band) {
        if (const ZR_Err err = replay_band(static_cast<int32_t>(band), target, 0, 0); err != 0) {
            first.Report(band, err);
        }
    });
    if (const ZR_Err err = first.Error(); err != 0) {
        return err;
    }
    const size_t pixel_bytes = static_cast<size_t>(PixelBytes(scratch.Depth()));
    for (int32_t r = 0; r < rows; ++r) {
        const auto* made = static_cast<const uint8_t*>(scratch.RowData(r));
        const auto* rendered =
            reinterpret_cast<const uint8_t*>(PixelAt<const ZR_Pixel8>(output, 0, row0 + r)) +
            static_cast<size_t>(col0) * pixel_bytes;
        if (std::memcmp(made, rendered, static_cast<size_t>(width) * pixel_bytes) == 0) continue;
        int32_t c = 0;
        while (std::memcmp(made + c * pixel_bytes, rendered + c * pixel_bytes, pixel_bytes) == 0) {
            ++c;
        }
        request.mismatch = true;
        request.mismatch_x = col0 + c + output.origin_x;
        request.mismatch_y = row0 + r + output.origin_y;
        return kErrBadArgument;
    }
    return 0;
}

/// The render's plan key completed with what the iteration adds: the depth, the kernel, the
/// output layer's layout and the iterated rectangle.
template <typename Kernel>
PlanKey IterationKey(const PlanKey& render_key, int32_t depth, Kernel kernel,
                     const ZR_LayerDef& output, int32_t col0, int32_t row0, int32_t col1,
                     int32_t row1) {
    PlanKey key = render_key;
    key.insert(key.end(), {depth, static_cast<int64_t>(reinterpret_cast<uintptr_t>(kernel)),
                           output.width, output.height, output.origin_x, output.origin_y,
                           output.row_bytes, col0, row0, col1, row1});
    return key;
}

/// A plan of width x rows with its per-pixel arrays, or null when it does not fit in budget
/// bytes or cannot be had.
std::shared_ptr<SamplingPlan> NewPlan(int32_t width, int32_t rows, int32_t band_rows, int32_t bands,
                                      int32_t pixel_bytes, uint64_t budget) {
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(rows);
    if (PlanBaseBytes(width, rows) > budget) {
        return nullptr;
    }
    auto plan = std::make_shared<SamplingPlan>();
    plan->width = width;
    plan->rows = rows;
    plan->band_rows = band_rows;
    plan->pixel_bytes = pixel_bytes;
    plan->steps = AllocatePlanArray<PlanStep>(pixels);
    plan->positions = AllocatePlanArray<int32_t>(2 * pixels);
    if (plan->steps == nullptr || plan->positions == nullptr) {
        return nullptr;
    }
    plan->bands.resize(static_cast<size_t>(bands));
    return plan;
}

template <typename Pixel, typename Kernel>
ZR_Err Iterate(const HostRequest* request, int32_t, int32_t, const ZR_LayerDef* source,
               const ZR_Rect* area, void* refcon, Kernel kernel, ZR_LayerDef* output) {
    constexpr int32_t kDepth = DepthOf<Pixel>();
    if (request == nullptr || kernel == nullptr || !ValidLayer(output, kDepth) ||
        (source != nullptr && !ValidLayer(source, kDepth))) {
        return kErrBadArgument;
    }
    CallContext* call = ContextOf(request->effect_ref);

    // Columns and rows of the output to run, from the area (output frame) when given.
    int32_t col0 = 0;
    int32_t col1 = output->width;
    int32_t row0 = 0;
    int32_t row1 = output->height;
    if (area != nullptr) {
        col0 = std::max(col0, area->left - output->origin_x);
        col1 = std::min(col1, area->right - output->origin_x);
        row0 = std::max(row0, area->top - output->origin_y);
        row1 = std::min(row1, area->bottom - output->origin_y);
    }
    if (col1 <= col0 || row1 <= row0) {
        return 0;
    }
    const int32_t width = col1 - col0;
    const int32_t rows = row1 - row0;
    const int32_t band_rows =
        static_cast<int32_t>(std::clamp<int64_t>((kMinPixelsPerBand + width - 1) / width, 1, rows));
    const int32_t bands = (rows + band_rows - 1) / band_rows;

    // Plans: replay the instance's plan of this key, or record one while the kernels run. A
    // kernel that also reads the iteration's source pixel cannot be replayed.
    PlanRequest* const plan_request = call != nullptr && source == nullptr &&
                                              call->input_layer != nullptr &&
                                              ValidLayer(call->input_layer, kDepth)
                                          ? call->plan
                                          : nullptr;
    PlanKey key;
    std::shared_ptr<const SamplingPlan> replay;
    std::shared_ptr<SamplingPlan> recording;
    std::atomic<bool> record_spoiled{false};
    if (plan_request != nullptr) {
        key = IterationKey(plan_request->key, kDepth, kernel, *output, col0, row0, col1, row1);
        replay = plan_request->store->Find(key);
        if (replay == nullptr && plan_request->store->ShouldRecord(key)) {
            recording = NewPlan(width, rows, band_rows, bands, sizeof(Pixel), plan_request->budget);
            if (recording == nullptr) ++plan_request->store->refused;
        }
    }

    const std::atomic<bool>* cancel = call != nullptr ? call->cancel : nullptr;
    const std::function<void(int64_t, int64_t)>* progress =
        call != nullptr && call->progress != nullptr && *call->progress ? call->progress : nullptr;
    std::mutex progress_mutex;
    int64_t rows_done = 0;
    std::atomic<bool> cancelled{false};
    FirstError first;
    const Pixel transparent{};
    auto y_of = [output](int32_t row) { return row + output->origin_y; };
    auto report_progress = [&](int32_t band_rows_done) {
        if (progress != nullptr) {
            std::lock_guard lock(progress_mutex);
            rows_done += band_rows_done;
            (*progress)(rows_done, rows);
        }
    };

    // One row of kernel calls, each pixel's sample noted into the plan being recorded.
    auto record_row = [&](int32_t band, int32_t row, Pixel* out, int32_t x_begin, int32_t x_end,
                          int32_t& failed_at) -> ZR_Err {
        SamplingPlan& plan = *recording;
        SamplingPlan::Band& kept = plan.bands[static_cast<size_t>(band)];
        const size_t row_start = static_cast<size_t>(row - row0) * static_cast<size_t>(width);
        PlanStep* const row_steps = plan.steps.get() + row_start;
        int32_t* const row_positions = plan.positions.get() + 2 * row_start;
        PlanStep* steps = row_steps;
        int32_t* positions = row_positions;
        SampleNote note;
        note.layer = call->input_layer;
        ZR_Err err = 0;
        {
            const NoteScope noting(&note);
            for (int32_t x = x_begin; x < x_end; ++x, ++out, ++steps, positions += 2) {
                note.out = out;
                note.calls = 0;
                err = kernel(refcon, x, y_of(row), nullptr, out);
                if (err != 0) [[unlikely]] {
                    failed_at = x;
                    break;
                }
                if (note.calls == 0) {
                    // Written without a sample: transparent black, or a value of its own.
                    static constexpr Pixel kZero{};
                    positions[0] = positions[1] = 0;
                    if (std::memcmp(out, &kZero, sizeof(Pixel)) == 0) {
                        *steps = PlanStep::kZero;
                    } else {
                        *steps = PlanStep::kValue;
                        if (!Append(kept.values, reinterpret_cast<const uint8_t*>(out),
                                    sizeof(Pixel))) {
                            note.spoiled = true;
                        }
                    }
                } else {
                    // The pixel must hold what the sample wrote: a kernel that changes it after
                    // sampling cannot be replayed.
                    if (std::memcmp(out, note.value, sizeof(Pixel)) != 0) note.spoiled = true;
                    *steps = note.step;
                    positions[0] = note.x;
                    positions[1] = note.y;
                    const int32_t footprint[2] = {note.x_radius, note.y_radius};
                    if (note.step == PlanStep::kArea && !Append(kept.footprints, footprint, 2)) {
                        note.spoiled = true;
                    }
                }
            }
        }
        if (note.spoiled) record_spoiled.store(true, std::memory_order_relaxed);
        if (err == 0) CompactRow(*call->input_layer, row_steps, row_positions, x_end - x_begin);
        return err;
    };

    // The pixels of one band from the plan, into target, whose pixel (0, 0) is the iteration's
    // first column and row; the band's footprints and values are used in pixel order.
    auto replay_band = [&](int32_t band, ZR_LayerDef& target, int32_t target_col,
                           int32_t target_row) -> ZR_Err {
        const SamplingPlan& plan = *replay;
        const SamplingPlan::Band& kept = plan.bands[static_cast<size_t>(band)];
        const int32_t* footprints = kept.footprints.data();
        const uint8_t* values = kept.values.data();
        const int32_t r_begin = row0 + band * band_rows;
        const int32_t r_end = std::min(row1, r_begin + band_rows);
        for (int32_t row = r_begin; row < r_end; ++row) {
            const size_t row_start = static_cast<size_t>(row - row0) * static_cast<size_t>(width);
            Pixel* out = PixelAt<Pixel>(target, target_col, target_row + row - row0);
            if (const ZR_Err err =
                    ReplayRow(*call->input_layer, plan.steps.get() + row_start,
                              plan.positions.get() + 2 * row_start, width, footprints, values, out);
                err != 0) {
                return err;
            }
        }
        return 0;
    };

    auto run_band = [&](int32_t band) {
        const int32_t r_begin = row0 + band * band_rows;
        const int32_t r_end = std::min(row1, r_begin + band_rows);
        if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
            cancelled.store(true, std::memory_order_relaxed);
            return;
        }
        if (first.Before(int64_t{r_begin} * width)) {
            return;
        }
        CurrentCallScope scope(call);
        if (replay != nullptr && !plan_request->verify) {
            if (const ZR_Err err = replay_band(band, *output, col0, row0); err != 0) {
                first.Report(int64_t{r_begin - row0} * width, err);
                return;
            }
            report_progress(r_end - r_begin);
            return;
        }
        for (int32_t row = r_begin; row < r_end; ++row) {
            Pixel* out = PixelAt<Pixel>(*output, col0, row);
            const int32_t y = y_of(row);
            const int32_t x_begin = col0 + output->origin_x;
            const int32_t x_end = col1 + output->origin_x;
            // The position of the first error of this row, or the end of the row.
            int32_t failed_at = x_end;
            ZR_Err err = 0;
            if (recording != nullptr) {
                err = record_row(band, row, out, x_begin, x_end, failed_at);
            } else if (source == nullptr) {
                // Nothing per pixel but the kernel call and the pointer step.
                for (int32_t x = x_begin; x < x_end; ++x, ++out) {
                    err = kernel(refcon, x, y, nullptr, out);
                    if (err != 0) [[unlikely]] {
                        failed_at = x;
                        break;
                    }
                }
            } else {
                // The source pixel at the same position, transparent black where the source
                // has none: its row (or none), and the columns it covers.
                const int32_t sy = y - source->origin_y;
                const Pixel* src_row =
                    sy >= 0 && sy < source->height ? PixelAt<const Pixel>(*source, 0, sy) : nullptr;
                const int32_t shift = output->origin_x - source->origin_x;
                for (int32_t x = x_begin, col = col0; x < x_end; ++x, ++col, ++out) {
                    const int32_t sx = col + shift;
                    const Pixel* src = src_row != nullptr && sx >= 0 && sx < source->width
                                           ? src_row + sx
                                           : &transparent;
                    err = kernel(refcon, x, y, src, out);
                    if (err != 0) [[unlikely]] {
                        failed_at = x;
                        break;
                    }
                }
            }
            if (err != 0) {
                first.Report(int64_t{row - row0} * width + (failed_at - x_begin), err);
                return;
            }
        }
        report_progress(r_end - r_begin);
    };

    tbb::task_arena* const arena = call != nullptr ? call->arena : nullptr;
    ParallelFor(bands, arena, [&](int64_t band) { run_band(static_cast<int32_t>(band)); });
    if (const ZR_Err err = first.Error(); err != 0) {
        return err;
    }
    if (cancelled.load()) {
        return kErrCancelled;
    }
    if (replay != nullptr) {
        plan_request->replayed = true;
        ++plan_request->store->replayed;
        if (plan_request->verify) {
            return VerifyReplay(*plan_request, *output, col0, row0, width, rows, bands, arena,
                                replay_band);
        }
    } else if (recording != nullptr && !record_spoiled.load()) {
        recording->key = std::move(key);
        if (plan_request->store->Add(std::move(recording), plan_request->budget)) {
            ++plan_request->store->recorded;
        } else {
            ++plan_request->store->refused;
        }
    }
    return 0;
}

}  // namespace

void FillIterationOps(ZR_UtilityTable& utils, ZR_IterateFloatSuite1& suite) {
    utils.Iterate8 = &Iterate<ZR_Pixel8, ZR_Kernel8>;
    utils.Iterate16 = &Iterate<ZR_Pixel16, ZR_Kernel16>;
    suite.IterateFloat = &Iterate<ZR_PixelFloat, ZR_KernelFloat>;
}

}  // namespace lentora::host::detail
