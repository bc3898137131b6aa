// The two choices of how a frame is rendered, shared by the host runtime and its programs.
#pragma once

namespace lentora::host {

/// Render quality: high asks the effect for area sampling where it wants it (the default).
enum class Quality { kDraft, kHigh };

/// Which render commands the host sends; the region path is the default.
enum class RenderPath {
    kClassic,  ///< command 10 (size the output), then 11 (render)
    kRegion,   ///< command 23 (negotiate the region), then 24 (render it)
};

}  // namespace lentora::host
