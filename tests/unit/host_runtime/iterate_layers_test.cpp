// SPDX-License-Identifier: Apache-2.0
// Iteration and layer operations: every pixel visited at its frame position, the first error in
// row order whatever the thread count, the source pixel handed along; CopyLayer and ClearLayer
// by layer coordinates across depths.
#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>

#include <atomic>
#include <cstring>

#include "lentora_host/host_tables.h"
#include "lentora_host/image.h"

namespace lentora::host {
namespace {

// Exercises the host's function tables on in-memory images. Each test creates an Image, takes a
// layer from it with Layer, optionally placed at a frame position, and hands that layer to
// IterateFloat, CopyLayer or ClearLayer. The layer refers to the image's own pixels, so results
// are read back through Row, indexed from the image's corner rather than by frame position. For
// iteration, a Marker travels through the opaque pointer to MarkPosition, which records positions
// and injects errors. The tables are built once, on first use, and shared by the tests.
const HostTables& Tables() {
    static const HostTables tables = StandardHostTables();
    return tables;
}

/// Writes each pixel's position into it (red = x, green = y), and fails at chosen positions.
struct Marker {
    // Compared with the frame position passed to the callback, not with row and column. An x of
    // -1000 lies outside the layers used here, so it turns a failure off.
    int32_t fail_x1, fail_y1, err1;
    int32_t fail_x2, fail_y2, err2;
    // Atomic because callbacks may run on several threads at once.
    std::atomic<int64_t> calls{0};
};

// Blue carries the source's alpha, or -1 when there is no source pointer, so a test can tell a
// missing source from a transparent pixel. A failing call is counted but leaves its pixel
// unwritten.
ZR_Err MarkPosition(void* refcon, int32_t x, int32_t y, const ZR_PixelFloat* source,
                    ZR_PixelFloat* out) {
    auto* marker = static_cast<Marker*>(refcon);
    ++marker->calls;
    if (x == marker->fail_x1 && y == marker->fail_y1) return marker->err1;
    if (x == marker->fail_x2 && y == marker->fail_y2) return marker->err2;
    *out = {1.0f, static_cast<float>(x), static_cast<float>(y),
            source != nullptr ? source->alpha : -1.0f};
    return 0;
}

TEST(IterateTest, VisitsEveryPixelAtItsFramePosition) {
    Image output(37, 500, PixelDepth::kFloat);
    // Column 0 is frame x -10 and row 0 is frame y 20, so the layer spans x -10 to 26 and y 20 to
    // 519.
    ZR_LayerDef layer = output.Layer(-10, 20);
    Image source(20, 600, PixelDepth::kFloat);
    for (int32_t y = 0; y < 600; ++y) {
        for (int32_t x = 0; x < 20; ++x) source.Row<ZR_PixelFloat>(y)[x] = {0.5f, 0, 0, 0};
    }
    ZR_LayerDef source_layer = source.Layer(0, 0);
    HostRequest request{};
    Marker marker{-1000, 0, 0, -1000, 0, 0};
    ASSERT_EQ(Tables().iterate_float.IterateFloat(&request, 0, 500, &source_layer, nullptr, &marker,
                                                  &MarkPosition, &layer),
              0);
    EXPECT_EQ(marker.calls, 37 * 500);
    for (int32_t row = 0; row < 500; ++row) {
        for (int32_t col = 0; col < 37; ++col) {
            const ZR_PixelFloat& p = output.Row<ZR_PixelFloat>(row)[col];
            ASSERT_EQ(p.red, col - 10);
            ASSERT_EQ(p.green, row + 20);
            // The source pixel at the same position, transparent where the source has none.
            const bool inside = col - 10 >= 0 && col - 10 < 20 && row + 20 < 600;
            // Column 9 is x -1, left of the source, and column 10 is x 0, its first column.
            // Expecting 0 rather than -1 outside shows that the callback still received a pixel
            // there.
            ASSERT_EQ(p.blue, inside ? 0.5f : 0.0f) << col << "," << row;
        }
    }
}

TEST(IterateTest, FirstErrorInRowOrderWinsWithAnyThreadCount) {
    for (int threads : {1, 2, 8}) {
        // The cap holds until this object is destroyed at the end of the loop pass.
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
        Image output(64, 2000, PixelDepth::kFloat);
        ZR_LayerDef layer = output.Layer();
        HostRequest request{};
        // Row 1500 fails early in every band order; row 300 comes first in row order.
        Marker marker{5, 1500, 7, 60, 300, 9};
        EXPECT_EQ(Tables().iterate_float.IterateFloat(&request, 0, 2000, nullptr, nullptr, &marker,
                                                      &MarkPosition, &layer),
                  9)
            << threads;
        // The rows before the failing one are all done.
        EXPECT_EQ(output.Row<ZR_PixelFloat>(299)[63].green, 299.0f);
    }
}

TEST(IterateTest, RestrictsToTheAreaAndRefusesBadLayers) {
    Image output(10, 10, PixelDepth::kFloat);
    ZR_LayerDef layer = output.Layer(100, 0);
    HostRequest request{};
    Marker marker{-1000, 0, 0, -1000, 0, 0};
    // Right and bottom are exclusive, and the bottom of 20 is cut to the layer's 10 rows: x 102 to
    // 104 and y 3 to 9 give 3 * 7 calls.
    const ZR_Rect area{102, 3, 105, 20};
    ASSERT_EQ(Tables().iterate_float.IterateFloat(&request, 0, 10, nullptr, &area, &marker,
                                                  &MarkPosition, &layer),
              0);
    EXPECT_EQ(marker.calls, 3 * 7);
    EXPECT_EQ(output.Row<ZR_PixelFloat>(3)[2].red, 102.0f);
    EXPECT_EQ(output.Row<ZR_PixelFloat>(2)[2].alpha, 0.0f);
    // Only the depth label changes; the pixels are still float.
    ZR_LayerDef wrong_depth = layer;
    wrong_depth.depth = ZR_DEPTH_16;
    EXPECT_NE(Tables().iterate_float.IterateFloat(&request, 0, 10, nullptr, nullptr, &marker,
                                                  &MarkPosition, &wrong_depth),
              0);
    EXPECT_NE(Tables().iterate_float.IterateFloat(&request, 0, 10, nullptr, nullptr, &marker,
                                                  nullptr, &layer),
              0);
}

TEST(LayerOpsTest, CopyLayerWorksInLayerCoordinatesAndConvertsDepth) {
    Image source(4, 3, PixelDepth::k16);
    for (int32_t y = 0; y < 3; ++y) {
        for (int32_t x = 0; x < 4; ++x) {
            // A factor of 257 maps 8-bit levels exactly onto 16-bit ones (255 * 257 = 65535), so
            // the copy must give back 10 * y + x without rounding doubt.
            const auto v = static_cast<uint16_t>(257 * (10 * y + x));
            source.Row<ZR_Pixel16>(y)[x] = {65535, v, v, v};
        }
    }
    ZR_LayerDef src = source.Layer(0, 0);
    // An output whose frame starts at (-1, 1): its pixel (0, 0) shows the source at (-1, 1).
    Image output(5, 3, PixelDepth::k8);
    // The nonzero fill shows that pixels outside the source are cleared, not merely skipped.
    for (int32_t y = 0; y < 3; ++y) {
        for (int32_t x = 0; x < 5; ++x) output.Row<ZR_Pixel8>(y)[x] = {9, 9, 9, 9};
    }
    ZR_LayerDef out = output.Layer(-1, 1);
    ASSERT_EQ(Tables().utils.CopyLayer(nullptr, &src, &out, nullptr, nullptr), 0);
    for (int32_t row = 0; row < 3; ++row) {
        for (int32_t col = 0; col < 5; ++col) {
            const int32_t sx = col - 1;
            const int32_t sy = row + 1;
            const ZR_Pixel8& p = output.Row<ZR_Pixel8>(row)[col];
            if (sx >= 0 && sx < 4 && sy < 3) {
                EXPECT_EQ(p.alpha, 255);
                EXPECT_EQ(p.red, 10 * sy + sx);
            } else {
                EXPECT_EQ(p.alpha, 0) << col << "," << row;
                EXPECT_EQ(p.red, 0);
            }
        }
    }
    // With both rectangles the source rectangle's corner goes to the output rectangle's.
    Image target(4, 3, PixelDepth::k16);
    ZR_LayerDef tgt = target.Layer();
    const ZR_Rect from{2, 1, 4, 3};
    const ZR_Rect to{0, 0, 2, 2};
    ASSERT_EQ(Tables().utils.CopyLayer(nullptr, &src, &tgt, &from, &to), 0);
    // Source (2, 1) holds level 12 and lands on (0, 0); source (3, 2) holds 23 and lands on (1,
    // 1).
    EXPECT_EQ(target.Row<ZR_Pixel16>(0)[0].red, 257 * 12);
    EXPECT_EQ(target.Row<ZR_Pixel16>(1)[1].red, 257 * 23);
    EXPECT_EQ(target.Row<ZR_Pixel16>(2)[3].alpha, 0);
}

TEST(LayerOpsTest, ClearLayerFillsTheRectangleWithTheColour) {
    Image output(6, 4, PixelDepth::k8);
    ZR_LayerDef out = output.Layer(10, 10);
    const ZR_PixelFloat grey{1.0f, 0.5f, 0.5f, 0.5f};
    // Given in layer coordinates: with the corner at (10, 10) it covers columns 2 and 3 from row 1
    // down, its bottom cut at the last row.
    const ZR_Rect rect{12, 11, 14, 20};
    ASSERT_EQ(Tables().utils.ClearLayer(nullptr, &grey, &rect, &out), 0);
    // 0.5 * 255 = 127.5, rounded up.
    EXPECT_EQ(output.Row<ZR_Pixel8>(1)[2].red, 128);
    EXPECT_EQ(output.Row<ZR_Pixel8>(3)[3].alpha, 255);
    EXPECT_EQ(output.Row<ZR_Pixel8>(0)[2].alpha, 0);
    EXPECT_EQ(output.Row<ZR_Pixel8>(1)[4].alpha, 0);
    // A null colour writes zeros, and a null rectangle still covers the grey pixel filled above.
    ASSERT_EQ(Tables().utils.ClearLayer(nullptr, nullptr, nullptr, &out), 0);
    EXPECT_EQ(output.Row<ZR_Pixel8>(1)[2].red, 0);
    EXPECT_NE(Tables().utils.ClearLayer(nullptr, nullptr, nullptr, nullptr), 0);
}

}  // namespace
}  // namespace lentora::host
