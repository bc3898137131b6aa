// SPDX-License-Identifier: Apache-2.0
// The choices of how a frame is rendered, shared by the host runtime and its programs.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace lentora::host {

/// Render quality: high asks the effect for area sampling where it wants it (the default).
enum class Quality { kDraft, kHigh };

/// Which render commands the host sends; the region path is the default.
enum class RenderPath {
    kClassic,  ///< command 10 (size the output), then 11 (render)
    kRegion,   ///< command 23 (negotiate the region), then 24 (render it)
};

/// The reconstruction filter of the host's point samples. Area samples are box averages under
/// every filter.
enum class Filter {
    kBilinear,  ///< 2 x 2 taps, exact in integers (the default)
    kCubic,     ///< Catmull-Rom (Keys, a = -1/2), 4 x 4 taps, interpolating
    kLanczos3,  ///< windowed sinc of radius 3, 6 x 6 taps, interpolating
    kMitchell,  ///< Mitchell-Netravali (B = C = 1/3), 4 x 4 taps, smoothing
};

/// The filters' names as every host spells them, in the order of Filter.
inline constexpr std::array<std::string_view, 4> kFilterNames = {"bilinear", "cubic", "lanczos3",
                                                                 "mitchell"};

/// The name of a filter.
constexpr std::string_view FilterName(Filter filter) {
    return kFilterNames[static_cast<size_t>(filter)];
}

/// The filter of a name (exact, lower case), or none.
constexpr std::optional<Filter> FilterFromName(std::string_view name) {
    for (size_t i = 0; i < kFilterNames.size(); ++i) {
        if (kFilterNames[i] == name) return static_cast<Filter>(i);
    }
    return std::nullopt;
}

}  // namespace lentora::host
