// SPDX-License-Identifier: Apache-2.0
// lentora remap: an ST-map applied to an image or a sequence. The run is lentora render's (frames,
// chunks, missing inputs, every part and channel, depths, checked writes); only the image of each
// frame comes from the map instead of the effect.
#include "lentora_host/remap.h"

#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>

#include "lentora_host/errors.h"
#include "programs/lentora/commands.h"
#include "programs/lentora/frame_renderer.h"
#include "programs/lentora/image_io.h"

namespace lentora::cli {
namespace {

namespace fs = std::filesystem;

std::string Shown(const std::string& text) { return host::QuotedName(text); }

/// Runs fn and turns what the host runtime throws into a status, as the render does.
template <typename Fn>
Status Guarded(Fn&& fn) {
    try {
        fn();
        return Status::Ok();
    } catch (const host::HostError& e) {
        if (e.code() == host::kErrCancelled) return Status::Fail(kExitInterrupted, "interrupted");
        if (e.code() == host::kErrOutOfMemory) return Status::Fail(kExitMemory, e.what());
        return Status::Fail(kExitEffect, e.what());
    } catch (const std::bad_alloc&) {
        return Status::Fail(kExitMemory, "out of memory");
    }
}

/// The map of each frame, read from MAP when the frame starts (once, when MAP has no frame
/// pattern) or made for the frame's size, and decoded for the frame of the image it is applied
/// to.
class MapRenderer : public FrameRenderer {
public:
    explicit MapRenderer(FramePattern map) : pattern_(std::move(map)) {}
    explicit MapRenderer(MapMaker make) : make_(std::move(make)) {}

    Status StartFrame(int32_t frame) override {
        frame_number_ = frame;
        if (make_) return Status::Ok();
        const std::string name = pattern_.Format(frame);
        if (map_ && name == map_->name) return Status::Ok();
        auto read = std::make_shared<MapImage>();
        InputImage input;
        if (Status s = ReadImage(name, host::PixelDepth::kFloat, input); !s.ok()) {
            s.message = "MAP: " + s.message;
            return s;
        }
        if (input.layout == ChannelLayout::kGrey || input.layout == ChannelLayout::kGreyAlpha) {
            return Status::Fail(kExitInput, "MAP: " + Shown(name) +
                                                " has no red and green channels; an ST-map "
                                                "holds u in red and v in green");
        }
        read->image = std::move(input.image);
        read->windows = input.windows;
        read->straight_alpha = input.straight_alpha;
        read->name = name;
        Use(std::move(read));
        return Status::Ok();
    }

    Status Render(const InputImage& part, const host::Image& image,
                  const host::RenderSettings& settings, host::RenderResult& result) override {
        if (Status s = Prepare(part); !s.ok()) return s;
        if (Status s = Guarded([&] {
                result.output =
                    decoded_->Apply(image, settings.filter, settings.threads, settings.cancel);
            });
            !s.ok()) {
            return s;
        }
        const ImageWindows& w = map_->windows;
        result.origin_x = w.display.left - w.data.left;
        result.origin_y = w.display.top - w.data.top;
        return Status::Ok();
    }

    Status OutputRect(const InputImage& part, const host::RenderSettings&,
                      host::Rect& rect) override {
        if (Status s = Prepare(part); !s.ok()) return s;
        const ImageWindows& w = map_->windows;
        rect = {w.data.left - w.display.left, w.data.top - w.display.top,
                w.data.right - w.display.left, w.data.bottom - w.display.top};
        return Status::Ok();
    }

    void Place(OutputDescription& how) const override {
        const ImageWindows& w = map_->windows;
        if (make_) {
            // A map made for the frame covers the input's frame where it lies.
            how.data_origin_x = how.display.left + w.data.left - w.display.left;
            how.data_origin_y = how.display.top + w.data.top - w.display.top;
            return;
        }
        how.display = w.display;
        how.data_origin_x = w.data.left;
        how.data_origin_y = w.data.top;
    }

private:
    void Use(std::shared_ptr<const MapImage> map) {
        if (map != map_) decoded_.reset();
        map_ = std::move(map);
    }

    /// The map for part's frame, made when needed, and decoded for it.
    Status Prepare(const InputImage& part) {
        const host::Rect& data = part.windows.data;
        const host::Rect& display = part.windows.display;
        if (make_) {
            std::shared_ptr<const MapImage> made;
            if (Status s = make_(frame_number_, Size{display.Width(), display.Height()}, made);
                !s.ok()) {
                return s;
            }
            Use(std::move(made));
        }
        const host::StMapFrame frame{display.Width(), display.Height(), display.left - data.left,
                                     display.top - data.top};
        if (decoded_ && frame.width == frame_.width && frame.height == frame_.height &&
            frame.left == frame_.left && frame.top == frame_.top) {
            return Status::Ok();
        }
        const host::Rect& made_for = map_->windows.display;
        if (!warned_ && (made_for.Width() != frame.width || made_for.Height() != frame.height)) {
            WarningLine("the map " + Shown(map_->name) + " was made for " +
                        std::to_string(made_for.Width()) + " x " +
                        std::to_string(made_for.Height()) + " and is applied to a frame of " +
                        std::to_string(frame.width) + " x " + std::to_string(frame.height) +
                        ", in proportion");
            warned_ = true;
        }
        frame_ = frame;
        return Guarded([&] {
            decoded_ = std::make_unique<host::StMap>(map_->image, frame, map_->straight_alpha);
        });
    }

    FramePattern pattern_;
    MapMaker make_;
    int32_t frame_number_ = 0;
    std::shared_ptr<const MapImage> map_;
    host::StMapFrame frame_;
    std::unique_ptr<host::StMap> decoded_;
    bool warned_ = false;
};

/// A name as an absolute, normal path, for telling whether two names are one file.
std::string Normal(const std::string& name) {
    std::error_code ec;
    const fs::path path = fs::weakly_canonical(fs::absolute(name, ec), ec);
    return ec ? fs::path(name).lexically_normal().string() : path.string();
}

}  // namespace

std::unique_ptr<FrameRenderer> MapRendererOf(MapMaker make) {
    return std::make_unique<MapRenderer>(std::move(make));
}

Status RunRemap(const CommandLine& line) {
    const std::string& map_name = line.positional[1];
    if (map_name == "-") {
        return Status::Fail(kExitUsage, "MAP is a file; - is for INPUT and OUTPUT");
    }
    const Parsed<FramePattern> map = ParseFramePattern(map_name);
    if (!map.ok()) return Status::Fail(kExitUsage, "MAP: " + map.error);
    if (map.value.has_frame && !line.frames) {
        return Status::Fail(kExitUsage, "MAP " + Shown(map_name) +
                                            " has a frame pattern; give the frames with "
                                            "--frames FIRST-LAST");
    }
    const Parsed<FramePattern> output = ParseFramePattern(line.positional[2]);
    if (map.value.has_frame && output.ok() && !output.value.has_frame) {
        return Status::Fail(kExitUsage, "MAP " + Shown(map_name) + " is a sequence, so OUTPUT " +
                                            Shown(line.positional[2]) +
                                            " needs a frame pattern (#### or %04d) too");
    }
    if (line.positional[2] != "-" && Normal(map_name) == Normal(line.positional[2])) {
        return Status::Fail(kExitUsage, "the output " + Shown(line.positional[2]) +
                                            " names the map; choose another output name");
    }
    CommandLine run = line;
    run.positional = {line.positional[0], line.positional[2]};
    MapRenderer renderer(map.value);
    return RunRenderWith(run, renderer);
}

}  // namespace lentora::cli
