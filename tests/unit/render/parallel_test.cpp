// SPDX-License-Identifier: Apache-2.0
// Kernel calls for different pixels may run at the same time on one Sampler: a render whose host
// iterates rows on several threads gives the same bytes as the serial iteration, for every family
// and depth.
#include <cstring>
#include <thread>
#include <vector>

#include "render/render.h"
#include "tests/support/render_fixture.h"

namespace lentora::test {
namespace {

// Each frame is rendered twice through RenderFrame, first with the host's serial iteration and
// then with the threaded ones put into the host's tables, and the two outputs are compared byte by
// byte. The threads share the Sampler behind the refcon but no pixel: each takes every fourth row,
// so a difference points to state that a kernel call changed.
constexpr int kThreads = 4;

/// Runs kernel over output with rows interleaved across kThreads threads; the first error of any
/// thread is the result.
template <typename Pixel, typename Kernel>
ZR_Err IterateOnThreads(void* refcon, Kernel kernel, ZR_LayerDef* output) {
    // One slot for each thread, so no lock is needed: a thread touches its own slot only, and the
    // caller reads them after the joins.
    std::vector<ZR_Err> errors(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index t is copied because the loop goes on changing it; the rest outlives the
        // threads through the joins below.
        threads.emplace_back([&, t] {
            // With 36 rows, thread 1 takes rows 1, 5, 9 and so on to 33. An error ends this
            // thread's rows, but the others run on.
            for (int32_t row = t; row < output->height && errors[t] == 0; row += kThreads) {
                // Rows are stepped in bytes, as row_bytes need not be the width times the pixel
                // size.
                auto* pixels = reinterpret_cast<Pixel*>(static_cast<char*>(output->pixels) +
                                                        row * output->row_bytes);
                for (int32_t column = 0; column < output->width; ++column) {
                    // Kernels get the position within the frame, not the index in the buffer,
                    // hence the origin.
                    const ZR_Err err = kernel(refcon, column + output->origin_x,
                                              row + output->origin_y, nullptr, &pixels[column]);
                    if (err != 0) {
                        errors[t] = err;
                        break;
                    }
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // Scanned in thread order: if threads 1 and 3 both fail, thread 1's code is returned,
    // whichever failed first.
    for (ZR_Err err : errors) {
        if (err != 0) return err;
    }
    return 0;
}

ZR_Err Iterate8(const HostRequest*, int32_t, int32_t, const ZR_LayerDef*, const ZR_Rect*,
                void* refcon, ZR_Kernel8 kernel, ZR_LayerDef* output) {
    return IterateOnThreads<ZR_Pixel8>(refcon, kernel, output);
}
ZR_Err Iterate16(const HostRequest*, int32_t, int32_t, const ZR_LayerDef*, const ZR_Rect*,
                 void* refcon, ZR_Kernel16 kernel, ZR_LayerDef* output) {
    return IterateOnThreads<ZR_Pixel16>(refcon, kernel, output);
}
ZR_Err IterateFloat(const HostRequest*, int32_t, int32_t, const ZR_LayerDef*, const ZR_Rect*,
                    void* refcon, ZR_KernelFloat kernel, ZR_LayerDef* output) {
    return IterateOnThreads<ZR_PixelFloat>(refcon, kernel, output);
}

using KernelsParallel = RenderTest;

TEST_F(KernelsParallel, ThreadsGiveTheSerialBytes) {
    for (int32_t depth : {ZR_DEPTH_8, ZR_DEPTH_16, ZR_DEPTH_FLOAT}) {
        for (bool reverse : {false, true}) {
            for (bool optimal : {false, true}) {
                SCOPED_TRACE(::testing::Message() << "depth " << depth << " reverse " << reverse
                                                  << " optimal " << optimal);
                host.Reset();
                host.SetRecordSampling(false);
                host.SetOrientation(1);
                UseInput(depth, 64, 36);
                host.SetCenter(32 * kFixed, 18 * kFixed);
                SetLens(100.0, reverse, optimal);
                host.request.quality = ZR_QUALITY_HIGH;

                // Must be rendered before the tables are changed below.
                TestLayer serial(depth, 64, 36);
                ASSERT_EQ(RenderFrame(host.request, host.reply, host.ParamList(), serial.def()), 0);
                host.utils.Iterate8 = Iterate8;
                host.utils.Iterate16 = Iterate16;
                host.iterate_float.IterateFloat = IterateFloat;
                TestLayer parallel(depth, 64, 36);
                ASSERT_EQ(RenderFrame(host.request, host.reply, host.ParamList(), parallel.def()),
                          0);
                // Compared as one block, which takes the rows to lie without gaps. At 8 bits this
                // is 64 x 36 x 4 = 9216 bytes.
                const size_t bytes = 64 * 36 * PixelBytes(depth);
                EXPECT_EQ(std::memcmp(serial.def()->pixels, parallel.def()->pixels, bytes), 0);
                ExpectNothingHeld();
            }
        }
    }
}

}  // namespace
}  // namespace lentora::test
