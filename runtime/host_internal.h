// SPDX-License-Identifier: Apache-2.0
// Internal state of the host runtime shared by its sources: the per-instance core (counters,
// outstanding handles and records, tables), the per-command call context that the effect
// reference points at, and the host operations that fill the standard tables.
#pragma once

#include <oneapi/tbb/task_arena.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host/host_api.h"
#include "lentora_host/effect.h"
#include "lentora_host/errors.h"
#include "lentora_host/host_tables.h"
#include "lentora_host/image.h"
#include "lentora_host/pixels.h"

namespace lentora::host::detail {

/// What one effect instance's host keeps across commands: the tables it hands out and the count
/// of everything handed out. Operations reach it through the call context or the thread's current
/// call; its own mutex guards the books, since kernels may call into the host from any thread.
struct HostCore {
    HostTables tables;
    std::string translations_path;
    std::string load_error;  ///< why the last LoadStringTable failed, for the start-up error

    mutable std::mutex mutex;
    HostCounters counters;
    std::unordered_set<ZR_Handle> handles;
    std::unordered_map<const ParamRecord*, int64_t> records;
    std::unordered_map<std::string, int64_t> services;  ///< "name/version" -> outstanding
};

struct PlanRequest;

/// The host's side of one command: the effect reference of the request points at it.
struct CallContext {
    static constexpr uint64_t kMagic = 0x4C454E544F524143;  ///< tells our contexts from others
    uint64_t magic = kMagic;
    HostCore* core = nullptr;
    Effect::State* state = nullptr;

    // Time and layer geometry for ReadParam.
    double frame = 0.0;
    int32_t full_width = 0;
    int32_t full_height = 0;
    Ratio downsample_x{1, 1};
    Ratio downsample_y{1, 1};
    ZR_LayerDef* input_layer = nullptr;

    // Region path.
    bool input_requested = false;
    ZR_LayerDef* output_layer = nullptr;

    // Iteration.
    int32_t threads = 0;
    tbb::task_arena* arena = nullptr;
    const std::function<void(int64_t, int64_t)>* progress = nullptr;
    const std::atomic<bool>* cancel = nullptr;
    PlanRequest* plan = nullptr;  ///< set when the render records or replays a sampling plan
};

/// The call context behind an effect reference, or null when it is not one of ours.
inline CallContext* ContextOf(void* effect_ref) {
    auto* call = static_cast<CallContext*>(effect_ref);
    return call != nullptr && call->magic == CallContext::kMagic ? call : nullptr;
}

/// The call in progress on this thread (null outside host calls): the context of operations that
/// carry no effect reference.
CallContext* CurrentCall();

/// Makes call the thread's current call for the scope's lifetime.
class CurrentCallScope {
public:
    explicit CurrentCallScope(CallContext* call);
    ~CurrentCallScope();
    CurrentCallScope(const CurrentCallScope&) = delete;
    CurrentCallScope& operator=(const CurrentCallScope&) = delete;

private:
    CallContext* previous_;
};

// Fillers of the standard tables, one per source file.
void FillTextOps(ZR_UtilityTable& utils);
void FillHandleAndMathOps(ZR_UtilityTable& utils);
void FillLayerOps(ZR_UtilityTable& utils);
void FillSamplingOps(ZR_UtilityTable& utils, ZR_SamplingFloatSuite1& suite);
/// The point samples of layer at count positions (16.16 pairs, x then y, in the layer's
/// coordinates) under the filter of its sampling source, into out: what the host's point sample
/// gives for each, in one call for a row of an ST-map's application.
template <typename Pixel>
void PointSamples(const ZR_LayerDef& layer, const int32_t* positions, int32_t count, Pixel* out);
void FillIterationOps(ZR_UtilityTable& utils, ZR_IterateFloatSuite1& suite);
void FillStringOps(ZR_StringOps& strings);
void FillServiceOps(ZR_ServiceTable& services);
void FillEffectOps(HostTables& tables);  ///< parameters, UpdateControl, region callbacks

/// Frees the string tables that core loaded and the effect never released; returns how many.
int64_t DropStringTablesOf(const HostCore* core);

/// Number of "%ld" conversions in a text (for checking translations).
int32_t CountLongConversions(const char* text);

/// Copies text into dst of capacity bytes, NUL-terminated, cut at a character boundary.
void CopyTruncated(char* dst, uint32_t capacity, const char* text, size_t length);

// Pixel addressing and depth codes come from the pixel toolkit.
using host::DepthOf;
using host::PixelAt;

/// True when the layer is a usable layer of depth: pixels present for a positive size, row bytes
/// large enough. Inline: every sample checks its layer.
inline bool ValidLayer(const ZR_LayerDef* layer, int32_t depth) {
    if (layer == nullptr || layer->depth != depth || layer->width < 0 || layer->height < 0) {
        return false;
    }
    if (layer->width == 0 || layer->height == 0) {
        return true;
    }
    const int64_t pixel_bytes = PixelBytes(static_cast<PixelDepth>(depth));
    return layer->pixels != nullptr && layer->row_bytes >= pixel_bytes * layer->width;
}

}  // namespace lentora::host::detail
