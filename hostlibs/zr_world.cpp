// SPDX-License-Identifier: Apache-2.0
// The pixel-world library: typed views over a layer's pixels and the depth query. Built with
// LENTORA_HOSTLIBS_TEST_SEAMS (the unit tests' variant), it also has the seams that let tests
// count views and steer the query; the module links the variant without them.
#include "hostlibs/zr_world.h"

#include <atomic>
#include <new>
#include <stdexcept>

#if LENTORA_HOSTLIBS_TEST_SEAMS
#include "hostlibs/testing.h"

namespace {

std::atomic<int> g_live_views{0};
std::atomic<int> g_views_constructed{0};
std::atomic<bool> g_view_construction_fails{false};
std::atomic<zr_testing::DepthQuery> g_depth_query{zr_testing::DepthQuery::kLayer};
std::atomic<int> g_depth_value{0};

}  // namespace

#endif

int ZRp_WorldDepth(const ZR_LayerDef* layer, bool /*deep*/) {
#if LENTORA_HOSTLIBS_TEST_SEAMS
    using zr_testing::DepthQuery;
    const int value = g_depth_value.load();
    switch (g_depth_query.load()) {
        // Leaves the switch for the null check and depth field below; the other modes answer or
        // throw without looking at the layer, so they work even with a null one.
        case DepthQuery::kLayer:
            break;
        case DepthQuery::kAnswer:
            return value;
        case DepthQuery::kThrowInt:
            throw value;
        case DepthQuery::kThrowStd:
            throw std::runtime_error("ZRp_WorldDepth: the depth query failed");
        // Q_TranslateAndReportException turns this into code 4, while the runtime_error above
        // becomes 1.
        case DepthQuery::kThrowBadAlloc:
            throw std::bad_alloc();
        case DepthQuery::kThrowForeign:
            throw zr_testing::ForeignError{value};
    }
#endif
    if (layer == nullptr) {
        throw std::invalid_argument("ZRp_WorldDepth: no layer");
    }
    return layer->depth;
}

// Both checks throw before the counters move. A constructor that throws gets no destructor call,
// so a failed view leaves the live count balanced.
template <typename Pixel>
ZR_WorldX<Pixel>::ZR_WorldX(const ZR_LayerDef* layer, bool /*deep*/) : layer_(layer) {
#if LENTORA_HOSTLIBS_TEST_SEAMS
    if (g_view_construction_fails.load()) {
        throw std::runtime_error("ZR_WorldX: the view could not be constructed");
    }
#endif
    if (layer_ == nullptr) {
        throw std::invalid_argument("ZR_WorldX: no layer");
    }
#if LENTORA_HOSTLIBS_TEST_SEAMS
    ++g_live_views;
    ++g_views_constructed;
#endif
}

template <typename Pixel>
ZR_WorldX<Pixel>::~ZR_WorldX() {
#if LENTORA_HOSTLIBS_TEST_SEAMS
    --g_live_views;
#endif
}

// The member definitions exist only in this source, and the header declares these three
// instantiations extern. Another pixel type needs a line in both places, or its users fail to
// link.
template class ZR_WorldX<ZR_Pixel8>;
template class ZR_WorldX<ZR_Pixel16>;
template class ZR_WorldX<ZR_PixelFloat>;

#if LENTORA_HOSTLIBS_TEST_SEAMS
namespace zr_testing {

int LiveViews() { return g_live_views.load(); }

int ViewsConstructed() { return g_views_constructed.load(); }

void SetViewConstructionFails(bool fails) { g_view_construction_fails.store(fails); }

void SetDepthQuery(DepthQuery mode, int value) {
    g_depth_value.store(value);
    g_depth_query.store(mode);
}

// The live count is left alone because views that still exist will decrement it later: zeroing it
// with one view alive would end at -1.
void ResetWorldSeams() {
    g_views_constructed.store(0);
    g_view_construction_fails.store(false);
    SetDepthQuery(DepthQuery::kLayer, 0);
}

// ResetUtilitySeams is defined in the utility library, so a test calling this must link both
// libraries.
void ResetSeams() {
    ResetWorldSeams();
    ResetUtilitySeams();
}

}  // namespace zr_testing
#endif
