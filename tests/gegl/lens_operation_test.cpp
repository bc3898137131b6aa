// SPDX-License-Identifier: Apache-2.0
// The GEGL operation's core without GEGL: the output rectangle and the render of a region, from
// and into GEGL's R, G, B, A order, against the runtime's own render of the same image (in the
// sanitizer builds too, where the gegl program cannot load the plug-in).
#include "bindings/gegl/lens_operation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "lentora_host/errors.h"
#include "lentora_host/lens_controls.h"

namespace {

using lentora::gegl::LensOperation;
using lentora::gegl::LensValues;
namespace host = lentora::host;

constexpr int32_t kWidth = 40;
constexpr int32_t kHeight = 30;

/// A plate with alpha: R, G, B, A floats, premultiplied.
std::vector<float> Plate() {
    std::vector<float> rgba(static_cast<size_t>(kWidth) * kHeight * 4);
    for (int32_t y = 0; y < kHeight; ++y) {
        for (int32_t x = 0; x < kWidth; ++x) {
            float* p = &rgba[(static_cast<size_t>(y) * kWidth + x) * 4];
            const float a = 0.25f + 0.75f * static_cast<float>(x + y) / (kWidth + kHeight);
            p[0] = a * static_cast<float>(x % 7) / 7.0f;
            p[1] = a * static_cast<float>(y % 5) / 5.0f;
            p[2] = a * 0.5f;
            p[3] = a;
        }
    }
    return rgba;
}

/// The runtime's render of the plate with the same values, over everything the effect produces.
host::RenderResult Reference(const std::vector<float>& rgba, const LensValues& v) {
    const std::unique_ptr<host::Module> module = lentora::gegl::LinkedModule();
    host::Effect effect(*module);
    effect.SetValue(host::kLensFov, host::ParamValue::Constant(v.fov));
    effect.SetValue(host::kLensReverse, host::ParamValue::Constant(v.reverse ? 1 : 0));
    effect.SetValue(host::kLensOrientation, host::ParamValue::Constant(v.orientation));
    effect.SetValue(host::kLensCenter,
                    host::ParamValue::Constant(v.center_x * kWidth, v.center_y * kHeight));
    effect.SetValue(host::kLensOptimal, host::ParamValue::Constant(v.optimal ? 1 : 0));
    effect.SetValue(host::kLensResize, host::ParamValue::Constant(v.resize));
    effect.Refresh();
    const host::Image input = host::Image::FromInterleaved(
        kWidth, kHeight, host::PixelDepth::kFloat, rgba.data(), 4, host::AlphaMode::kAssociated);
    host::RenderSettings settings;
    settings.quality = v.quality;
    settings.filter = v.filter;
    return effect.Render(input, settings);
}

TEST(LensOperation, DeclaresLentorasControls) {
    const std::vector<host::ControlInfo> controls = lentora::gegl::DeclaredControls();
    ASSERT_GE(controls.size(), std::size(host::kLensControls));
    for (const host::LensControlSlot& slot : host::kLensControls) {
        EXPECT_EQ(controls[slot.index - 1].kind, slot.kind) << slot.name;
    }
}

// A region that reaches beyond what the effect produces, at an offset from the output's
// corner: every pixel equals the runtime's render there, the rest is transparent; and the
// output rectangle is the runtime's.
TEST(LensOperation, RegionsEqualTheRuntimesRenderBitForBit) {
    const std::vector<float> rgba = Plate();
    struct Case {
        const char* name;
        LensValues values;
    };
    LensValues grown;
    grown.fov = 90;
    grown.reverse = true;
    grown.resize = 2;
    LensValues introduced;
    introduced.fov = 70;
    introduced.orientation = 3;
    introduced.center_x = 0.25;
    introduced.filter = host::Filter::kLanczos3;
    LensValues draft;
    draft.fov = 120;
    draft.reverse = true;
    draft.resize = 3;
    draft.quality = host::Quality::kDraft;
    const Case cases[] = {{"grown", grown}, {"introduced", introduced}, {"draft", draft}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const host::RenderResult ref = Reference(rgba, c.values);
        LensOperation op;
        const host::Rect rect = op.OutputRect(kWidth, kHeight, c.values);
        EXPECT_EQ(rect, (host::Rect{-ref.origin_x, -ref.origin_y, ref.output.Width() - ref.origin_x,
                                    ref.output.Height() - ref.origin_y}));
        const host::Rect region{rect.left + 3, rect.top - 2, rect.right + 4, rect.bottom - 5};
        std::vector<float> out(static_cast<size_t>(region.Width()) * region.Height() * 4, -1.0f);
        op.Render(rgba.data(), kWidth, kHeight, c.values, region, out.data());
        int64_t differing = 0;
        for (int32_t y = region.top; y < region.bottom; ++y) {
            for (int32_t x = region.left; x < region.right; ++x) {
                const float* got = &out[(static_cast<size_t>(y - region.top) * region.Width() +
                                         (x - region.left)) *
                                        4];
                const int32_t rx = x + ref.origin_x;
                const int32_t ry = y + ref.origin_y;
                ZR_PixelFloat want{0, 0, 0, 0};
                if (rx >= 0 && ry >= 0 && rx < ref.output.Width() && ry < ref.output.Height()) {
                    want = ref.output.Row<ZR_PixelFloat>(ry)[rx];
                }
                if (got[0] != want.red || got[1] != want.green || got[2] != want.blue ||
                    got[3] != want.alpha) {
                    ++differing;
                }
            }
        }
        EXPECT_EQ(differing, 0);
    }
}

TEST(LensOperation, AValueOutsideItsRangeIsRefusedWithTheControlsName) {
    const std::vector<float> rgba = Plate();
    LensValues values;
    values.fov = 200;
    LensOperation op;
    std::vector<float> out(static_cast<size_t>(kWidth) * kHeight * 4);
    try {
        op.Render(rgba.data(), kWidth, kHeight, values, host::Rect{0, 0, kWidth, kHeight},
                  out.data());
        FAIL() << "rendered with a field of view of 200";
    } catch (const host::HostError& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("Field Of View"));
    }
    // The same operation renders again once the value is good.
    values.fov = 30;
    EXPECT_NO_THROW(op.Render(rgba.data(), kWidth, kHeight, values,
                              host::Rect{0, 0, kWidth, kHeight}, out.data()));
}

}  // namespace
