// SPDX-License-Identifier: Apache-2.0
// What turns each image of a frame into its result in a render run: the effect (lentora render)
// or an ST-map (lentora remap). The run around it (frames, sequences, chunks, missing inputs,
// every part and channel, writing) is the same for both.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lentora_host/effect.h"
#include "programs/lentora/args.h"
#include "programs/lentora/image_io.h"
#include "programs/lentora/status.h"

namespace lentora::cli {

class FrameRenderer {
public:
    virtual ~FrameRenderer() = default;
    /// Called before the images of a frame are rendered (remap reads the frame's map here).
    virtual Status StartFrame(int32_t frame) = 0;
    /// Renders image, the main image or further channels of part, with settings.
    virtual Status Render(const InputImage& part, const host::Image& image,
                          const host::RenderSettings& settings, host::RenderResult& result) = 0;
    /// The output rectangle a render of part gives (--dry-run), as Effect::OutputRect.
    virtual Status OutputRect(const InputImage& part, const host::RenderSettings& settings,
                              host::Rect& rect) = 0;
    /// Sets the windows of a part's output where they are not the input's moved by the origin.
    virtual void Place(OutputDescription& how) const = 0;
};

/// lentora render's run (files or pipes) with renderer in place of the effect; the effect is
/// not loaded.
Status RunRenderWith(const CommandLine& line, FrameRenderer& renderer);

/// An ST-map as a file holds it: float pixels in the host's order, its windows.
struct MapImage {
    host::Image image;
    ImageWindows windows;
    bool straight_alpha = false;  ///< colour was premultiplied on reading
    std::string name;             ///< for messages
};

/// Makes the map of a frame of size for the input frame `frame` (render --lensfun, --crop valid).
using MapMaker =
    std::function<Status(int32_t frame, Size size, std::shared_ptr<const MapImage>& map)>;

/// A renderer that applies the map make gives for each frame's size.
std::unique_ptr<FrameRenderer> MapRendererOf(MapMaker make);

}  // namespace lentora::cli
