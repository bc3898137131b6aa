// SPDX-License-Identifier: Apache-2.0
// The demo's pictures: the test chart, drawn by supersampling a function of the position, and the
// side-by-side comparison with labels in a small bitmap font.
#include "programs/lentora/chart.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "lentora_host/pixels.h"

namespace lentora::cli {

using host::ForEachRow;

namespace {

using Rgb = std::array<float, 3>;

/// Samples per pixel along each axis when drawing the chart.
constexpr int kSupersample = 4;

/// Colours of the chart.
constexpr Rgb kPaper = {0.94f, 0.93f, 0.89f};
constexpr Rgb kFineLine = {0.66f, 0.68f, 0.72f};
constexpr Rgb kCoarseLine = {0.16f, 0.18f, 0.22f};
constexpr Rgb kCircle = {0.10f, 0.35f, 0.80f};
constexpr Rgb kBorder = {0.05f, 0.05f, 0.05f};
constexpr std::array<Rgb, 4> kDiscs = {
    {{0.86f, 0.16f, 0.14f}, {0.10f, 0.62f, 0.25f}, {0.95f, 0.62f, 0.05f}, {0.55f, 0.20f, 0.70f}}};

/// The comparison's background, gap and label sizes.
constexpr Rgb kBackdrop = {0.20f, 0.20f, 0.22f};
constexpr int32_t kGap = 16;
constexpr int32_t kGlyphScale = 3;
constexpr int32_t kLabelBand = 7 * kGlyphScale + 2 * kGap;

/// Distance of v to the nearest multiple of step.
double DistanceToMultiple(double v, double step) {
    const double r = std::fmod(std::fabs(v), step);
    return std::min(r, step - r);
}

/// The chart's colour at a position in pixels (continuous; pixel centres at +0.5).
Rgb ChartColour(double x, double y, int32_t width, int32_t height) {
    const double cell = std::max(8.0, std::round(std::min(width, height) / 18.0));
    const double coarse = cell * 4.0;
    const double cx = width * 0.5;
    const double cy = height * 0.5;
    const double dx = x - cx;
    const double dy = y - cy;
    const double border = std::max(2.0, cell * 0.1);
    if (x < border || y < border || x > width - border || y > height - border) return kBorder;

    // Discs at the crossings of the coarse grid, counted from the middle.
    const double gx = std::round(dx / coarse);
    const double gy = std::round(dy / coarse);
    const double disc_dx = dx - gx * coarse;
    const double disc_dy = dy - gy * coarse;
    if ((gx != 0.0 || gy != 0.0) &&
        disc_dx * disc_dx + disc_dy * disc_dy < (cell * 0.55) * (cell * 0.55)) {
        const int which = static_cast<int>(std::fabs(gx) + 2.0 * std::fabs(gy)) % 4;
        return kDiscs[static_cast<size_t>(which)];
    }
    // Concentric circles every two cells of radius.
    const double radius = std::sqrt(dx * dx + dy * dy);
    const double ring_half_width = std::max(1.0, cell * 0.06);
    if (radius > cell && DistanceToMultiple(radius, cell * 2.0) < ring_half_width) return kCircle;
    // The grids, aligned on the middle.
    const double coarse_half_width = std::max(1.0, cell * 0.05);
    if (DistanceToMultiple(dx, coarse) < coarse_half_width ||
        DistanceToMultiple(dy, coarse) < coarse_half_width) {
        return kCoarseLine;
    }
    if (DistanceToMultiple(dx, cell) < 0.6 || DistanceToMultiple(dy, cell) < 0.6) {
        return kFineLine;
    }
    return kPaper;
}

uint8_t To8(float v) {
    return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
}

/// Columns of the 5 x 7 glyphs: bit 0 is the top row.
using Glyph = std::array<uint8_t, 5>;

Glyph GlyphOf(char c) {
    static constexpr Glyph kDigits[10] = {
        {0x3E, 0x51, 0x49, 0x45, 0x3E}, {0x00, 0x42, 0x7F, 0x40, 0x00},
        {0x42, 0x61, 0x51, 0x49, 0x46}, {0x21, 0x41, 0x45, 0x4B, 0x31},
        {0x18, 0x14, 0x12, 0x7F, 0x10}, {0x27, 0x45, 0x45, 0x45, 0x39},
        {0x3C, 0x4A, 0x49, 0x49, 0x30}, {0x01, 0x71, 0x09, 0x05, 0x03},
        {0x36, 0x49, 0x49, 0x49, 0x36}, {0x06, 0x49, 0x49, 0x29, 0x1E}};
    static constexpr Glyph kLetters[26] = {
        {0x7E, 0x11, 0x11, 0x11, 0x7E}, {0x7F, 0x49, 0x49, 0x49, 0x36},
        {0x3E, 0x41, 0x41, 0x41, 0x22}, {0x7F, 0x41, 0x41, 0x22, 0x1C},
        {0x7F, 0x49, 0x49, 0x49, 0x41}, {0x7F, 0x09, 0x09, 0x09, 0x01},
        {0x3E, 0x41, 0x49, 0x49, 0x7A}, {0x7F, 0x08, 0x08, 0x08, 0x7F},
        {0x00, 0x41, 0x7F, 0x41, 0x00}, {0x20, 0x40, 0x41, 0x3F, 0x01},
        {0x7F, 0x08, 0x14, 0x22, 0x41}, {0x7F, 0x40, 0x40, 0x40, 0x40},
        {0x7F, 0x02, 0x0C, 0x02, 0x7F}, {0x7F, 0x04, 0x08, 0x10, 0x7F},
        {0x3E, 0x41, 0x41, 0x41, 0x3E}, {0x7F, 0x09, 0x09, 0x09, 0x06},
        {0x3E, 0x41, 0x51, 0x21, 0x5E}, {0x7F, 0x09, 0x19, 0x29, 0x46},
        {0x46, 0x49, 0x49, 0x49, 0x31}, {0x01, 0x01, 0x7F, 0x01, 0x01},
        {0x3F, 0x40, 0x40, 0x40, 0x3F}, {0x1F, 0x20, 0x40, 0x20, 0x1F},
        {0x3F, 0x40, 0x38, 0x40, 0x3F}, {0x63, 0x14, 0x08, 0x14, 0x63},
        {0x07, 0x08, 0x70, 0x08, 0x07}, {0x61, 0x51, 0x49, 0x45, 0x43}};
    if (c >= '0' && c <= '9') return kDigits[c - '0'];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z') return kLetters[c - 'A'];
    return {0, 0, 0, 0, 0};
}

void DrawLabel(host::Image& image, const std::string& text, int32_t left, int32_t top) {
    const int32_t advance = 6 * kGlyphScale;
    for (size_t i = 0; i < text.size(); ++i) {
        const Glyph glyph = GlyphOf(text[i]);
        for (int32_t column = 0; column < 5; ++column) {
            for (int32_t row = 0; row < 7; ++row) {
                if (((glyph[column] >> row) & 1) == 0) continue;
                for (int32_t sy = 0; sy < kGlyphScale; ++sy) {
                    for (int32_t sx = 0; sx < kGlyphScale; ++sx) {
                        const int32_t x =
                            left + static_cast<int32_t>(i) * advance + column * kGlyphScale + sx;
                        const int32_t y = top + row * kGlyphScale + sy;
                        if (x < 0 || y < 0 || x >= image.Width() || y >= image.Height()) continue;
                        image.SetNormalized(x, y, {1.0f, 0.95f, 0.95f, 0.95f});
                    }
                }
            }
        }
    }
}

/// Draws source scaled by scale into target at (left, top), composited over the backdrop: each
/// target pixel averages the source area it covers (premultiplied, so correct with alpha).
void PasteScaled(const host::Image& source, double scale, host::Image& target, int32_t left,
                 int32_t top, int32_t width, int32_t height) {
    ForEachRow(height, [&](int32_t ty) {
        const double y0 = ty / scale;
        const double y1 = (ty + 1) / scale;
        for (int32_t tx = 0; tx < width; ++tx) {
            const double x0 = tx / scale;
            const double x1 = (tx + 1) / scale;
            std::array<double, 4> sum = {0, 0, 0, 0};
            double weight = 0.0;
            const int32_t sy_end = std::min(source.Height(), static_cast<int32_t>(std::ceil(y1)));
            const int32_t sx_end = std::min(source.Width(), static_cast<int32_t>(std::ceil(x1)));
            for (int32_t sy = static_cast<int32_t>(y0); sy < sy_end; ++sy) {
                const double wy = std::min<double>(sy + 1, y1) - std::max<double>(sy, y0);
                for (int32_t sx = static_cast<int32_t>(x0); sx < sx_end; ++sx) {
                    const double w = wy * (std::min<double>(sx + 1, x1) - std::max<double>(sx, x0));
                    const std::array<float, 4> p = source.GetNormalized(sx, sy);
                    for (size_t c = 0; c < 4; ++c) sum[c] += w * p[c];
                    weight += w;
                }
            }
            if (weight <= 0.0) continue;
            const double a = sum[0] / weight;
            std::array<float, 4> out = {1.0f, 0, 0, 0};
            for (size_t c = 1; c < 4; ++c) {
                out[c] = static_cast<float>(sum[c] / weight + (1.0 - a) * kBackdrop[c - 1]);
            }
            target.SetNormalized(left + tx, top + ty, out);
        }
    });
}

}  // namespace

host::Image MakeTestChart(int32_t width, int32_t height) {
    host::Image chart(width, height, host::PixelDepth::k8);
    ForEachRow(height, [&](int32_t y) {
        ZR_Pixel8* row = chart.Row<ZR_Pixel8>(y);
        for (int32_t x = 0; x < width; ++x) {
            std::array<float, 3> sum = {0, 0, 0};
            for (int sy = 0; sy < kSupersample; ++sy) {
                for (int sx = 0; sx < kSupersample; ++sx) {
                    const Rgb c = ChartColour(x + (sx + 0.5) / kSupersample,
                                              y + (sy + 0.5) / kSupersample, width, height);
                    for (size_t i = 0; i < 3; ++i) sum[i] += c[i];
                }
            }
            constexpr float kSamples = kSupersample * kSupersample;
            row[x] = {255, To8(sum[0] / kSamples), To8(sum[1] / kSamples), To8(sum[2] / kSamples)};
        }
    });
    return chart;
}

host::Image SideBySide(const std::vector<const host::Image*>& images,
                       const std::vector<std::string>& labels, int32_t height) {
    std::vector<int32_t> widths;
    int32_t total = kGap;
    for (const host::Image* image : images) {
        const double scale = static_cast<double>(height) / image->Height();
        widths.push_back(
            std::max<int32_t>(1, static_cast<int32_t>(std::lround(image->Width() * scale))));
        total += widths.back() + kGap;
    }
    host::Image canvas(total, height + kLabelBand + kGap, host::PixelDepth::k8);
    const std::array<float, 4> backdrop = {1.0f, kBackdrop[0], kBackdrop[1], kBackdrop[2]};
    for (int32_t y = 0; y < canvas.Height(); ++y) {
        for (int32_t x = 0; x < canvas.Width(); ++x) canvas.SetNormalized(x, y, backdrop);
    }
    int32_t left = kGap;
    for (size_t i = 0; i < images.size(); ++i) {
        const double scale = static_cast<double>(height) / images[i]->Height();
        PasteScaled(*images[i], scale, canvas, left, kLabelBand, widths[i], height);
        if (i < labels.size()) DrawLabel(canvas, labels[i], left, kGap);
        left += widths[i] + kGap;
    }
    return canvas;
}

}  // namespace lentora::cli
