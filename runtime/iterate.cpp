// Iterations: run a kernel for every pixel of an output layer, in parallel over bands of rows on
// the instance's oneTBB arena. Every pixel is computed on its own, so any thread count gives the
// same bytes; the first error in row order stops the work and is returned, whichever thread met
// it first in time.
#include <algorithm>
#include <limits>

#include "host_internal.h"
#include "parallel.h"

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

    const std::atomic<bool>* cancel = call != nullptr ? call->cancel : nullptr;
    const std::function<void(int64_t, int64_t)>* progress =
        call != nullptr && call->progress != nullptr && *call->progress ? call->progress : nullptr;
    std::mutex progress_mutex;
    int64_t rows_done = 0;
    std::atomic<bool> cancelled{false};
    FirstError first;
    const Pixel transparent{};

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
        for (int32_t row = r_begin; row < r_end; ++row) {
            Pixel* out = PixelAt<Pixel>(*output, col0, row);
            const int32_t y = row + output->origin_y;
            const int32_t x_begin = col0 + output->origin_x;
            const int32_t x_end = col1 + output->origin_x;
            // The position of the first error of this row, or the end of the row.
            int32_t failed_at = x_end;
            ZR_Err err = 0;
            if (source == nullptr) {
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
        if (progress != nullptr) {
            std::lock_guard lock(progress_mutex);
            rows_done += r_end - r_begin;
            (*progress)(rows_done, rows);
        }
    };

    ParallelFor(bands, call != nullptr ? call->arena : nullptr,
                [&](int64_t band) { run_band(static_cast<int32_t>(band)); });
    if (const ZR_Err err = first.Error(); err != 0) {
        return err;
    }
    return cancelled.load() ? kErrCancelled : 0;
}

}  // namespace

void FillIterationOps(ZR_UtilityTable& utils, ZR_IterateFloatSuite1& suite) {
    utils.Iterate8 = &Iterate<ZR_Pixel8, ZR_Kernel8>;
    utils.Iterate16 = &Iterate<ZR_Pixel16, ZR_Kernel16>;
    suite.IterateFloat = &Iterate<ZR_PixelFloat, ZR_KernelFloat>;
}

}  // namespace lentora::host::detail
