// SPDX-License-Identifier: Apache-2.0
// The command line of the lentora program: commands, options and their values, parsed into one
// plain record by a function that never throws and names the first thing it refuses.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lentora_host/render_options.h"
#include "programs/lentora/chunk.h"
#include "programs/lentora/parse.h"

namespace lentora::cli {

/// What the user asked for.
enum class Command {
    kNone,
    kRender,
    kInfo,
    kStmap,
    kDemo,
    kFit,
    kExplain,
    kSubmit,
    kPreview,
    kRemap,
    kCalibrate,
};

/// Render quality, point-sample filter and render path: the host runtime's own types.
using host::Filter;
using host::Quality;
using host::RenderPath;

/// Pixel depth of the render and of the written file.
enum class Depth { kInput, k8, k16, kFloat };

/// What a render does for a frame whose input file of a sequence does not exist (--missing).
enum class MissingInput { kError, kSkip, kHold };

/// The six controls as given on the command line; an absent control keeps its declared default.
struct LensControls {
    std::optional<Animated<double>> fov;
    std::optional<Animated<bool>> reverse;
    std::optional<Animated<int32_t>> orientation;  ///< 1 horizontal, 2 vertical, 3 diagonal
    std::optional<Animated<PointValue>> center;    ///< pixels of the input; absent: its middle
    std::optional<Animated<bool>> optimal;
    std::optional<Animated<int32_t>> resize;  ///< 1 off, 2 max2x, 3 max4x, 4 unlimited
};

/// The parsed command line.
struct CommandLine {
    Command command = Command::kNone;
    bool help = false;     ///< --help: of the program, or of the command when one is given
    bool version = false;  ///< --version
    std::string module;    ///< --module PATH; empty: the environment, then the program's folder
    std::vector<std::string> positional;  ///< file and folder names, in order

    LensControls lens;
    std::optional<FrameRange> frames;     ///< --frames: its first and last frame
    std::optional<FrameList> frame_list;  ///< --frames: every frame, with steps and lists
    std::optional<Size> size;             ///< --size WxH (stmap)
    Quality quality = Quality::kHigh;
    Filter filter = Filter::kBilinear;
    RenderPath path = RenderPath::kRegion;
    Depth depth = Depth::kInput;
    int32_t threads = 0;                ///< 0: all cores
    std::optional<Ratio> pixel_aspect;  ///< absent: from the file, else 1/1
    int32_t downsample = 1;
    bool stats = false;          ///< --stats: one line per frame
    bool stats_json = false;     ///< --stats=json: one JSON object per frame instead
    bool no_clobber = false;     ///< --no-clobber: refuse to replace an existing output
    bool dry_run = false;        ///< --dry-run: say what would be read and written, render nothing
    bool no_replay = false;      ///< --no-replay: render every frame of a sequence with the kernels
    bool verify_replay = false;  ///< --verify-replay: render replayed frames both ways, compare
    bool quiet = false;          ///< --quiet: no notes (an unchanged copy, a very large output)
    std::string format;          ///< --format EXT: the format of INPUT or OUTPUT "-"
    std::string compression;     ///< --compression NAME[:QUALITY]; empty: as the input's, or the
                                 ///< format's default

    // fit: the lens data to match, exactly one of them
    std::optional<std::string> opencv;                  ///< --opencv FILE or the numbers as text
    std::optional<std::vector<double>> lenscorrection;  ///< --lenscorrection k1,k2[,cx,cy]
    std::optional<std::vector<double>> barrel;          ///< --barrel a,b,c[,d]
    /// --lensfun MAKER MODEL: a lens of lensfun's database (fit, explain, stmap, render), at
    /// --focal MM on a camera of --crop-factor C (absent: the calibration's own).
    std::vector<std::string> lensfun;
    std::optional<double> focal;
    std::optional<double> crop_factor;
    /// --model TOOL:DATA (stmap): the tool's lens as fit takes it, stored in opencv,
    /// lenscorrection or barrel above.
    bool model = false;
    bool crop_valid = false;
    std::optional<Size>
        board;  ///< --board COLSxROWS (calibrate): the chessboard's inner corners  ///< --crop
                ///< valid (render, stmap): the frame's largest valid window
    bool json = false;               ///< --json: info, fit and explain
    std::optional<ChunkSpec> chunk;  ///< --chunk I/N or slurm: render one part of --frames
    bool skip_existing = false;      ///< --skip-existing: leave frames whose output exists
    MissingInput missing = MissingInput::kError;  ///< --missing error|skip|hold

    // lentora submit [options] -- render ...
    int32_t tasks = 0;                        ///< --tasks N; 0: from the frame count
    bool wait = false;                        ///< --wait: block until the job has ended
    std::vector<std::string> sbatch_options;  ///< words before "--" that go to sbatch
    std::vector<std::string> render_args;     ///< the words after "--", from "render" on
    int32_t port = 0;                         ///< --port N (preview); 0: a free port
    bool open = false;    ///< --open (preview): open the page in the desktop's browser
    bool verify = false;  ///< --verify: every written pixel is read back and compared
    std::string part;     ///< --part NAME: the one part of a multi-part input to render
};

/// The known name nearest to typed: the only one it starts (three letters at least), else the
/// one fewest edits away when that is close enough to be a slip (one edit in short names, two
/// from six letters on, and never more than half the name). Empty when none is. The program's
/// did-you-mean for commands and options, and the Python module's for keywords.
std::string_view Nearest(std::string_view typed, const std::vector<std::string_view>& names);

/// Choice names of the orientation and resize controls, in the controls' order.
const std::vector<std::string_view>& OrientationNames();
const std::vector<std::string_view>& ResizeNames();

/// Parses the arguments after the program's name. The first refusal ends the parse; its message
/// names the option or argument.
Parsed<CommandLine> ParseCommandLine(const std::vector<std::string_view>& args);

/// An option of the parser's table, as the man page and the shell completion list it.
struct OptionDescription {
    std::string_view name;          ///< without the leading "--"
    bool value = false;             ///< takes a value
    bool value_optional = false;    ///< the value only with '=' ("--reverse", "--reverse=off")
    std::vector<Command> commands;  ///< the commands that take it (submit passes render's on)
    std::vector<std::string_view> choices;  ///< the values it takes, when they are a fixed list
};

/// Every option of the parser's table, in its order.
std::vector<OptionDescription> DescribeOptions();

/// The commands, in the order the help lists them.
const std::vector<Command>& AllCommands();

/// The name of a command as typed.
std::string_view CommandName(Command command);

}  // namespace lentora::cli
