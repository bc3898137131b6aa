// SPDX-License-Identifier: Apache-2.0
// Iteration services: the 8- and 16-bit iterations hand their arguments on and pass the host's
// result and exceptions through; the float iteration holds its named service for one call and
// turns the host's failures into codes, giving the service back on every way out.
#include "render/iterate.h"

#include <new>
#include <stdexcept>

#include "tests/support/render_fixture.h"

namespace lentora::test {
namespace {

// The tests call the iteration functions against the fixture's fake host and then read its call
// log, its release counts and the captured arguments. The float tests go through RunFloat with
// fixed arguments, so they differ only in the failures set up beforehand; the integer test calls
// the 8- and 16-bit functions directly. The kernels write 3 into blue and return 0, so a 3 in the
// output comes from the kernel that was handed on.
ZR_Err CountingKernelFloat(void*, int32_t, int32_t, const ZR_PixelFloat*, ZR_PixelFloat* out) {
    out->blue = 3.0f;
    return 0;
}
ZR_Err CountingKernel8(void*, int32_t, int32_t, const ZR_Pixel8*, ZR_Pixel8* out) {
    out->blue = 3;
    return 0;
}
ZR_Err CountingKernel16(void*, int32_t, int32_t, const ZR_Pixel16*, ZR_Pixel16* out) {
    out->blue = 3;
    return 0;
}

class IterateTest : public RenderTest {
protected:
    /// The float iteration over a 3 x 2 float output with a stand-in refcon.
    ZR_Err RunFloat() {
        // The final progress value is the output's height, here 2. With no source and no area the
        // host covers the whole output, which makes 3 x 2 = 6 kernel calls.
        return IteratePixelsFloat(&host.request, 0, output.def()->height, nullptr, nullptr,
                                  refcon(), CountingKernelFloat, output.def());
    }
    // Only an address to compare: it points at a char, not at a Sampler, so nothing may look
    // through it. The counting kernels ignore their first argument.
    Sampler* refcon() { return reinterpret_cast<Sampler*>(&refcon_token_); }
    int64_t Releases() const { return host.ReleaseCount(kIterateSuite); }

    TestLayer output{ZR_DEPTH_FLOAT, 3, 2};

private:
    char refcon_token_ = 0;
};

TEST_F(IterateTest, FloatIterationRunsUnderItsServiceAndGivesItBack) {
    EXPECT_EQ(RunFloat(), 0);
    EXPECT_EQ(host.KernelCalls(), 6);
    // Column 2, row 1 is the last pixel of the 3 x 2 output, so the iteration got to the end.
    EXPECT_EQ(output.At<ZR_PixelFloat>(2, 1).blue, 3.0f);

    // The whole log is compared, so an extra call or another order fails here too.
    EXPECT_EQ(host.CallNames(),
              (std::vector<std::string>{"AcquireService", "IterateFloat", "ReleaseService"}));
    const auto acquired = host.CallsNamed("AcquireService");
    EXPECT_EQ(acquired[0].text, kIterateSuite);
    EXPECT_EQ(acquired[0].args, (std::vector<int64_t>{1}));
    const auto released = host.CallsNamed("ReleaseService");
    EXPECT_EQ(released[0].text, kIterateSuite);
    // The release must carry the same name and the same argument as the acquisition.
    EXPECT_EQ(released[0].args, (std::vector<int64_t>{1}));

    const IterationCapture& seen = Captured();
    EXPECT_EQ(seen.request, &host.request);
    EXPECT_EQ(seen.progress_base, 0);
    EXPECT_EQ(seen.progress_final, 2);
    EXPECT_EQ(seen.source, nullptr);
    EXPECT_EQ(seen.area, nullptr);
    EXPECT_EQ(seen.refcon, refcon());
    // Captured as the very function pointer, so no wrapper may stand between the host and the
    // kernel.
    EXPECT_EQ(seen.kernel_float, CountingKernelFloat);
    EXPECT_EQ(seen.output, output.def());
}

TEST_F(IterateTest, MissingFloatIterationServiceIs13AndNothingIsGivenBack) {
    struct Case {
        const char* what;
        ServiceMode mode;
    };
    // A refusal, a success without a table, and an error with a table: the result alone
    // decides, and a success without a table is no service either.
    for (const Case& c : {Case{"refused", ServiceMode::kRefuse},
                          Case{"success without a table", ServiceMode::kSucceedNull},
                          Case{"error with a table", ServiceMode::kErrorButFill}}) {
        SCOPED_TRACE(c.what);
        // Counts start again at 0 for each case, so the checks below speak of this case alone.
        host.Reset();
        host.SetServiceMode(kIterateSuite, c.mode);
        EXPECT_EQ(RunFloat(), kErrMissingService);
        // An acquisition that reported an error gave no hold, even if it filled in a table, so a
        // release here would give back something that was not taken.
        EXPECT_EQ(Releases(), 0);
        EXPECT_EQ(host.Count("IterateFloat"), 0);
        EXPECT_EQ(host.reply.out_flags, 0u) << "no message for a missing iteration service";
        EXPECT_EQ(host.reply.message[0], '\0');
    }

    host.Reset();
    // Here there is nothing to ask for a service, yet the caller gets the same code as for a
    // refusal.
    host.SetServiceTable(false);
    EXPECT_EQ(RunFloat(), kErrMissingService);
    EXPECT_EQ(host.Count("IterateFloat"), 0);
}

TEST_F(IterateTest, FailuresOfTheAcquisitionGiveNothingBack) {
    // The number after the name says which call fails, counted since the last reset. With no reset
    // in this test, the three runs use 1, 2 and 3.
    host.FailCall("AcquireService", 1, {FaultKind::kThrowInt, 21});
    EXPECT_EQ(RunFloat(), 21);

    host.FailCall("AcquireService", 2, {FaultKind::kThrowBadAlloc, 0});
    EXPECT_EQ(RunFloat(), kErrOutOfMemory);

    host.FailCall("AcquireService", 3, {FaultKind::kThrowRuntime, 0});
    // Just ints and std::bad_alloc become codes; another exception type reaches the caller as it
    // was thrown.
    EXPECT_THROW(RunFloat(), std::runtime_error);

    // Checked once at the end, for all three runs together.
    EXPECT_EQ(Releases(), 0);
    EXPECT_EQ(host.Count("IterateFloat"), 0);
}

TEST_F(IterateTest, FailuresOfTheIterationGiveTheServiceBackOnce) {
    struct Case {
        const char* what;
        Fault fault;
        ZR_Err expected;
    };
    // A thrown int is used as the code itself, so a thrown 0 comes back as 0, the same value as
    // success.
    const Case cases[] = {
        {"an error code", {FaultKind::kError, 5}, 5},
        {"an int", {FaultKind::kThrowInt, 8}, 8},
        {"an int of 0", {FaultKind::kThrowInt, 0}, 0},
        {"std::bad_alloc", {FaultKind::kThrowBadAlloc, 0}, kErrOutOfMemory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host.Reset();
        host.FailCall("IterateFloat", 1, c.fault);
        EXPECT_EQ(RunFloat(), c.expected);
        EXPECT_EQ(Releases(), 1);
        // The release has to follow the iteration, since the host works from the service's table
        // until then.
        EXPECT_EQ(host.CallNames().back(), "ReleaseService");
    }

    host.Reset();
    host.FailCall("IterateFloat", 1, {FaultKind::kThrowRuntime, 0});
    EXPECT_THROW(RunFloat(), std::runtime_error);
    // The exception leaves the function, but the service is still given back on the way out.
    EXPECT_EQ(Releases(), 1);
}

TEST_F(IterateTest, AFailedReleaseDoesNotChangeTheResult) {
    // The release's 17 must not replace the iteration's own result, whether that is 0 or, below,
    // the error 5.
    host.SetReleaseServiceResult(kIterateSuite, 17);
    EXPECT_EQ(RunFloat(), 0);
    EXPECT_EQ(Releases(), 1);

    // The second iteration since the fixture was set up, as the run above was the first.
    host.FailCall("IterateFloat", 2, {FaultKind::kError, 5});
    EXPECT_EQ(RunFloat(), 5);
    EXPECT_EQ(Releases(), 2);
}

TEST_F(IterateTest, IntegerDepthsHandOnTheirArgumentsAndTheHostsResult) {
    TestLayer out8(ZR_DEPTH_8, 4, 3);
    // Right and bottom are exclusive: from 1 to 2 in both directions is one pixel, hence the
    // single kernel call expected below.
    const ZR_Rect area{1, 1, 2, 2};
    TestLayer source(ZR_DEPTH_8, 4, 3);
    EXPECT_EQ(IteratePixels8(&host.request, 0, 3, source.def(), &area, refcon(), CountingKernel8,
                             out8.def()),
              0);
    const IterationCapture& seen = Captured();
    EXPECT_EQ(seen.name, "Iterate8");
    EXPECT_EQ(seen.request, &host.request);
    EXPECT_EQ(seen.progress_final, 3);
    EXPECT_EQ(seen.source, source.def());
    // Addresses are compared, so the caller's rectangle itself must arrive and not a copy of it.
    EXPECT_EQ(seen.area, &area);
    EXPECT_EQ(seen.refcon, refcon());
    EXPECT_EQ(seen.kernel8, CountingKernel8);
    EXPECT_EQ(seen.output, out8.def());
    EXPECT_EQ(host.KernelCalls(), 1);

    TestLayer out16(ZR_DEPTH_16, 4, 3);
    host.FailCall("Iterate16", 1, {FaultKind::kError, 9});
    EXPECT_EQ(IteratePixels16(&host.request, 0, 3, nullptr, nullptr, refcon(), CountingKernel16,
                              out16.def()),
              9);
    EXPECT_EQ(Captured().kernel16, CountingKernel16);

    // No handling of their own: the host's exceptions, ints included, pass through.
    host.FailCall("Iterate8", 2, {FaultKind::kThrowInt, 4});
    EXPECT_THROW(IteratePixels8(&host.request, 0, 3, nullptr, nullptr, refcon(), CountingKernel8,
                                out8.def()),
                 int);
    host.FailCall("Iterate16", 2, {FaultKind::kThrowBadAlloc, 0});
    EXPECT_THROW(IteratePixels16(&host.request, 0, 3, nullptr, nullptr, refcon(), CountingKernel16,
                                 out16.def()),
                 std::bad_alloc);
    EXPECT_EQ(host.Count("AcquireService"), 0) << "the integer depths use no named service";
}

}  // namespace
}  // namespace lentora::test
