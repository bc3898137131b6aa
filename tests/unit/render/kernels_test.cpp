// SPDX-License-Identifier: Apache-2.0
// Pixel kernels: the mapping, the sampling operation and its arguments for each of the twelve, the
// footprint only for area samples, and the first channel cleared outside the lens.
#include "render/kernels.h"

#include <cstring>
#include <memory>

#include "lens/lens_model.h"
#include "params/params.h"
#include "render/sampler.h"
#include "tests/support/render_fixture.h"

namespace lentora::test {
namespace {

// The kernels are called directly here, with no iteration around them. BuildSampler makes a
// Sampler with a known lens and empties the host's log, a test runs a kernel at one pixel, and the
// log then shows which sampling operation was called and with what coordinates and footprint.
// Outside the lens the log must stay empty and the pixel itself is checked. The last test needs no
// host and checks the table that maps the two flags to a family.
class KernelTest : public RenderTest {
protected:
    /// A Sampler with the reference lens built in it, distortion introduced or removed.
    std::unique_ptr<Sampler> BuildSampler(bool reverse, int32_t quality) {
        // Set before the Sampler is made, because its constructor takes the request.
        host.request.quality = quality;
        auto sampler = std::make_unique<Sampler>(host.request, host.reply);
        LensSettings settings;
        settings.fov_degrees = 90.0;
        settings.reverse = reverse;
        settings.orientation = kHorizontal;
        // With the centre at (960, 540), the test pixel (1500, 540) lies 540 pixels to its right
        // on the same row.
        settings.center_x = 960.0f;
        settings.center_y = 540.0f;
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so
        // cannot stand in a function that returns one.
        EXPECT_EQ(BuildLensModel(host.request, settings, input.def(), *sampler), 0);
        // Drops what the set-up logged, so that a kernel's sampling call is the only entry the
        // tests find.
        host.ClearLog();
        return sampler;
    }
};

/// One kernel at (1500, 540), quality 1, with the host call it must make.
struct KernelCase {
    const char* kernel_name;
    bool reverse;  // the model the family is used with
    // One signature for all depths. The kernels differ in their pixel type, so RunKernel hides it.
    ZR_Err (*run)(Sampler& sampler, int32_t x, int32_t y);
    const char* call;
    std::vector<int64_t> args;  // x, y, x radius, y radius, area as the host received them
};

// The kernel is a template argument and not a parameter, so each instance is a plain function that
// fits KernelCase::run.
template <typename Pixel, ZR_Err (*Kernel)(void*, int32_t, int32_t, const Pixel*, Pixel*)>
ZR_Err RunKernel(Sampler& sampler, int32_t x, int32_t y) {
    Pixel out{};
    // The source pixel is null: a kernel gets its colour through the sampling call and must not
    // read this argument.
    return Kernel(&sampler, x, y, nullptr, &out);
}

// Coordinates and radii are 16.16 fixed point. 105742857 / 65536 is about 1613.51, so pixel 1500
// reads further out. The radii are about 1.32 and 0.5 pixels, and the area is the product of the
// two diameters: 2.64 x 1 = 2.64, or 172948.
const std::vector<int64_t> kForwardArea = {105742857, 35396321, 86474, 32768, 172948};
// About 1430.48, so the reverse mapping reads nearer to the centre than 1500. The zeros are the
// footprint of a point sample.
const std::vector<int64_t> kReversePoint = {93748046, 35385225, 0, 0, 0};
const std::vector<int64_t> kForwardOptimalArea = {96060854, 35387364, 44534, 32768, 89068};
// About 1584.16, where the plain reverse kernel reads at 1430.48.
const std::vector<int64_t> kReverseOptimalPoint = {103819440, 35394542, 0, 0, 0};

TEST_F(KernelTest, EachKernelMapsAndSamplesWithItsFamilyAndDepth) {
    const KernelCase cases[] = {
        {"KernelForward8", false, RunKernel<ZR_Pixel8, KernelForward8>, "AreaSample8",
         kForwardArea},
        {"KernelForward16", false, RunKernel<ZR_Pixel16, KernelForward16>, "AreaSample16",
         kForwardArea},
        {"KernelForwardFloat", false, RunKernel<ZR_PixelFloat, KernelForwardFloat>,
         "AreaSampleFloat", kForwardArea},
        {"KernelReverse8", true, RunKernel<ZR_Pixel8, KernelReverse8>, "PointSample8",
         kReversePoint},
        {"KernelReverse16", true, RunKernel<ZR_Pixel16, KernelReverse16>, "PointSample16",
         kReversePoint},
        {"KernelReverseFloat", true, RunKernel<ZR_PixelFloat, KernelReverseFloat>,
         "PointSampleFloat", kReversePoint},
        {"KernelForwardOptimal8", false, RunKernel<ZR_Pixel8, KernelForwardOptimal8>, "AreaSample8",
         kForwardOptimalArea},
        {"KernelForwardOptimal16", false, RunKernel<ZR_Pixel16, KernelForwardOptimal16>,
         "AreaSample16", kForwardOptimalArea},
        {"KernelForwardOptimalFloat", false, RunKernel<ZR_PixelFloat, KernelForwardOptimalFloat>,
         "AreaSampleFloat", kForwardOptimalArea},
        {"KernelReverseOptimal8", true, RunKernel<ZR_Pixel8, KernelReverseOptimal8>, "PointSample8",
         kReverseOptimalPoint},
        {"KernelReverseOptimal16", true, RunKernel<ZR_Pixel16, KernelReverseOptimal16>,
         "PointSample16", kReverseOptimalPoint},
        {"KernelReverseOptimalFloat", true, RunKernel<ZR_PixelFloat, KernelReverseOptimalFloat>,
         "PointSampleFloat", kReverseOptimalPoint},
    };
    for (const KernelCase& c : cases) {
        SCOPED_TRACE(c.kernel_name);
        // A new Sampler for each row, since the lens model depends on the direction. High quality
        // makes the forward kernels sample an area, while the reverse ones take a point sample
        // even so.
        auto sampler = BuildSampler(c.reverse, ZR_QUALITY_HIGH);
        SampleRequest before;
        // Copied as raw bytes, padding included, so that the memcmp below cannot differ on bytes
        // an ordinary copy may leave out.
        std::memcpy(&before, &sampler->sample_template, sizeof before);

        EXPECT_EQ(c.run(*sampler, 1500, 540), 0);

        const std::vector<HostCall> calls = host.Calls();
        // Must stop the test on failure, as the next lines index the first call.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].name, c.call);
        EXPECT_EQ(calls[0].args, c.args);
        EXPECT_EQ(std::memcmp(&before, &sampler->sample_template, sizeof before), 0)
            << "the Sampler's template is never written";
        EXPECT_EQ(host.BadEffectRefs(), 0);
    }
}

TEST_F(KernelTest, PointSampleAtOtherQualitiesKeepsTheTemplatesFootprint) {
    // Anything other than high quality takes the point sample, values outside the usual ones
    // included.
    for (int32_t quality : {int32_t{ZR_QUALITY_DRAFT}, 2, -1}) {
        SCOPED_TRACE(quality);
        auto sampler = BuildSampler(false, quality);
        // Marks in the template's footprint show that the point sample gets the template's values.
        sampler->sample_template.x_radius = 11;
        sampler->sample_template.y_radius = 22;
        sampler->sample_template.area = 33;
        ZR_Pixel8 out{};
        EXPECT_EQ(KernelForward8(sampler.get(), 1500, 540, nullptr, &out), 0);
        const std::vector<HostCall> calls = host.Calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].name, "PointSample8");
        // The position is the same as in kForwardArea, so the quality changes the footprint and
        // the operation but not the mapping.
        EXPECT_EQ(calls[0].args, (std::vector<int64_t>{105742857, 35396321, 11, 22, 33}));
        EXPECT_EQ(out.blue, static_cast<uint8_t>(SampleOp::kPoint8)) << "the host wrote the pixel";
    }
}

TEST_F(KernelTest, TheSampleRequestHandedOnIsTheTemplatesCopy) {
    // Static because the lambda below has to become a plain function pointer and so cannot capture
    // locals.
    static SampleRequest seen;
    static const SampleRequest* seen_address;
    host.utils.AreaSample8 = [](void*, int32_t, int32_t, const SampleRequest* request,
                                ZR_Pixel8*) -> ZR_Err {
        // Copied during the call. The address is kept only for comparison and is not followed
        // afterwards.
        seen = *request;
        seen_address = request;
        return 0;
    };
    auto sampler = BuildSampler(false, ZR_QUALITY_HIGH);
    sampler->sample_template.host_fields[7] = 77;
    ZR_Pixel8 out{};
    EXPECT_EQ(KernelForward8(sampler.get(), 1500, 540, nullptr, &out), 0);
    // A kernel fills in a request of its own for each call, which is what lets several threads
    // share one Sampler.
    EXPECT_NE(seen_address, &sampler->sample_template);
    EXPECT_EQ(seen.source_layer, input.def());
    // Fields the kernel does not set itself must arrive with the template's values.
    EXPECT_EQ(seen.host_fields[7], 77);
    EXPECT_EQ(seen.reserved0, 0);
    EXPECT_EQ(seen.x_radius, 86474);
}

TEST_F(KernelTest, OutsideTheLensOnlyTheFirstChannelIsCleared) {
    auto sampler = BuildSampler(false, ZR_QUALITY_HIGH);

    ZR_Pixel8 out8{9, 9, 9, 9};
    // The corner is 960 pixels left of the centre and 540 above it, outside a 90-degree lens. That
    // is no error: the kernel returns 0.
    EXPECT_EQ(KernelForward8(sampler.get(), 0, 0, nullptr, &out8), 0);
    EXPECT_EQ(out8.alpha, 0);
    EXPECT_EQ(out8.red, 9);
    EXPECT_EQ(out8.green, 9);
    EXPECT_EQ(out8.blue, 9);

    ZR_Pixel16 out16{0xABAB, 0xABAB, 0xABAB, 0xABAB};
    EXPECT_EQ(KernelForward16(sampler.get(), 0, 0, nullptr, &out16), 0);
    EXPECT_EQ(out16.alpha, 0);
    EXPECT_EQ(out16.red, 0xABAB);
    EXPECT_EQ(out16.green, 0xABAB);
    EXPECT_EQ(out16.blue, 0xABAB);

    // Four different values, so a channel that was swapped or overwritten would show.
    ZR_PixelFloat out_float{0.5f, 0.25f, 0.75f, 2.0f};
    EXPECT_EQ(KernelForwardFloat(sampler.get(), 0, 0, nullptr, &out_float), 0);
    EXPECT_EQ(out_float.alpha, 0.0f);
    EXPECT_EQ(out_float.red, 0.25f);
    EXPECT_EQ(out_float.green, 0.75f);
    EXPECT_EQ(out_float.blue, 2.0f);

    // The optimal forward kernel with the scale of introduced distortion is outside at the
    // corner of a wider frame; the first channel goes, the rest stays.
    ZR_Pixel8 corner{9, 9, 9, 9};
    // Relative to the centre this is 1860 pixels left and 1040 up, since (0, 0) is not far enough
    // out to rely on here.
    EXPECT_EQ(KernelForwardOptimal8(sampler.get(), -900, -500, nullptr, &corner), 0);
    EXPECT_EQ(corner.alpha, 0);
    EXPECT_EQ(corner.red, 9);

    // Covers all four calls above, as the log was last emptied in BuildSampler.
    EXPECT_TRUE(host.Calls().empty()) << "no host operation outside the lens";
}

TEST_F(KernelTest, TheSamplingResultIsReturnedAsItComes) {
    auto sampler = BuildSampler(true, ZR_QUALITY_HIGH);
    // The kernel must not swallow or translate the host's code, in a point sample here and in an
    // area sample below.
    host.FailCall("PointSample8", 1, {FaultKind::kError, 7});
    ZR_Pixel8 out{};
    EXPECT_EQ(KernelReverse8(sampler.get(), 1500, 540, nullptr, &out), 7);

    auto forward = BuildSampler(false, ZR_QUALITY_HIGH);
    host.FailCall("AreaSampleFloat", 1, {FaultKind::kError, 12});
    ZR_PixelFloat out_float{};
    EXPECT_EQ(KernelForwardFloat(forward.get(), 1500, 540, nullptr, &out_float), 12);
}

TEST(KernelFamilies, TheFlagsChooseTheFamilyAndItsSite) {
    struct Row {
        bool optimal;
        bool reverse;
        ZR_Kernel8 kernel8;
        ZR_Kernel16 kernel16;
        ZR_KernelFloat kernel_float;
        int32_t site;
    };
    // The site is the number the driver reports when the depth is unknown, so each family needs
    // its own.
    const Row rows[] = {
        {true, true, KernelReverseOptimal8, KernelReverseOptimal16, KernelReverseOptimalFloat, 992},
        {true, false, KernelForwardOptimal8, KernelForwardOptimal16, KernelForwardOptimalFloat,
         997},
        {false, true, KernelReverse8, KernelReverse16, KernelReverseFloat, 1004},
        {false, false, KernelForward8, KernelForward16, KernelForwardFloat, 1009},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message()
                     << "optimal " << row.optimal << " reverse " << row.reverse);
        // Optimal comes first and reverse second. Both are bools, so a swapped call would still
        // compile and pick the wrong family.
        const KernelFamily& family = ChooseKernelFamily(row.optimal, row.reverse);
        EXPECT_EQ(family.kernel8, row.kernel8);
        EXPECT_EQ(family.kernel16, row.kernel16);
        EXPECT_EQ(family.kernel_float, row.kernel_float);
        EXPECT_EQ(family.site, row.site);
    }
}

}  // namespace
}  // namespace lentora::test
