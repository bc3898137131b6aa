// SPDX-License-Identifier: Apache-2.0
// Shared fixture of the render tests.
#include "tests/support/render_fixture.h"

#include <cmath>

namespace lentora::test {
namespace {

// Prepares a host with default lens settings for render tests and watches how the effect calls the
// host's iteration functions. CaptureIterations swaps the host's three entries for wrappers, which
// record the call in g_capture and then run the saved original, so rendering still happens. The
// capture is shared by the whole program and is cleared each time the wrappers are installed.
IterationCapture g_capture;
ZR_Iterate8 g_iterate8 = nullptr;
ZR_Iterate16 g_iterate16 = nullptr;
ZR_IterateFloat g_iterate_float = nullptr;

// Each call overwrites the previous one, so only calls accumulates. Pointers are stored as passed
// and are useful only while the caller's objects live.
void Record(const char* name, const HostRequest* request, int32_t base, int32_t final,
            const ZR_LayerDef* source, const ZR_Rect* area, void* refcon, ZR_LayerDef* output) {
    TestHost& host = TestHost::Current();
    ++g_capture.calls;
    g_capture.name = name;
    g_capture.request = request;
    g_capture.progress_base = base;
    g_capture.progress_final = final;
    g_capture.source = source;
    g_capture.area = area;
    g_capture.refcon = refcon;
    g_capture.output = output;
    g_capture.live_views = zr_testing::LiveViews();
    // Grants minus releases is what is held at this moment: 2 grants and 1 release leave 1.
    g_capture.sampling_held = host.GrantCount(kSamplingSuite) - host.ReleaseCount(kSamplingSuite);
}

// Records before forwarding, so the capture shows the state before any pixel is processed.
ZR_Err Iterate8(const HostRequest* q, int32_t b, int32_t f, const ZR_LayerDef* s, const ZR_Rect* a,
                void* r, ZR_Kernel8 k, ZR_LayerDef* o) {
    Record("Iterate8", q, b, f, s, a, r, o);
    g_capture.kernel8 = k;
    return g_iterate8(q, b, f, s, a, r, k, o);
}

ZR_Err Iterate16(const HostRequest* q, int32_t b, int32_t f, const ZR_LayerDef* s, const ZR_Rect* a,
                 void* r, ZR_Kernel16 k, ZR_LayerDef* o) {
    Record("Iterate16", q, b, f, s, a, r, o);
    g_capture.kernel16 = k;
    return g_iterate16(q, b, f, s, a, r, k, o);
}

ZR_Err IterateFloat(const HostRequest* q, int32_t b, int32_t f, const ZR_LayerDef* s,
                    const ZR_Rect* a, void* r, ZR_KernelFloat k, ZR_LayerDef* o) {
    Record("IterateFloat", q, b, f, s, a, r, o);
    g_capture.kernel_float = k;
    return g_iterate_float(q, b, f, s, a, r, k, o);
}

}  // namespace

// Originals are saved before they are replaced. Installing twice on the same host would save the
// wrappers as originals, and they would then call themselves without end.
void CaptureIterations(TestHost& host) {
    g_capture = IterationCapture{};
    g_iterate8 = host.utils.Iterate8;
    g_iterate16 = host.utils.Iterate16;
    g_iterate_float = host.iterate_float.IterateFloat;
    host.utils.Iterate8 = Iterate8;
    host.utils.Iterate16 = Iterate16;
    host.iterate_float.IterateFloat = IterateFloat;
}

IterationCapture& Captured() { return g_capture; }

RenderTest::RenderTest() {
    zr_testing::ResetSeams();
    // Both recorders capture this, so they must not be called after the fixture is gone.
    zr_testing::SetFailedVerificationRecorder(
        [this](const zr_testing::FailedVerification& report) { verifications_.push_back(report); });
    zr_testing::SetExceptionRecorder(
        [this](const std::string& text) { exceptions_.push_back(text); });
    UseInput(ZR_DEPTH_8, 1920, 1080);
    SetLens(90.0, false, false);
    // The middle of the 1920 x 1080 input, in the host's fixed-point units.
    host.SetCenter(960 * kFixed, 540 * kFixed);
    host.SetOrientation(1);
    CaptureIterations(host);
}

RenderTest::~RenderTest() { zr_testing::ResetSeams(); }

TestLayer& RenderTest::UseInput(int32_t depth, int32_t width, int32_t height) {
    input = TestLayer(depth, width, height);
    // The host is given the definition again because the assignment above replaced the layer.
    host.SetInputLayer(*input.def());
    return input;
}

void RenderTest::SetLens(double fov_degrees, bool reverse, bool optimal, int32_t resize) {
    // Rounds to the nearest fixed-point step; a bare cast would cut towards zero.
    host.SetFov(static_cast<int32_t>(std::lround(fov_degrees * kFixed)));
    host.SetReverse(reverse ? 1 : 0);
    host.SetOptimal(optimal ? 1 : 0);
    host.SetResize(resize);
}

// Call it after the effect has returned: views, suites and parameters must all be given back.
// Suites are compared by count, so a surplus release fails as well as a missing one.
void RenderTest::ExpectNothingHeld() const {
    EXPECT_EQ(zr_testing::LiveViews(), 0);
    for (const std::string& suite : {kSamplingSuite, kIterateSuite}) {
        EXPECT_EQ(host.ReleaseCount(suite), host.GrantCount(suite)) << suite;
    }
    EXPECT_EQ(host.OutstandingParams(), 0);
}

}  // namespace lentora::test
