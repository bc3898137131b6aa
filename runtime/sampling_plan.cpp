// SPDX-License-Identifier: Apache-2.0
// Sampling plans: their size, the store each effect instance keeps them in, and the registry of
// stores through which images short of memory make every plan give way.
#include "sampling_plan.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "lentora_host/effect.h"

namespace lentora::host {

namespace detail {

namespace {

/// Plans an instance keeps: one per part of a multi-part frame is enough for the usual two.
constexpr size_t kPlansKept = 2;

/// Every live store, for DropSamplingPlans.
struct StoreRegistry {
    std::mutex mutex;
    std::unordered_set<PlanStore*> stores;
};

StoreRegistry& Registry() {
    static StoreRegistry* registry = new StoreRegistry;  // outlives every static store
    return *registry;
}

}  // namespace

thread_local SampleNote* t_sample_note = nullptr;

void PlanArrayDeleter::operator()(void* p) const { std::free(p); }

void* AllocatePlanBytes(size_t bytes) {
    constexpr size_t kHuge = size_t{2} << 20;
    if (bytes < kHuge) {
        return std::malloc(std::max<size_t>(bytes, 1));
    }
    void* block = std::aligned_alloc(kHuge, (bytes + kHuge - 1) / kHuge * kHuge);
#if defined(MADV_HUGEPAGE)
    if (block != nullptr) madvise(block, bytes, MADV_HUGEPAGE);
#endif
    return block;
}

void SampleNote::Note(PlanStep kind, int32_t sx, int32_t sy, const SampleRequest* request,
                      const void* dst, size_t bytes) {
    // One sample into the pixel itself, of the input (the effect may hold its own copy of the
    // input's descriptor, as the classic path hands it over): anything else the plan cannot
    // replay.
    const ZR_LayerDef* source = request->source_layer;
    const bool input = source == layer ||
                       (source->host_data == layer->host_data && source->pixels == layer->pixels &&
                        source->width == layer->width && source->height == layer->height &&
                        source->row_bytes == layer->row_bytes && source->depth == layer->depth &&
                        source->origin_x == layer->origin_x && source->origin_y == layer->origin_y);
    if (++calls > 1 || dst != out || !input || bytes > sizeof value) {
        spoiled = true;
        return;
    }
    step = kind;
    x = sx;
    y = sy;
    x_radius = request->x_radius;
    y_radius = request->y_radius;
    // An area sample without extent along an axis is the point sample there.
    if (kind == PlanStep::kArea && (x_radius <= 0 || y_radius <= 0)) step = PlanStep::kPoint;
    std::memcpy(value, dst, bytes);
}

size_t PlanBaseBytes(int64_t width, int64_t rows) {
    return static_cast<size_t>(width) * static_cast<size_t>(rows) *
           (sizeof(PlanStep) + 2 * sizeof(int32_t));
}

size_t SamplingPlan::Bytes() const {
    size_t bytes = PlanBaseBytes(width, rows) + sizeof *this + bands.size() * sizeof(Band);
    for (const Band& band : bands) {
        bytes += band.footprints.capacity() * sizeof(int32_t) + band.values.capacity();
    }
    return bytes;
}

PlanStore::PlanStore() {
    StoreRegistry& registry = Registry();
    std::lock_guard lock(registry.mutex);
    registry.stores.insert(this);
}

PlanStore::~PlanStore() {
    StoreRegistry& registry = Registry();
    std::lock_guard lock(registry.mutex);
    registry.stores.erase(this);
}

std::shared_ptr<const SamplingPlan> PlanStore::Find(const PlanKey& key) {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < plans_.size(); ++i) {
        if (plans_[i]->key == key) {
            std::rotate(plans_.begin(), plans_.begin() + static_cast<ptrdiff_t>(i),
                        plans_.begin() + static_cast<ptrdiff_t>(i) + 1);
            if (plans_.front().get() == newest_) newest_used_ = true;
            return plans_.front();
        }
    }
    return nullptr;
}

bool PlanStore::ShouldRecord(const PlanKey& key) {
    std::lock_guard lock(mutex_);
    if (newest_ == nullptr || newest_used_ || key == passed_over_) {
        passed_over_.clear();
        return true;
    }
    passed_over_ = key;
    return false;
}

bool PlanStore::Add(std::shared_ptr<const SamplingPlan> plan, uint64_t budget) {
    const size_t bytes = plan->Bytes();
    if (bytes > budget) {
        return false;
    }
    std::lock_guard lock(mutex_);
    newest_ = plan.get();
    newest_used_ = false;
    plans_.insert(plans_.begin(), std::move(plan));
    // The oldest give way beyond the count, and while the plans together exceed the budget.
    size_t total = 0;
    for (size_t i = 0; i < plans_.size(); ++i) {
        total += plans_[i]->Bytes();
        if (i >= kPlansKept || total > budget) {
            plans_.resize(i);
            break;
        }
    }
    return true;
}

size_t PlanStore::Drop() {
    std::vector<std::shared_ptr<const SamplingPlan>> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(plans_);
        newest_ = nullptr;
    }
    size_t bytes = 0;
    for (const auto& plan : dropped) bytes += plan->Bytes();
    return bytes;
}

bool ReplayAllowed() {
    const char* value = std::getenv("LENTORA_REPLAY");
    return value == nullptr || std::strcmp(value, "0") != 0;
}

}  // namespace detail

size_t DropSamplingPlans() {
    detail::StoreRegistry& registry = detail::Registry();
    std::lock_guard lock(registry.mutex);
    size_t bytes = 0;
    for (detail::PlanStore* store : registry.stores) bytes += store->Drop();
    return bytes;
}

}  // namespace lentora::host
