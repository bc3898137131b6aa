// The program's help texts: one per command and one for the program.
#include "standalone/cli/help.h"

#include "lentora_host/module.h"

namespace lentora::cli {
namespace {

// Ends with one newline and no blank line, so ProgramHelp and the kInfo text, which both use it,
// add their own "\n" before kExitText. The literal opens on the same line as its parenthesis
// because a raw string keeps every line break, and one there would print as an empty first line.
// The three sources are given in order of precedence: with both --module and LENTORA_MODULE set,
// the option's path is the one loaded.
constexpr const char* kModuleText = R"(The module:
  --module PATH          the effect module to load. Without --module the environment variable
                         LENTORA_MODULE names it; without either, Lentora.so beside this program.
                         --module wins over LENTORA_MODULE.
)";

constexpr const char* kLensText =
    R"(Lens controls (each may be animated with keys VALUE@FRAME,VALUE@FRAME,...: linear between
keys for --fov and --center, held from key to key for the others; before the first key and
after the last the nearest key's value holds):
  --fov DEGREES          field of view, 0 to 179.99998 (default 0 leaves the image unchanged)
  --reverse[=on|off]     remove distortion instead of introducing it; keys need the '=' form:
                         --reverse=off@1,on@20
  --orientation horizontal|vertical|diagonal
                         the extent the field of view spans (default horizontal)
  --center X,Y           lens centre in pixels of the full-resolution input, 0,0 at its
                         top-left corner (default: the middle); keys: X,Y@FRAME,X,Y@FRAME,...
  --optimal[=on|off]     Optimal Pixels (Invalidates Reversal): scale the image by the angle of
                         its corner
  --resize off|max2x|max4x|unlimited
                         how far the output may grow when distortion is removed (default off)
)";

// The numbers are plain text, not built from constants, so a changed exit status has to be edited
// here by hand. Every command's help except submit's ends with this list, as does the middle of
// the program help. 130 follows the shell convention of 128 plus the signal number, 2 for SIGINT;
// the text gives the same status for SIGTERM, so a caller cannot tell the two apart by it.
constexpr const char* kExitText = R"(Exit status:
  0    done
  1    the effect or the host runtime reported an error (its message is shown as it stands)
  2    the command line was refused: unknown command, option or value, a value outside a
       control's range, a frame pattern without --frames, an output that names an input
  3    an input image cannot be read: missing, unreadable, corrupt, not an image, not a
       regular file, wider or taller than 65535 pixels
  4    an output cannot be written: no format for its name, folder missing or not writable,
       disk full, file-size limit; or standard output cannot be written
  5    the module cannot be loaded: missing file, truncated file, missing entry points,
       failing registration
  6    out of memory: an image too large for the memory available, or an address-space limit
       (ulimit -v) too tight for the run's threads
  130  interrupted by SIGINT or SIGTERM: finished files stay whole, no partial file is left
)";

}  // namespace

// The first operand is made a std::string because + cannot join two string literals; from there
// each + appends to a string. The result is one line that already carries its newline, so printing
// it needs no other.
std::string VersionText() { return std::string("lentora ") + LENTORA_VERSION + "\n"; }

std::string ProgramHelp() {
    return std::string(
               R"(lentora - introduce or remove lens distortion in images and sequences with the Lentora effect

Usage:
  lentora render INPUT OUTPUT [options]  render an image, or a sequence with --frames
  lentora info [--module PATH]           what the module registers and declares
  lentora stmap OUTPUT.exr --size WxH [options]
                                         write the distortion as an ST-map
  lentora demo [OUTDIR]                  render the built-in test chart, distortion introduced
                                         and removed, and a side-by-side comparison
  lentora COMMAND --help                 a command's arguments and options
  lentora --help | --version

)") + kModuleText +
           "\n" + kExitText + R"(
Images are read and written with OpenImageIO (OpenEXR, TIFF, PNG, JPEG, ...); the name's
extension picks the format.
)";
}

std::string CommandHelp(Command command) {
    switch (command) {
        case Command::kRender:
            return std::string(R"(Usage: lentora render INPUT OUTPUT [options]

Renders INPUT through the effect into OUTPUT. With a frame pattern in the names
(plate.####.exr, one # per digit, or plate.%04d.exr) and --frames FIRST-LAST it renders every
frame of the sequence, reading the next frame and writing the last one while it renders. An
INPUT without a pattern is rendered at every frame of a patterned OUTPUT (for animated
controls).

)") + kLensText + R"(
Frames:
  --frames FIRST-LAST    the frames of a sequence (frame numbers may be negative: -5--1); a
                         single number renders one frame at that time. A single image without
                         --frames renders at frame 0.

Host settings:
  --quality high|draft   high (default) lets the effect use area sampling where it asks for it
  --path region|classic  the host's render path (default region)
  --depth 8|16|float     render and write at this depth (default: the input's)
  --threads N            worker threads (default: all cores)
  --pixel-aspect N/D     pixel width over pixel height (default: the file's metadata, else 1/1)
  --downsample N         proxy render at 1/N of the resolution
  --stats                print the times of read, render and write, the output's size and its
                         origin (where the input's top-left pixel lies in it)
  --module PATH          the effect module (see lentora --help)

Output:
  The output keeps the input's channels (grey or RGB, with or without alpha) and its depth;
  alpha is read premultiplied and written back as the format keeps it. When the output grows,
  the input sits at the origin the effect reports: an OpenEXR output gets a display window
  equal to the input's frame and a data window that reaches beyond it by that origin; other
  formats get the grown image as it is.
  Every file is written under a temporary name in its folder and renamed into place once
  complete; an output that names an input is refused. When a frame of a sequence fails, the
  frames before it stay and the message names the frame.

Examples:
  lentora render plate.exr flat.exr --fov 60 --reverse --resize max2x
  lentora render plate.####.exr out.####.exr --frames 1001-1100 --fov 0@1001,90@1100

)" + kExitText;
        case Command::kInfo:
            return std::string(R"(Usage: lentora info [--module PATH]

Prints what the module registers and declares, read from the module itself: each effect's
display name, unique name, category and entry point, the about text, and each control with
its kind, name or label, range, default and choices, and the option that sets it.

)") + kModuleText + "\n" +
                   kExitText;
        // The formula places samples at pixel centres and counts v from the bottom. At 1920x1080
        // the top-left pixel, 0,0, has u = 0.5 / 1920, about 0.00026, and v = 1 - 0.5 / 1080,
        // about 0.99954. This also shows why 8 bits are refused: 255 steps over 1920 pixels are
        // about 7.5 pixels each, while 65535 steps are about 0.03 pixels each.
        case Command::kStmap:
            // Unlike in the render and explain texts, the literal after kLensText starts with an
            // option and not a line break, so --frames and the rest continue the lens list without
            // a gap. A line break added there would split the list in two.
            return std::string(R"(Usage: lentora stmap OUTPUT.exr --size WxH [options]

Writes the distortion as an ST-map: a float image whose red and green hold, for each output
pixel, the normalised input position it shows (u = (x + 0.5) / W, v = 1 - (y + 0.5) / H),
with alpha 0 and red and green 0 where the pixel has no source. It is made by rendering a
coordinate image of W x H through the effect, at draft quality (point sampling), so it is
the effect's own mapping. A grown map (distortion removed with --resize) is written like a
grown render: in OpenEXR the display window is W x H and the data window reaches beyond it.
With a frame pattern in OUTPUT and --frames, one map is written per frame.

  --size WxH             the input size the map applies to

)") + kLensText + R"(  --frames FIRST-LAST    frames of an animated map (OUTPUT needs a frame pattern)
  --pixel-aspect N/D     pixel width over pixel height (default 1/1)
  --path region|classic  the host's render path (default region)
  --threads N            worker threads (default: all cores)
  --stats                print render and write times, the map's size and origin
  --module PATH          the effect module (see lentora --help)

Example:
  lentora stmap undistort.exr --size 1920x1080 --fov 60 --reverse --resize max2x

)" + kExitText;
        // The file list follows the order of the work: the chart feeds introduced.png, which feeds
        // both removed files, and the comparison sets the three stages side by side. The two
        // removed files differ in extent: the PNG keeps the chart's frame, the EXR grows beyond
        // it.
        case Command::kDemo:
            // Quality, filter and path are listed with their defaults only; what the choices mean
            // is explained in the render text. No lens controls are joined in, as the demo fixes
            // the field of view at 90.
            return std::string(R"(Usage: lentora demo [OUTDIR] [options]

Makes a built-in test chart (a grid with circles, so distortion is easy to see), renders it
with distortion introduced (field of view 90), then removes the same distortion from that
render again, the round trip of a lens workflow, and writes into OUTDIR (default: lentora-demo,
made when missing):
  chart.png         the test chart
  introduced.png    distortion introduced (transparent beyond the lens's rim)
  removed.png       the same distortion removed again: straight lines, the chart's frame
  removed.exr       removed again with the output grown up to 2x, in OpenEXR: display
                    window = the chart, data window grown
  comparison.png    chart, introduced and removed again side by side
It prints where they are.

  --quality high|draft   (default high)
  --path region|classic  (default region)
  --threads N            worker threads (default: all cores)
  --module PATH          the effect module (see lentora --help)

)") + kExitText;
        // Listed explicitly so that the switch names this value too and a warning about unhandled
        // enumerators stays meaningful.
        case Command::kNone:
            break;
    }
    // Reached for kNone and for any value without a case. It also keeps the function from running
    // off its end without returning a string, which would be undefined behaviour.
    return ProgramHelp();
}

}  // namespace lentora::cli
