// The pixel-world library: typed views over a layer's pixels and the depth query, with the seams
// that let unit tests count views and steer the query.
#include "hostlibs/zr_world.h"

#include <atomic>
#include <new>
#include <stdexcept>

#include "hostlibs/testing.h"

namespace {

std::atomic<int> g_live_views{0};
std::atomic<int> g_views_constructed{0};
std::atomic<bool> g_view_construction_fails{false};
std::atomic<zr_testing::DepthQuery> g_depth_query{zr_testing::DepthQuery::kLayer};
std::atomic<int> g_depth_value{0};

}  // namespace

int ZRp_WorldDepth(const ZR_LayerDef* layer, bool /*deep*/) {
    using zr_testing::DepthQuery;
    const int value = g_depth_value.load();
    switch (g_depth_query.load()) {
        case DepthQuery::kLayer:
            break;
        case DepthQuery::kAnswer:
            return value;
        case DepthQuery::kThrowInt:
            throw value;
        case DepthQuery::kThrowStd:
            throw std::runtime_error("ZRp_WorldDepth: the depth query failed");
        case DepthQuery::kThrowBadAlloc:
            throw std::bad_alloc();
        case DepthQuery::kThrowForeign:
            throw zr_testing::ForeignError{value};
    }
    if (layer == nullptr) {
        throw std::invalid_argument("ZRp_WorldDepth: no layer");
    }
    return layer->depth;
}

template <typename Pixel>
ZR_WorldX<Pixel>::ZR_WorldX(const ZR_LayerDef* layer, bool /*deep*/) : layer_(layer) {
    if (g_view_construction_fails.load()) {
        throw std::runtime_error("ZR_WorldX: the view could not be constructed");
    }
    if (layer == nullptr) {
        throw std::invalid_argument("ZR_WorldX: no layer");
    }
    ++g_live_views;
    ++g_views_constructed;
}

template <typename Pixel>
ZR_WorldX<Pixel>::~ZR_WorldX() {
    --g_live_views;
}

template <typename Pixel>
Pixel* ZR_WorldX<Pixel>::Row(int32_t row) const {
    if (layer_->pixels == nullptr || row < 0 || row >= layer_->height) {
        return nullptr;
    }
    return reinterpret_cast<Pixel*>(static_cast<char*>(layer_->pixels) +
                                    static_cast<int64_t>(row) * layer_->row_bytes);
}

template class ZR_WorldX<ZR_Pixel8>;
template class ZR_WorldX<ZR_Pixel16>;
template class ZR_WorldX<ZR_PixelFloat>;

namespace zr_testing {

int LiveViews() { return g_live_views.load(); }

int ViewsConstructed() { return g_views_constructed.load(); }

void SetViewConstructionFails(bool fails) { g_view_construction_fails.store(fails); }

void SetDepthQuery(DepthQuery mode, int value) {
    g_depth_value.store(value);
    g_depth_query.store(mode);
}

void ResetWorldSeams() {
    g_views_constructed.store(0);
    g_view_construction_fails.store(false);
    SetDepthQuery(DepthQuery::kLayer, 0);
}

void ResetSeams() {
    ResetWorldSeams();
    ResetUtilitySeams();
}

}  // namespace zr_testing
