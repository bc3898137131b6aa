// SPDX-License-Identifier: Apache-2.0
// Output geometry of both paths: the size and origin that frame preparation answers, and the
// rectangles that region negotiation requests and reports, at full and at proxy resolution.
#include "geometry/frame.h"

#include <optional>
#include <ostream>

#include "params/params.h"
#include "tests/support/render_fixture.h"

// Comparison and printing of the host's rectangle, found by argument-dependent lookup.
static bool operator==(const ZR_Rect& a, const ZR_Rect& b) {
    // Edges are compared one by one, so two empty rectangles with different edges are not equal;
    // the tests rely on this to tell an unwritten or empty rectangle from another.
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

static std::ostream& operator<<(std::ostream& out, const ZR_Rect& r) {
    return out << "(" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << ")";
}

namespace lentora::test {
namespace {

class FrameTest : public RenderTest {
protected:
    // The host's reply is not cleared here, so a second call within one test starts from what the
    // first one left in it.
    ZR_Err Prepare() { return PrepareFrame(host.request, host.reply, host.ParamList()); }
    // The count runs on across calls until the host is reset, so tests with several calls compare
    // running totals.
    int64_t SamplingAcquired() const { return host.AcquireCount(kSamplingSuite); }
    int64_t SamplingReleased() const { return host.ReleaseCount(kSamplingSuite); }
};

TEST_F(FrameTest, OutputSizeAndOrigin) {
    struct Case {
        const char* what;
        double fov;
        bool reverse;
        bool optimal;
        // The resize choice as its position in the list: 1 is Off, 2 Max 2X, 3 Max 4X and 4
        // Unlimited.
        int32_t resize;
        int32_t center_x;
        int32_t width, height, origin_x, origin_y;
        // Whether the sampling suite should be acquired, which shows from outside if the growth
        // test passed.
        bool sampler;
    };
    // The origin is the negated left and top of the expanded bounds. At 30 degrees these run from
    // -51 to 1971, giving a width of 2022 and an origin of 51. With the centre at 1700 the 1920
    // added columns all go to the left, so the origin is 1920; at 300 they go to the right and it
    // is 0.
    const Case cases[] = {
        {"resize Off", 90, true, false, 1, 960, 1920, 1080, 0, 0, false},
        {"distortion introduced", 90, false, false, 2, 960, 1920, 1080, 0, 0, false},
        {"field of view 0", 0, true, false, 2, 960, 1920, 1080, 0, 0, false},
        {"field of view 180", 180, true, false, 2, 960, 1920, 1080, 0, 0, false},
        {"90 Max 2X", 90, true, false, 2, 960, 3840, 2160, 960, 540, true},
        {"90 Max 4X", 90, true, false, 3, 960, 7680, 4320, 2880, 1620, true},
        {"90 Unlimited", 90, true, false, 4, 960, 29998, 29998, 14998, 14998, true},
        {"30 Max 2X", 30, true, false, 2, 960, 2022, 1140, 51, 30, true},
        {"30 Max 4X", 30, true, false, 3, 960, 2022, 1140, 51, 30, true},
        {"30 Unlimited", 30, true, false, 4, 960, 2022, 1140, 51, 30, true},
        {"30 optimal", 30, true, true, 2, 960, 2126, 1198, 103, 59, true},
        {"90 Max 2X centre 300", 90, true, false, 2, 300, 3840, 2160, 0, 540, true},
        {"90 Max 2X centre 1700", 90, true, false, 2, 1700, 3840, 2160, 1920, 540, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the call counts, so that each row can expect exactly one or no acquisition.
        host.Reset();
        UseInput(ZR_DEPTH_8, 1920, 1080);
        host.SetCenter(c.center_x * kFixed, 540 * kFixed);
        SetLens(c.fov, c.reverse, c.optimal, c.resize);
        ASSERT_EQ(Prepare(), 0);
        EXPECT_EQ(host.reply.width, c.width);
        EXPECT_EQ(host.reply.height, c.height);
        EXPECT_EQ(host.reply.origin_x, c.origin_x);
        EXPECT_EQ(host.reply.origin_y, c.origin_y);
        EXPECT_EQ(SamplingAcquired(), c.sampler ? 1 : 0);
        // Each acquisition must be matched by one release before the call returns.
        EXPECT_EQ(SamplingReleased(), c.sampler ? 1 : 0);
        EXPECT_EQ(host.reply.out_flags, 0u);
        ExpectNothingHeld();
    }
}

TEST_F(FrameTest, GrowthTestBoundsOfTheFieldOfView) {
    SetLens(90, true, false, 2);
    // The field of view has 16 fractional bits: 0xB40000 is 180 times 65536, and this is 1/65536
    // of a degree less.
    host.SetFov(0xB3FFFF);
    ASSERT_EQ(Prepare(), 0);
    EXPECT_EQ(SamplingAcquired(), 1) << "just below 180 degrees grows";
    host.SetFov(0xB40000);
    ASSERT_EQ(Prepare(), 0);
    // Still 1, the total left by the previous call, so this call acquired nothing.
    EXPECT_EQ(SamplingAcquired(), 1) << "180 degrees does not";
    // The call without growth must write the plain width again over the larger one from the call
    // before.
    EXPECT_EQ(host.reply.width, 1920);
    host.SetFov(1);
    ASSERT_EQ(Prepare(), 0);
    EXPECT_EQ(SamplingAcquired(), 2) << "the smallest positive value grows";
}

TEST_F(FrameTest, InputLayerSizeDecidesNotTheRequest) {
    // At half resolution the input layer is 960 x 540 while the request keeps 1920 x 1080.
    UseInput(ZR_DEPTH_8, 960, 540);
    // Larger than the input layer on purpose: growing from this width would give 3840 instead of
    // the 1920 expected below.
    host.request.width = 1920;
    host.request.height = 1080;
    host.request.downsample_x = {1, 2};
    host.request.downsample_y = {1, 2};
    // The centre is given in pixels of the reduced layer, so its middle is 480, 270.
    host.SetCenter(480 * kFixed, 270 * kFixed);
    SetLens(90, true, false, 2);
    ASSERT_EQ(Prepare(), 0);
    // Twice the layer's 960 columns. The 960 added are split evenly, which gives the origin of
    // 480.
    EXPECT_EQ(host.reply.width, 1920);
    EXPECT_EQ(host.reply.height, 1080);
    EXPECT_EQ(host.reply.origin_x, 480);
    EXPECT_EQ(host.reply.origin_y, 270);
}

TEST_F(FrameTest, FailuresOfFramePreparation) {
    SetLens(90, true, false, 2);
    // Marks that no successful answer here would produce, so any write to the reply before the
    // failure shows up.
    host.reply.width = 77;
    host.reply.origin_x = 5;
    // The fourth parameter read fails with code 6, and preparation has to hand that same code
    // back.
    host.FailCall("ReadParam", 4, {FaultKind::kError, 6});
    EXPECT_EQ(Prepare(), 6);
    EXPECT_EQ(host.reply.width, 77) << "the reply is left as the host passed it";
    EXPECT_EQ(host.reply.origin_x, 5);
    EXPECT_EQ(SamplingAcquired(), 0);

    // Without the float sampling service the answer is still computed; the message stays.
    host.SetServiceMode(kSamplingSuite, ServiceMode::kRefuse);
    EXPECT_EQ(Prepare(), 0);
    // The same geometry as with the service present, so the bounds do not depend on it.
    EXPECT_EQ(host.reply.width, 3840);
    EXPECT_EQ(host.reply.origin_x, 960);
    EXPECT_EQ(host.reply.out_flags & ZR_OUT_FLAG_DISPLAY_ERROR, ZR_OUT_FLAG_DISPLAY_ERROR);
    EXPECT_STREQ(host.reply.message, "Not able to acquire VUDE Suite.");
    // A refused acquisition must not be followed by a release.
    EXPECT_EQ(SamplingReleased(), 0);
}

TEST_F(FrameTest, ParameterListAndSnapshotDisagreeingOnTheFieldOfView) {
    // The growth test reads the parameter list, the model the snapshot. When the list says 90
    // and the value read for the time says 0, the model is not built: the bounds are computed
    // on the Sampler's zeroed model, which puts every probe outside the lens, and nothing reads
    // through the Sampler's unset request.
    SetLens(0, true, false, 2);
    // A copy, so that the change below reaches the parameter list but not the host's own record,
    // which still says 0.
    ParamRecord listed = host.Param(kParamFov);
    listed.u.slider.value = 90 * kFixed;
    host.ParamList()[kParamFov] = &listed;
    ASSERT_EQ(Prepare(), 0);
    // With every probe outside the lens the bounds are held by the Max 2X limit alone, hence twice
    // the input in each direction.
    EXPECT_EQ(host.reply.width, 3840);
    EXPECT_EQ(host.reply.height, 2160);
    EXPECT_EQ(host.reply.origin_x, 960);
    EXPECT_EQ(host.reply.origin_y, 540);
    EXPECT_EQ(host.SqrtCalls(), 0) << "no mapping reached the host's math";
    ExpectNothingHeld();
    // The list still points at a local variable, so it is put back before that variable goes out
    // of scope.
    host.ParamList()[kParamFov] = &host.Param(kParamFov);
}

class NegotiateTest : public RenderTest {
protected:
    NegotiateTest() { host.SetCenter(960 * kFixed, 540 * kFixed); }

    /// Negotiates for the host's rectangle with the given input result; result starts as marks.
    ZR_Err Negotiate(const ZR_Rect& asked, std::optional<InputResult> input_result = std::nullopt) {
        // Without a given input result the host keeps the one it already has.
        if (input_result) host.SetInputResult(*input_result);
        // Both records are rebuilt for each call, so nothing from an earlier negotiation can
        // satisfy a later check.
        region_request = RegionRequest{};
        region_request.rect = asked;
        // Together with the two values below, this is non-zero so that a test can see these
        // members being carried into the input request.
        region_request.field = 3;
        region_request.channel_mask = 0xF;
        region_request.preserve_rgb_of_zero_alpha = 1;
        result = RegionResult{};
        // A rectangle that still equals the mark afterwards was never written.
        result.produced_rect = kMark;
        result.reachable_rect = kMark;
        RenderExtra extra = host.NegotiateExtra(&region_request, &result);
        return NegotiateRegion(host.request, host.reply, &extra);
    }
    // Needs at least one recorded input request, since the last element of an empty list may not
    // be read.
    ZR_Rect Requested() const { return host.RequestedRegions().back().rect; }

    static constexpr ZR_Rect kMark{1, 2, 3, 4};
    static constexpr ZR_Rect kWhole{0, 0, 1920, 1080};
    RegionRequest region_request{};
    RegionResult result{};
};

InputResult Both(const ZR_Rect& rect) {
    InputResult input{};
    input.produced_rect = rect;
    input.reachable_rect = rect;
    return input;
}

TEST_F(NegotiateTest, WithoutGrowthTheInputIsCoveredAndTheProducedRectCut) {
    SetLens(90, true, false, 1);
    ASSERT_EQ(Negotiate({100, 100, 300, 300}, Both(kWhole)), 0);
    // The host asked for a part, yet the whole input is requested; the host's rectangle then cuts
    // the produced rectangle but not the reachable one.
    EXPECT_EQ(Requested(), kWhole);
    EXPECT_EQ(result.produced_rect, (ZR_Rect{100, 100, 300, 300}));
    EXPECT_EQ(result.reachable_rect, kWhole);
    EXPECT_EQ(host.AcquireCount(kSamplingSuite), 0);

    ASSERT_EQ(Negotiate({0, 0, 0, 0}, Both(kWhole)), 0);
    EXPECT_EQ(Requested(), kWhole) << "an empty host rectangle asks for the whole input";
}

TEST_F(NegotiateTest, GrowthJoinsTheExpandedRectangle) {
    SetLens(90, true, false, 2);
    const ZR_Rect expanded{-960, -540, 2880, 1620};
    ASSERT_EQ(Negotiate(expanded, Both(kWhole)), 0);
    // The request joins the host's rectangle with the input layer, and here the first already
    // contains the second.
    EXPECT_EQ(Requested(), expanded);
    EXPECT_EQ(result.produced_rect, expanded);
    EXPECT_EQ(result.reachable_rect, expanded);
    EXPECT_EQ(host.AcquireCount(kSamplingSuite), 1);
    EXPECT_EQ(host.ReleaseCount(kSamplingSuite), 1);

    ASSERT_EQ(Negotiate(kWhole, Both(kWhole)), 0);
    EXPECT_EQ(Requested(), kWhole);
    EXPECT_EQ(result.produced_rect, kWhole) << "cut to the host's rectangle";
    EXPECT_EQ(result.reachable_rect, expanded) << "not cut";

    host.SetCenter(300 * kFixed, 540 * kFixed);
    ASSERT_EQ(Negotiate(kWhole, Both(kWhole)), 0);
    // The left edge cannot go below 0 with this centre, so the window keeps its width of 3840 and
    // reaches right to 3840.
    EXPECT_EQ(result.reachable_rect, (ZR_Rect{0, -540, 3840, 1620}));
    host.SetCenter(1700 * kFixed, 540 * kFixed);
    ASSERT_EQ(Negotiate(kWhole, Both(kWhole)), 0);
    EXPECT_EQ(result.reachable_rect, (ZR_Rect{-1920, -540, 1920, 1620}));

    host.SetCenter(960 * kFixed, 540 * kFixed);
    SetLens(30, true, false, 4);
    ASSERT_EQ(Negotiate(kWhole, Both(kWhole)), 0);
    // The width is 1971 + 51 = 2022, matching the size and origin that frame preparation answers
    // for 30 degrees.
    EXPECT_EQ(result.reachable_rect, (ZR_Rect{-51, -30, 1971, 1110}));
    ExpectNothingHeld();
}

TEST_F(NegotiateTest, InputResultsThatLeaveRectanglesAlone) {
    SetLens(90, true, false, 2);
    InputResult given = Both(kWhole);
    given.produced_rect = {5, 0, 5, 10};
    ASSERT_EQ(Negotiate(kWhole, given), 0);
    EXPECT_EQ(result.produced_rect, kMark) << "equal left and right edges: not written";
    EXPECT_EQ(result.reachable_rect, (ZR_Rect{-960, -540, 2880, 1620}));

    given = Both(kWhole);
    given.reachable_rect = {0, 0, 0, 0};
    ASSERT_EQ(Negotiate(kWhole, given), 0);
    EXPECT_EQ(result.reachable_rect, (ZR_Rect{-960, -540, 2880, 1620}));

    // A request of width 0 asks for exactly the host's rectangle.
    host.request.width = 0;
    ASSERT_EQ(Negotiate({10, 20, 30, 40}, Both(kWhole)), 0);
    EXPECT_EQ(Requested(), (ZR_Rect{10, 20, 30, 40}));
    ASSERT_EQ(Negotiate({10, 20, 10, 40}, Both(kWhole)), 0);
    EXPECT_EQ(Requested(), (ZR_Rect{10, 20, 10, 40})) << "also when the host's rectangle is empty";
}

TEST_F(NegotiateTest, RequestInputGetsTheCopyAndTheTime) {
    host.request.current_time = 48;
    host.request.time_step = 2;
    host.request.time_scale = 25;
    ASSERT_EQ(Negotiate({100, 100, 300, 300}, Both(kWhole)), 0);
    const auto calls = host.CallsNamed("RequestInput");
    ASSERT_EQ(calls.size(), 1u);
    // After two zeros come the four edges of the requested rectangle, then the current time, the
    // time step and the time scale.
    EXPECT_EQ(calls[0].args, (std::vector<int64_t>{0, 0, 0, 0, 1920, 1080, 48, 2, 25}));
    const RegionRequest sent = host.RequestedRegions().back();
    EXPECT_EQ(sent.field, 3);
    EXPECT_EQ(sent.channel_mask, 0xFu);
    EXPECT_EQ(sent.preserve_rgb_of_zero_alpha, 1);
    // The request was widened to the whole input, so the widening must have been done on a copy.
    EXPECT_EQ(region_request.rect, (ZR_Rect{100, 100, 300, 300}))
        << "the host's record is read only";
    EXPECT_EQ(host.BadEffectRefs(), 0);
}

TEST_F(NegotiateTest, FailuresLeaveTheResultUnwritten) {
    SetLens(90, true, false, 2);
    host.FailCall("RequestInput", 1, {FaultKind::kError, 8});
    EXPECT_EQ(Negotiate(kWhole, Both(kWhole)), 8);
    EXPECT_EQ(result.produced_rect, kMark);
    EXPECT_EQ(result.reachable_rect, kMark);
    // The input request fails before any bounds are computed, so the sampling suite is never
    // reached.
    EXPECT_EQ(host.AcquireCount(kSamplingSuite), 0);

    host.FailCall("ReadParam", 7, {FaultKind::kError, 6});  // the first read of the second call
    EXPECT_EQ(Negotiate(kWhole, Both(kWhole)), 6);
    // The total is still the one request of the first negotiation: parameters are read before the
    // input is requested.
    EXPECT_EQ(host.Count("RequestInput"), 1) << "the input is not requested";
    EXPECT_EQ(result.reachable_rect, kMark);

    // Without the float sampling service the negotiation goes on; its message stays.
    host.SetServiceMode(kSamplingSuite, ServiceMode::kRefuse);
    ASSERT_EQ(Negotiate(kWhole, Both(kWhole)), 0);
    EXPECT_EQ(result.reachable_rect, (ZR_Rect{-960, -540, 2880, 1620}));
    EXPECT_STREQ(host.reply.message, "Not able to acquire VUDE Suite.");
    ExpectNothingHeld();
}

TEST_F(NegotiateTest, ProxyResolutionUsesTheInputLayersSize) {
    struct Case {
        const char* what;
        int32_t width, height;
        ZR_Ratio x, y;
        ZR_Rect whole;
    };
    // Each side is multiplied by its ratio and rounded up: 1921 at 1/2 is 960.5 and becomes 961. A
    // ratio with a zero or negative term counts as full resolution.
    const Case cases[] = {
        {"half", 1920, 1080, {1, 2}, {1, 2}, {0, 0, 960, 540}},
        {"odd size rounds up", 1921, 1081, {1, 2}, {1, 2}, {0, 0, 961, 541}},
        {"quarter by half", 1920, 1080, {1, 4}, {1, 2}, {0, 0, 480, 540}},
        {"two halves", 1920, 1080, {2, 4}, {2, 4}, {0, 0, 960, 540}},
        {"full", 1920, 1080, {1, 1}, {1, 1}, {0, 0, 1920, 1080}},
        {"zero denominator", 1920, 1080, {1, 0}, {1, 0}, {0, 0, 1920, 1080}},
        {"zero numerator", 1920, 1080, {0, 2}, {-1, 2}, {0, 0, 1920, 1080}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host.request.width = c.width;
        host.request.height = c.height;
        host.request.downsample_x = c.x;
        host.request.downsample_y = c.y;
        // Resize Off keeps the expanded bounds out, so both rectangles show the layer's size
        // alone.
        SetLens(90, true, false, 1);
        // An empty host rectangle makes the request cover the whole layer, which exposes the
        // computed size.
        ASSERT_EQ(Negotiate({0, 0, 0, 0}, Both(c.whole)), 0);
        EXPECT_EQ(Requested(), c.whole);
        EXPECT_EQ(result.reachable_rect, c.whole);
    }

    // With growth at half resolution, the reachable rectangle is the one frame preparation
    // answers for the 960 x 540 input layer.
    host.request.width = 1920;
    host.request.height = 1080;
    host.request.downsample_x = {1, 2};
    host.request.downsample_y = {1, 2};
    host.SetCenter(480 * kFixed, 270 * kFixed);
    SetLens(90, true, false, 2);
    ASSERT_EQ(Negotiate({0, 0, 0, 0}, Both({0, 0, 960, 540})), 0);
    // The 960 x 540 layer doubled about its middle: 480 columns are added on each side and 270
    // rows above and below.
    EXPECT_EQ(result.reachable_rect, (ZR_Rect{-480, -270, 1440, 810}));
    // The host asked for an empty rectangle, so cutting to it leaves nothing produced, while the
    // reachable rectangle stays whole.
    EXPECT_EQ(result.produced_rect, (ZR_Rect{0, 0, 0, 0}));
}

}  // namespace
}  // namespace lentora::test
