// SPDX-License-Identifier: Apache-2.0
// Sampling plans: what one iteration's kernel calls asked of the host's sampling (per output
// pixel: which sampling operation, at which 16.16 position and footprint, or the value written
// without sampling), kept by the effect instance so that a later frame whose plan key is the same
// is produced by running the recorded samples over the new input, without a kernel call. The
// kernels read the input only through the sampling operations, so the result is the same bytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "host/host_api.h"

namespace lentora::host::detail {

/// Everything an iteration's kernel calls can depend on, as a list of numbers: the settings the
/// effect reads, the request's geometry and quality, the filter, the path, the layers' layout,
/// the kernel and the iterated rectangle.
using PlanKey = std::vector<int64_t>;

/// What a recorded pixel asked of the host.
enum class PlanStep : uint8_t {
    kZero,     ///< no sample; the pixel was left transparent black
    kValue,    ///< no sample; the kernel wrote the value kept in the band's values
    kPoint,    ///< a point sample at the pixel's position
    kArea,     ///< an area sample at the position, its footprint next in the band's footprints
    kNearest,  ///< a nearest-pixel sample at the position
    /// A bilinear point sample whose four pixels lie inside the input: its position stored as
    /// the byte offset of the top-left pixel and the two 16-bit fractions (x low, y high).
    kBilinear,
};

/// Frees an array from AllocatePlanArray.
struct PlanArrayDeleter {
    void operator()(void* p) const;
};

/// An uninitialised array of count T, in huge pages where the system offers them (a plan is
/// written once by all threads right after allocation, as the summed-area tables are), or null
/// when the memory cannot be had.
template <typename T>
using PlanArray = std::unique_ptr<T[], PlanArrayDeleter>;
void* AllocatePlanBytes(size_t bytes);
template <typename T>
PlanArray<T> AllocatePlanArray(size_t count) {
    return PlanArray<T>(static_cast<T*>(AllocatePlanBytes(count * sizeof(T))));
}

/// One iteration's recorded samples, in the iteration's bands of rows.
struct SamplingPlan {
    PlanKey key;
    int32_t width = 0;  ///< columns iterated
    int32_t rows = 0;   ///< rows iterated
    int32_t band_rows = 0;
    int32_t pixel_bytes = 0;
    PlanArray<PlanStep> steps;  ///< width x rows, row-major
    PlanArray<int32_t>
        positions;  ///< x and y (16.16) of each pixel's sample, or its kBilinear form
    struct Band {
        std::vector<int32_t> footprints;  ///< x and y radius of each area sample, in pixel order
        std::vector<uint8_t> values;      ///< the bytes of each kValue pixel, in pixel order
    };
    std::vector<Band> bands;

    /// Bytes the plan holds.
    size_t Bytes() const;
};

/// Bytes a plan of width x rows pixels takes before its area footprints and written values.
size_t PlanBaseBytes(int64_t width, int64_t rows);

/// The plans an effect instance keeps (the most recent first, a few, so that the parts of a
/// multi-part frame each keep theirs), the budget they must fit in, and what they counted.
/// Thread-safe: DropSamplingPlans may empty it from any thread; an iteration holds its own
/// reference to the plan it replays.
class PlanStore {
public:
    PlanStore();
    ~PlanStore();
    PlanStore(const PlanStore&) = delete;
    PlanStore& operator=(const PlanStore&) = delete;

    /// The plan of key, or null.
    std::shared_ptr<const SamplingPlan> Find(const PlanKey& key);
    /// Whether an iteration of key, which has no plan, should record one. While settings animate
    /// every key is new and a plan would never serve: once the newest plan has gone unused, a
    /// key is recorded only when it comes a second time in a row.
    bool ShouldRecord(const PlanKey& key);
    /// Keeps plan (the oldest give way beyond the count or the budget); false when it does not
    /// fit in budget bytes on its own.
    bool Add(std::shared_ptr<const SamplingPlan> plan, uint64_t budget);
    /// Frees every plan; returns the bytes freed.
    size_t Drop();

    std::atomic<int64_t> recorded{0};  ///< plans recorded and kept
    std::atomic<int64_t> replayed{0};  ///< iterations produced from a plan
    std::atomic<int64_t> refused{0};   ///< plans not made or not kept for want of memory

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<const SamplingPlan>> plans_;
    const SamplingPlan* newest_ = nullptr;  ///< the plan added last
    bool newest_used_ = false;              ///< it has served an iteration
    PlanKey passed_over_;                   ///< the last key not recorded
};

/// What a render asks of its iteration about plans (CallContext::plan): the key's part that the
/// render knows, the store, and what the iteration reports back.
struct PlanRequest {
    PlanStore* store = nullptr;
    PlanKey key;
    uint64_t budget = 0;  ///< bytes a plan may take
    bool verify = false;  ///< replayed frames are rendered with the kernels too and compared
    // Reported by the iteration.
    bool replayed = false;
    bool mismatch = false;
    int32_t mismatch_x = 0;  ///< the first differing pixel, in the output layer's frame
    int32_t mismatch_y = 0;
};

/// The state of one thread's pixel while an iteration records: the sampling operations note the
/// sample they took in it.
struct SampleNote {
    const ZR_LayerDef* layer = nullptr;  ///< the input, the only layer a plan may sample
    const void* out = nullptr;           ///< the pixel being computed
    int32_t calls = 0;
    bool spoiled = false;  ///< a sample the plan cannot replay was taken
    PlanStep step = PlanStep::kZero;
    int32_t x = 0;
    int32_t y = 0;
    int32_t x_radius = 0;
    int32_t y_radius = 0;
    alignas(16) uint8_t value[16] = {};  ///< what the sample wrote

    /// Called by a sampling operation after it wrote out.
    void Note(PlanStep kind, int32_t sx, int32_t sy, const SampleRequest* request, const void* dst,
              size_t bytes);
};

/// The note of this thread's recording pixel; null when nothing records (the sampling
/// operations test it once per sample).
extern thread_local SampleNote* t_sample_note;

/// Replays count recorded pixels of one row into out over source: steps and positions of the
/// row, footprints and values consumed from the band's as they are used. Returns the first
/// sampling error (out of memory for a summed-area table), as the sampling operations would.
ZR_Err ReplayRow(const ZR_LayerDef& source, const PlanStep* steps, const int32_t* positions,
                 int32_t count, const int32_t*& footprints, const uint8_t*& values, ZR_Pixel8* out);
ZR_Err ReplayRow(const ZR_LayerDef& source, const PlanStep* steps, const int32_t* positions,
                 int32_t count, const int32_t*& footprints, const uint8_t*& values,
                 ZR_Pixel16* out);
ZR_Err ReplayRow(const ZR_LayerDef& source, const PlanStep* steps, const int32_t* positions,
                 int32_t count, const int32_t*& footprints, const uint8_t*& values,
                 ZR_PixelFloat* out);

/// Turns the kPoint steps of one recorded row into kBilinear where the point samples of source
/// are bilinear and the sample's four pixels lie inside it: the replay then reads them in place
/// without locating them again. Valid for every frame of the plan's key, which holds the
/// source's layout and filter.
void CompactRow(const ZR_LayerDef& source, PlanStep* steps, int32_t* positions, int32_t count);

/// False when LENTORA_REPLAY=0 is set in the environment: no plan is recorded or replayed.
bool ReplayAllowed();

}  // namespace lentora::host::detail
