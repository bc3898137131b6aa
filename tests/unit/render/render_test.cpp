// SPDX-License-Identifier: Apache-2.0
// The render driver: copy, clear and lens paths, the kernel and iteration chosen for each flag pair
// and depth, every failure a host can cause, and that nothing is held afterwards: every view
// destroyed and every acquired service given back once.
#include "render/render.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "geometry/frame.h"
#include "render/iterate.h"
#include "render/kernels.h"
#include "render/sampler.h"
#include "tests/support/render_fixture.h"

namespace lentora::test {
namespace {

// DriverTest renders a 16 x 9 frame through RenderFrame on a fake host whose iterations are
// recorded. The driver acquires the sampling service, reads the settings, and then copies, clears,
// or builds a view and iterates. The tests make one of these steps fail and check the result, that
// later steps left no trace, and that what was acquired before was given back.
// RegionMatchesClassic sets the second entry point, RenderRegion, against RenderFrame pixel by
// pixel.
constexpr uint32_t kVerificationIdentifier = 0x2503E7;
constexpr const char* kUnknownDepth = "Unknown world bitdepth in##CONDITIONNAME";

class DriverTest : public RenderTest {
protected:
    // Every test starts with an 8-bit frame ready. Tests that need another depth or a fresh host
    // call Prepare again.
    DriverTest() { Prepare(ZR_DEPTH_8); }

    /// A fresh host with a 16 x 9 input of the given depth, its lens centred, an output of the
    /// same size, and the iterations recorded.
    void Prepare(int32_t depth) {
        // The reset comes first, as everything below is set on the fresh host.
        host.Reset();
        host.SetOrientation(1);
        UseInput(depth, 16, 9);
        // The centre is (8, 4.5) in 16.16 fixed point. Multiplying before halving keeps the half:
        // 9 / 2 on its own would give 4.
        host.SetCenter(8 * kFixed, 9 * kFixed / 2);
        SetLens(60.0, false, false);
        output = TestLayer(depth, 16, 9);
        CaptureIterations(host);
        // The view counter runs on across frames and tests, so ViewsMade reports the difference
        // from this mark. It is taken last, after the set-up.
        views_before_ = zr_testing::ViewsConstructed();
    }

    ZR_Err Render() {
        return RenderFrame(host.request, host.reply, host.ParamList(), output.def());
    }
    int ViewsMade() const { return zr_testing::ViewsConstructed() - views_before_; }
    int64_t SamplingAcquired() const { return host.AcquireCount(kSamplingSuite); }
    int64_t SamplingReleased() const { return host.ReleaseCount(kSamplingSuite); }

    TestLayer output;

private:
    int views_before_ = 0;
};

TEST_F(DriverTest, FlagsAndDepthChooseTheKernelTheViewAndTheIteration) {
    struct Family {
        bool optimal;
        bool reverse;
        ZR_Kernel8 kernel8;
        ZR_Kernel16 kernel16;
        ZR_KernelFloat kernel_float;
    };
    const Family families[] = {
        {true, true, KernelReverseOptimal8, KernelReverseOptimal16, KernelReverseOptimalFloat},
        {true, false, KernelForwardOptimal8, KernelForwardOptimal16, KernelForwardOptimalFloat},
        {false, true, KernelReverse8, KernelReverse16, KernelReverseFloat},
        {false, false, KernelForward8, KernelForward16, KernelForwardFloat},
    };
    for (const Family& family : families) {
        for (int32_t depth : {ZR_DEPTH_8, ZR_DEPTH_16, ZR_DEPTH_FLOAT}) {
            SCOPED_TRACE(::testing::Message() << "optimal " << family.optimal << " reverse "
                                              << family.reverse << " depth " << depth);
            // Prepare sets both flags to false, so the family's own flags have to follow it.
            Prepare(depth);
            SetLens(60.0, family.reverse, family.optimal);
            ASSERT_EQ(Render(), 0);

            // The capture was made inside the iteration call, so it also shows what was alive and
            // held at that moment.
            const IterationCapture& seen = Captured();
            EXPECT_EQ(seen.calls, 1);
            EXPECT_EQ(seen.name, depth == 8    ? "Iterate8"
                                 : depth == 16 ? "Iterate16"
                                               : "IterateFloat");
            // Only the kernel of the depth in use is set; the other two must stay null.
            EXPECT_EQ(seen.kernel8, depth == 8 ? family.kernel8 : nullptr);
            EXPECT_EQ(seen.kernel16, depth == 16 ? family.kernel16 : nullptr);
            EXPECT_EQ(seen.kernel_float, depth == 32 ? family.kernel_float : nullptr);
            EXPECT_EQ(seen.request, &host.request);
            EXPECT_EQ(seen.progress_base, 0);
            // The output's height.
            EXPECT_EQ(seen.progress_final, 9);
            EXPECT_EQ(seen.source, nullptr);
            EXPECT_EQ(seen.area, nullptr);
            EXPECT_NE(seen.refcon, nullptr);
            EXPECT_EQ(seen.output, output.def());
            EXPECT_EQ(seen.live_views, 1) << "one view lives around the iteration";
            EXPECT_EQ(seen.sampling_held, 1) << "the float sampling service is held";

            // One kernel call for each pixel, 144 in all.
            EXPECT_EQ(host.KernelCalls(), 16 * 9);
            EXPECT_EQ(ViewsMade(), 1);
            EXPECT_EQ(SamplingAcquired(), 1);
            EXPECT_EQ(SamplingReleased(), 1);
            // The sampling service is taken at every depth, the iteration service only for a float
            // frame.
            EXPECT_EQ(host.AcquireCount(kIterateSuite), depth == 32 ? 1 : 0);
            EXPECT_EQ(host.BadEffectRefs(), 0);
            ExpectNothingHeld();
        }
    }
}

TEST_F(DriverTest, FieldOfViewZeroOrLessCopiesWithTheSamplerStillAcquired) {
    for (int32_t y = 0; y < 9; ++y) {
        for (int32_t x = 0; x < 16; ++x) {
            // Red and green hold the pixel's column and row, so a shifted or mirrored copy would
            // not compare equal.
            input.At<ZR_Pixel8>(x, y) = {255, static_cast<uint8_t>(x), static_cast<uint8_t>(y), 7};
        }
    }
    // 0 is the limit itself and -kFixed is minus one degree.
    for (int32_t fov : {0, -kFixed}) {
        SCOPED_TRACE(fov);
        host.SetFov(fov);
        // A fill the copy has to overwrite, so that bytes left from the last round cannot pass for
        // a result.
        output.Fill(0x55);
        // Empties the list of calls, so one copy is expected per round. The acquire and release
        // counts run on, which is why both are 2 after the loop.
        host.ClearLog();
        ASSERT_EQ(Render(), 0);
        EXPECT_EQ(std::memcmp(output.def()->pixels, input.def()->pixels, 16 * 9 * 4), 0);
        const auto copies = host.CallsNamed("CopyLayer");
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(copies[0].args, (std::vector<int64_t>{0, 0})) << "both rectangles null";
        EXPECT_EQ(Captured().calls, 0);
        EXPECT_EQ(ViewsMade(), 0);
    }
    EXPECT_EQ(SamplingAcquired(), 2);
    EXPECT_EQ(SamplingReleased(), 2);
    ExpectNothingHeld();

    // Without the float sampling service the copy still runs; the acquisition's message stays.
    host.SetFov(0);
    // Nothing is sampled on this path, so the missing service leaves its message in the reply but
    // does not change the result.
    host.SetServiceMode(kSamplingSuite, ServiceMode::kRefuse);
    output.Fill(0x55);
    EXPECT_EQ(Render(), 0);
    EXPECT_EQ(std::memcmp(output.def()->pixels, input.def()->pixels, 16 * 9 * 4), 0);
    EXPECT_EQ(host.reply.out_flags & ZR_OUT_FLAG_DISPLAY_ERROR, ZR_OUT_FLAG_DISPLAY_ERROR);
    EXPECT_STREQ(host.reply.message, "Not able to acquire VUDE Suite.");
    EXPECT_EQ(SamplingReleased(), 2) << "nothing to give back after a failed acquisition";

    // The fourth copy: two in the loop and one under the refused service came before it, and
    // emptying the log does not restart that numbering.
    host.FailCall("CopyLayer", 4, {FaultKind::kError, 9});
    EXPECT_EQ(Render(), 9);
}

TEST_F(DriverTest, FieldOfView180OrMoreClearsWithTheSamplerStillAcquired) {
    // 180.0 and 200.0 degrees in 16.16 fixed point, so the limit of 180 itself already clears.
    for (int32_t fov : {0xB40000, 0xC80000}) {
        SCOPED_TRACE(fov);
        host.SetFov(fov);
        output.Fill(0x55);
        host.ClearLog();
        ASSERT_EQ(Render(), 0);
        // Alpha included: the cleared frame is fully transparent and not just black.
        const std::vector<uint8_t> zeros(16 * 9 * 4, 0);
        EXPECT_EQ(std::memcmp(output.def()->pixels, zeros.data(), zeros.size()), 0);
        const auto clears = host.CallsNamed("ClearLayer");
        ASSERT_EQ(clears.size(), 1u);
        EXPECT_EQ(clears[0].args, (std::vector<int64_t>{0, 0})) << "no colour, no rectangle";
        EXPECT_EQ(Captured().calls, 0);
    }
    EXPECT_EQ(SamplingAcquired(), 2);
    EXPECT_EQ(SamplingReleased(), 2);

    host.SetFov(0xB40000);
    // As with the copy, clearing needs no sampling and succeeds without the service.
    host.SetServiceMode(kSamplingSuite, ServiceMode::kRefuse);
    EXPECT_EQ(Render(), 0);
    // The fourth clear, after two in the loop and the one just above. The host's code comes back
    // unchanged.
    host.FailCall("ClearLayer", 4, {FaultKind::kError, 11});
    EXPECT_EQ(Render(), 11);
    ExpectNothingHeld();
}

TEST_F(DriverTest, MissingFloatSamplingServiceStopsAnEightBitRenderWith516) {
    // Prepare's 60 degrees leads to neither the copy nor the clear, so here the service is needed,
    // and that at 8 bits too.
    host.SetServiceMode(kSamplingSuite, ServiceMode::kRefuse);
    EXPECT_EQ(Render(), 516);
    EXPECT_EQ(Captured().calls, 0);
    // The driver gives up before it makes a view.
    EXPECT_EQ(ViewsMade(), 0);
    EXPECT_EQ(host.KernelCalls(), 0);
    EXPECT_EQ(host.reply.out_flags & ZR_OUT_FLAG_DISPLAY_ERROR, ZR_OUT_FLAG_DISPLAY_ERROR);
    EXPECT_STREQ(host.reply.message, "Not able to acquire VUDE Suite.");
    EXPECT_EQ(SamplingReleased(), 0);

    // A host with no service table at all: 516 as well, and no release is attempted.
    Prepare(ZR_DEPTH_16);
    host.SetServiceTable(false);
    EXPECT_EQ(Render(), 516);
    // Counts releases of all services, not only of the sampling one.
    EXPECT_EQ(host.Count("ReleaseService"), 0);
    EXPECT_EQ(Captured().calls, 0);
}

TEST_F(DriverTest, UnknownDepthReportsTheFamilysSiteAndFailsWith3) {
    struct Family {
        bool optimal;
        bool reverse;
        int32_t site;
    };
    for (const Family& family : {Family{true, true, 992}, Family{true, false, 997},
                                 Family{false, true, 1004}, Family{false, false, 1009}}) {
        SCOPED_TRACE(family.site);
        Prepare(ZR_DEPTH_8);
        SetLens(60.0, family.reverse, family.optimal);
        // The query now answers 64 whatever the layer holds, which is none of the three depths the
        // driver knows.
        zr_testing::SetDepthQuery(zr_testing::DepthQuery::kAnswer, 64);
        // The reports pile up over the loop, so each round compares with the count just before its
        // own render.
        const size_t reports = Verifications().size();
        EXPECT_EQ(Render(), kErrBadDepth);
        ASSERT_EQ(Verifications().size(), reports + 1);
        const zr_testing::FailedVerification& report = Verifications().back();
        EXPECT_EQ(report.identifier, kVerificationIdentifier);
        EXPECT_EQ(report.site, family.site);
        EXPECT_EQ(report.reserved, 0);
        EXPECT_EQ(report.message, kUnknownDepth);
        EXPECT_EQ(ViewsMade(), 0);
        EXPECT_EQ(Captured().calls, 0);
        // The sampling service was acquired before the depth was found to be unknown, so this
        // early way out has to give it back as well.
        EXPECT_EQ(SamplingReleased(), 1);
    }

    // The library's own answer for a layer whose depth is none of the three.
    zr_testing::SetDepthQuery(zr_testing::DepthQuery::kLayer);
    Prepare(ZR_DEPTH_8);
    // Set after Prepare, which makes a new output layer.
    output.def()->depth = 12;
    EXPECT_EQ(Render(), kErrBadDepth);
    // Prepare left both flags false, so the plain forward family reports.
    EXPECT_EQ(Verifications().back().site, 1009);
    ExpectNothingHeld();
}

TEST_F(DriverTest, ExceptionsOfTheDepthQueryBecomeCodes) {
    using zr_testing::DepthQuery;
    struct Case {
        const char* what;
        DepthQuery query;
        int value;
        // The code the exception translation is made to return; nullopt leaves it its own codes, 1
        // and 4 in the rows below.
        std::optional<ZR_Err> translated;
        ZR_Err expected;
        bool verification;
        bool translation;
    };
    // A thrown int is the code itself, while a std::exception goes through the translation first.
    // In both cases a 0 counts as no error: the driver goes on with depth 0, finds no family
    // member for it, and ends with a verification report and kErrBadDepth.
    const Case cases[] = {
        {"int 7", DepthQuery::kThrowInt, 7, std::nullopt, 7, false, false},
        {"int 0 leaves depth 0", DepthQuery::kThrowInt, 0, std::nullopt, kErrBadDepth, true, false},
        {"std::exception", DepthQuery::kThrowStd, 0, std::nullopt, 1, false, true},
        {"std::bad_alloc", DepthQuery::kThrowBadAlloc, 0, std::nullopt, 4, false, true},
        {"std::exception translated to 6", DepthQuery::kThrowStd, 0, 6, 6, false, true},
        {"std::exception translated to 0", DepthQuery::kThrowStd, 0, 0, kErrBadDepth, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Prepare(ZR_DEPTH_8);
        zr_testing::SetDepthQuery(c.query, c.value);
        zr_testing::SetTranslatedCode(c.translated);
        const size_t reports = Verifications().size();
        const size_t translations = ReportedExceptions().size();
        EXPECT_EQ(Render(), c.expected);
        // A report is expected only where the driver went on with depth 0; a nonzero code ends the
        // render before that.
        EXPECT_EQ(Verifications().size(), reports + (c.verification ? 1 : 0));
        EXPECT_EQ(ReportedExceptions().size(), translations + (c.translation ? 1 : 0));
        EXPECT_EQ(ViewsMade(), 0);
        EXPECT_EQ(Captured().calls, 0);
        EXPECT_EQ(SamplingReleased(), 1);
    }
    // The first entry comes from the std::exception row, since ints are not reported to the
    // translation.
    EXPECT_EQ(ReportedExceptions().front(), "ZRp_WorldDepth: the depth query failed");

    // Another type passes through the driver, which gives the sampling service back.
    Prepare(ZR_DEPTH_8);
    zr_testing::SetDepthQuery(DepthQuery::kThrowForeign, 3);
    // Neither an int nor a std::exception, so no code is made of it.
    EXPECT_THROW(Render(), zr_testing::ForeignError);
    EXPECT_EQ(ViewsMade(), 0);
    EXPECT_EQ(SamplingReleased(), 1);
    ExpectNothingHeld();
}

TEST_F(DriverTest, TheIterationsResultOrExceptionEndsTheRenderWithNothingHeld) {
    for (int32_t depth : {ZR_DEPTH_8, ZR_DEPTH_16, ZR_DEPTH_FLOAT}) {
        SCOPED_TRACE(depth);
        const std::string iterate = depth == 8    ? "Iterate8"
                                    : depth == 16 ? "Iterate16"
                                                  : "IterateFloat";
        Prepare(depth);
        host.FailCall(iterate, 1, {FaultKind::kError, 5});
        EXPECT_EQ(Render(), 5);
        // A view was made, and the next check shows it is gone again although the iteration
        // failed.
        EXPECT_EQ(ViewsMade(), 1);
        ExpectNothingHeld();

        Prepare(depth);
        host.FailCall(iterate, 1, {FaultKind::kThrowRuntime, 0});
        // The exception crosses the driver, so view and services can be given back only by the
        // unwinding.
        EXPECT_THROW(Render(), std::runtime_error);
        EXPECT_EQ(SamplingReleased(), 1);
        // Only the float path holds this service, and its exception must not skip the release.
        EXPECT_EQ(host.ReleaseCount(kIterateSuite), depth == 32 ? 1 : 0);
        ExpectNothingHeld();
    }

    // The float iteration turns an int and an exhausted memory into codes; the integer depths
    // let them through.
    Prepare(ZR_DEPTH_FLOAT);
    host.FailCall("IterateFloat", 1, {FaultKind::kThrowBadAlloc, 0});
    EXPECT_EQ(Render(), 4);
    Prepare(ZR_DEPTH_16);
    host.FailCall("Iterate16", 1, {FaultKind::kThrowInt, 8});
    // The same int from the float iteration would have come back as the result 8.
    EXPECT_THROW(Render(), int);
    ExpectNothingHeld();

    // A float render on a host without the float iteration service: 13, no message.
    Prepare(ZR_DEPTH_FLOAT);
    host.SetServiceMode(kIterateSuite, ServiceMode::kRefuse);
    EXPECT_EQ(Render(), kErrMissingService);
    // Unlike a missing sampling service, which sets the display flag and a message, this failure
    // is told by the code alone.
    EXPECT_EQ(host.reply.out_flags, 0u);
    EXPECT_EQ(host.ReleaseCount(kIterateSuite), 0);
    ExpectNothingHeld();
}

TEST_F(DriverTest, HostFailuresBeforeTheIterationGiveTheSamplerBack) {
    // The settings reader fails: its code, nothing copied, cleared or iterated.
    host.FailCall("ReadParam", 3, {FaultKind::kError, 6});
    EXPECT_EQ(Render(), 6);
    // Neither count can be negative, so a sum of 0 means that both are 0.
    EXPECT_EQ(host.Count("CopyLayer") + host.Count("ClearLayer"), 0);
    EXPECT_EQ(Captured().calls, 0);
    EXPECT_EQ(SamplingReleased(), 1);

    Prepare(ZR_DEPTH_8);
    host.FailCall("ReadParam", 2, {FaultKind::kThrowRuntime, 0});
    // An exception from the host's parameter call is not turned into a code but still gives the
    // service back.
    EXPECT_THROW(Render(), std::runtime_error);
    EXPECT_EQ(SamplingReleased(), 1);

    Prepare(ZR_DEPTH_8);
    host.SetFov(0);
    host.FailCall("CopyLayer", 1, {FaultKind::kThrowBadAlloc, 0});
    // The copy and the clear below pass exceptions on too, where the float iteration would make
    // codes of them.
    EXPECT_THROW(Render(), std::bad_alloc);
    EXPECT_EQ(SamplingReleased(), 1);

    Prepare(ZR_DEPTH_8);
    host.SetFov(0xB40000);
    host.FailCall("ClearLayer", 1, {FaultKind::kThrowInt, 2});
    EXPECT_THROW(Render(), int);
    EXPECT_EQ(SamplingReleased(), 1);

    // The view cannot be constructed: the exception leaves the driver, no iteration runs.
    Prepare(ZR_DEPTH_8);
    // A switch outside the host object, so it is put back by hand before anything else may need a
    // view.
    zr_testing::SetViewConstructionFails(true);
    EXPECT_THROW(Render(), std::runtime_error);
    zr_testing::SetViewConstructionFails(false);
    EXPECT_EQ(Captured().calls, 0);
    EXPECT_EQ(SamplingReleased(), 1);
    ExpectNothingHeld();
}

TEST_F(DriverTest, TheRequestsOutputOriginReachesTheModelBeforeTheFirstKernel) {
    // Static, because the lambda that uses them has to be a plain function pointer and cannot
    // capture.
    static int32_t origin_x;
    static int32_t origin_y;
    static ZR_Iterate8 host_iterate;
    // Kept before the entry is replaced, as the lambda forwards to it. Assigned apart from the
    // declaration, since a static's initialiser runs only once even if the test is repeated.
    host_iterate = host.utils.Iterate8;
    host.utils.Iterate8 = [](const HostRequest* q, int32_t b, int32_t f, const ZR_LayerDef* s,
                             const ZR_Rect* a, void* r, ZR_Kernel8 k, ZR_LayerDef* o) {
        // The refcon is the Sampler. Its model is read before the call is forwarded, so the origin
        // has to be there before any kernel runs.
        origin_x = static_cast<Sampler*>(r)->model.origin_x;
        origin_y = static_cast<Sampler*>(r)->model.origin_y;
        return host_iterate(q, b, f, s, a, r, k, o);
    };
    host.request.output_origin_x = 100;
    host.request.output_origin_y = 50;
    EXPECT_EQ(Render(), 0);
    EXPECT_EQ(origin_x, 100);
    EXPECT_EQ(origin_y, 50);
}

TEST_F(DriverTest, RegionRenderFetchesInputThenOutput) {
    // A layer apart from the fixture's output, to show which of the two the region path writes to.
    TestLayer region_output(ZR_DEPTH_8, 16, 9);
    RenderExtra extra = host.RenderRegionExtra();

    host.SetRegionLayers(input.def(), region_output.def());
    host.FailCall("FetchInputPixels", 1, {FaultKind::kError, 9});
    EXPECT_EQ(RenderRegion(host.request, host.reply, &extra), 9);
    // The input comes first; when it fails, the output is not asked for.
    EXPECT_EQ(host.Count("FetchOutputPixels"), 0);
    EXPECT_EQ(SamplingAcquired(), 0) << "no Sampler before both layers are there";

    // Still the first fetch of the output, as the render above ended before it.
    host.FailCall("FetchOutputPixels", 1, {FaultKind::kError, 14});
    EXPECT_EQ(RenderRegion(host.request, host.reply, &extra), 14);
    EXPECT_EQ(SamplingAcquired(), 0);

    // Leaves only the successful render's calls for the checks below.
    host.ClearLog();
    EXPECT_EQ(RenderRegion(host.request, host.reply, &extra), 0);
    const auto fetched = host.CallsNamed("FetchInputPixels");
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_EQ(fetched[0].args, (std::vector<int64_t>{0})) << "the input is layer 0";
    // The iteration writes to the layer the host handed out, not to the one the other tests use.
    EXPECT_EQ(Captured().output, region_output.def());
    // The region path does not release the fetched input itself.
    EXPECT_EQ(host.Count("ReleaseInputPixels"), 0);
    ExpectNothingHeld();
}

/// Renders the whole frame on the classic path and a sub-rectangle on the region path, and
/// checks that every pixel of the region is the classic frame's pixel at the same place.
class RegionMatchesClassic : public DriverTest {
protected:
    // An ASSERT in here leaves only this function, so the caller's loop still goes on to the next
    // combination.
    void Compare(bool reverse, bool optimal, int32_t quality) {
        Prepare(ZR_DEPTH_FLOAT);
        // Replaces Prepare's 16 x 9 input, so the centre has to be set again, to (24, 13.5).
        UseInput(ZR_DEPTH_FLOAT, 48, 27);
        host.SetCenter(24 * kFixed, 27 * kFixed / 2);
        SetLens(90.0, reverse, optimal, 2);
        host.request.quality = quality;
        // Works out the size and origin of the grown output. Both are read from the reply at once,
        // before the renders are handed the same reply.
        ASSERT_EQ(PrepareFrame(host.request, host.reply, host.ParamList()), 0);
        const int32_t origin_x = host.reply.origin_x;
        const int32_t origin_y = host.reply.origin_y;
        TestLayer classic(ZR_DEPTH_FLOAT, host.reply.width, host.reply.height);
        // The classic path learns from the request where the input lies in its larger output.
        host.request.output_origin_x = origin_x;
        host.request.output_origin_y = origin_y;
        ASSERT_EQ(RenderFrame(host.request, host.reply, host.ParamList(), classic.def()), 0);

        // The region output covers (-10, -7) to (20, 13) in input coordinates, which is past the
        // input's top-left corner when the output grows.
        const int32_t left = reverse ? -10 : 5;
        const int32_t top = reverse ? -7 : 3;
        TestLayer region(ZR_DEPTH_FLOAT, 30, 20, left, top);
        // The region layer carries its own origin, so the request's must be zero again or the
        // offset would count twice.
        host.request.output_origin_x = 0;
        host.request.output_origin_y = 0;
        host.SetRegionLayers(input.def(), region.def());
        RenderExtra extra = host.RenderRegionExtra();
        ASSERT_EQ(RenderRegion(host.request, host.reply, &extra), 0);

        // Counted rather than checked one by one, so a failure gives one number out of 600 and not
        // hundreds of messages.
        int differing = 0;
        for (int32_t row = 0; row < 20; ++row) {
            for (int32_t column = 0; column < 30; ++column) {
                const ZR_PixelFloat& got = region.At<ZR_PixelFloat>(column, row);
                const ZR_PixelFloat& want =
                    classic.At<ZR_PixelFloat>(column + left + origin_x, row + top + origin_y);
                // Compared by bits, so the two paths must agree exactly and not within a
                // tolerance.
                if (std::memcmp(&got, &want, sizeof got) != 0) ++differing;
            }
        }
        EXPECT_EQ(differing, 0);
        ExpectNothingHeld();
    }
};

// Eight combinations, each starting from a fresh host in Compare, so none depends on the one
// before.
TEST_F(RegionMatchesClassic, EveryFamilyAtBothQualities) {
    for (bool reverse : {false, true}) {
        for (bool optimal : {false, true}) {
            for (int32_t quality : {ZR_QUALITY_DRAFT, ZR_QUALITY_HIGH}) {
                SCOPED_TRACE(::testing::Message() << "reverse " << reverse << " optimal " << optimal
                                                  << " quality " << quality);
                Compare(reverse, optimal, quality);
            }
        }
    }
}

}  // namespace
}  // namespace lentora::test
