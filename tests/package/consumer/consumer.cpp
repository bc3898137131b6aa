// SPDX-License-Identifier: Apache-2.0
// A tiny host built against the installed package: loads the installed module, sets the field of
// view, renders one frame of a small opaque gradient and checks that the output is the size the
// effect announced and not blank. Prints one line and exits 0 when it all worked.
#include <cstdio>
#include <exception>

#include "lentora_host/effect.h"
#include "lentora_host/errors.h"
#include "lentora_host/module.h"

int main() {
    using namespace lentora::host;
    try {
        const Module module(LENTORA_INSTALLED_MODULE);
        Effect effect(module);
        effect.SetValue(1, ParamValue::Constant(90.0));

        constexpr int32_t kWidth = 64;
        constexpr int32_t kHeight = 36;
        Image input(kWidth, kHeight, PixelDepth::k8);
        for (int32_t y = 0; y < kHeight; ++y) {
            for (int32_t x = 0; x < kWidth; ++x) {
                input.SetNormalized(x, y, {1.0f, x / float(kWidth), y / float(kHeight), 0.5f});
            }
        }
        RenderSettings settings;
        settings.path = RenderPath::kRegion;
        const Rect announced = effect.OutputRect(input, settings);
        const RenderResult result = effect.Render(input, settings);
        if (result.output.Width() != announced.Width() ||
            result.output.Height() != announced.Height()) {
            std::fprintf(stderr, "consumer: output %d x %d, announced %d x %d\n",
                         result.output.Width(), result.output.Height(), announced.Width(),
                         announced.Height());
            return 1;
        }
        const auto centre =
            result.output.GetNormalized(result.output.Width() / 2, result.output.Height() / 2);
        if (centre[0] != 1.0f) {
            std::fprintf(stderr, "consumer: the centre of the output is not opaque\n");
            return 1;
        }
        std::printf("consumer: rendered %d x %d with %s\n", result.output.Width(),
                    result.output.Height(), effect.Info().display_name.c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "consumer: %s\n", e.what());
        return 1;
    }
}
