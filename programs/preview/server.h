// SPDX-License-Identifier: Apache-2.0
// The preview server: a local web page that shows an effect's declared controls, renders a proxy
// of the user's image through the effect as they move, renders the visible part at full
// resolution when they settle, and gives the equivalent command line and Python call.
//
// It is a thin adapter from HTTP requests to the host runtime: one Effect instance, driven by one
// request at a time, with newer renders cancelling older ones. It listens on 127.0.0.1 only and
// refuses every request that lacks the session's token, so other pages in the user's browser
// cannot drive it. It reads frames only through the loader it is given and writes no file.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lentora_host/effect.h"
#include "lentora_host/image.h"

namespace lentora::preview {

/// One frame of input as the loader hands it over.
struct Frame {
    host::Image image;               ///< full resolution, at the depth it is rendered at
    host::Ratio pixel_aspect{1, 1};  ///< from the file, else 1/1
};

/// Reads the input at a frame; throws (any std::exception) with a message for the user when the
/// frame cannot be read. Called from the server's threads, one call at a time.
using FrameLoader = std::function<Frame(int32_t frame)>;

/// How a control is written on the command line and in the Python call.
struct ControlSyntax {
    int32_t index = 0;                      ///< the control's parameter index
    std::string option;                     ///< "--fov"
    std::string keyword;                    ///< "fov"
    std::vector<std::string> choice_words;  ///< popups: the word for each choice, from 1
};

/// What the page and its command box need to know about the session.
struct PreviewOptions {
    std::string input_name;  ///< INPUT as the user gave it (a frame pattern for a sequence)
    std::optional<std::pair<int32_t, int32_t>> frames;  ///< first and last frame of --frames
    /// INPUT names a frame per file (a pattern); otherwise --frames only sets the time, and the
    /// command renders the frame shown.
    bool sequence = false;
    std::string module_option;  ///< the --module path given to preview, repeated in the command
    std::string output_name;    ///< the output the command box's command writes
    std::vector<ControlSyntax> syntax;
    int32_t port = 0;  ///< 0: a free port chosen by the kernel
};

/// The server of one session. Not copyable; Stop() may be called from any thread.
class PreviewServer {
public:
    /// Takes the effect (whose controls the page shows) and the first frame, already read, so
    /// that a session never starts without something to show.
    PreviewServer(host::Effect& effect, FrameLoader loader, Frame first_frame,
                  PreviewOptions options);
    ~PreviewServer();
    PreviewServer(const PreviewServer&) = delete;
    PreviewServer& operator=(const PreviewServer&) = delete;

    /// Binds 127.0.0.1 at the port of the options; throws std::runtime_error when it cannot.
    void Bind();
    /// The port bound (after Bind).
    int Port() const;
    /// The session's token: 64 hexadecimal digits from the system's random source.
    const std::string& Token() const;
    /// The address of the page, token included.
    std::string Url() const;
    /// Serves until Stop(); returns false when serving failed.
    bool Serve();
    /// Stops serving and cancels the render under way.
    void Stop();

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace lentora::preview
