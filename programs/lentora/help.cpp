// SPDX-License-Identifier: Apache-2.0
// The program's help texts: one per command and one for the program.
#include "programs/lentora/help.h"

#include "lentora_host/module.h"

namespace lentora::cli {
namespace {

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
  --center X,Y           lens centre in pixels of the full-resolution input's frame (an
                         OpenEXR file's display window), 0,0 at its top-left corner, or X%,Y%
                         in percent of its width and height (50%,50%: the middle, the
                         default); keys: X,Y@FRAME,X,Y@FRAME,...
  --optimal[=on|off]     Optimal Pixels (Invalidates Reversal): scale the image by the angle of
                         its corner
  --resize off|max2x|max4x|unlimited
                         how far the output may grow when distortion is removed (default off)
)";

constexpr const char* kLensfunText =
    R"(A lens of lensfun's database (Debian's liblensfun and liblensfun-data-v1), in place of the
lens controls:
  --lensfun MAKER MODEL  the lens as lensfun names it, two words (quote each), in any case:
                         --lensfun Canon "Canon EF 24-105mm f/4L IS USM"; an unknown lens is
                         refused with the nearest names lensfun finds
  --focal MM             the focal length; lensfun interpolates between the calibrated ones
  --crop-factor C        the camera's crop factor (default the calibration's own); lensfun
                         rescales the calibration to it
  --reverse              remove the lens's distortion (without it: introduce it)
)";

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

std::string VersionText() { return std::string("lentora ") + LENTORA_VERSION + "\n"; }

std::string ProgramHelp() {
    return std::string(
               R"(lentora - introduce or remove lens distortion in images and sequences with the Lentora effect

Usage:
  lentora render INPUT OUTPUT [options]  render an image, or a sequence with --frames; - as
                                         INPUT or OUTPUT with --format EXT for pipes
  lentora remap INPUT MAP OUTPUT [options]
                                         apply an ST-map (lentora stmap's, Nuke's, Natron's,
                                         Blender's) to an image or a sequence
  lentora info [--json] [--module PATH]  what the module registers and declares
  lentora stmap OUTPUT.exr --size WxH [options]
                                         write the distortion as an ST-map
  lentora demo [OUTDIR]                  render the built-in test chart, distortion introduced
                                         and removed, and a side-by-side comparison
  lentora fit --size WxH LENS-DATA       the Lentora setting that matches an OpenCV calibration,
                                         ffmpeg lenscorrection or ImageMagick Barrel coefficients
  lentora explain --size WxH [options]   a Lentora setting as ffmpeg, ImageMagick and OpenCV
                                         write it, each with its error in pixels
  lentora calibrate PHOTOS... [--board COLSxROWS]
                                         the setting that straightens a chessboard photographed
                                         through the lens
  lentora submit [options] -- render INPUT OUTPUT [options]
                                         render a sequence as a Slurm array job on a farm
  lentora preview INPUT [--frames A-B] [--port N] [--open]
                                         tune the lens on INPUT in a web browser, then copy the
                                         equivalent render command
  lentora COMMAND --help                 a command's arguments and options
  lentora --help | --version

)") + kModuleText +
           "\n" + kExitText + R"(
OpenEXR, TIFF, PNG and JPEG files are read and written through their own libraries; every other
format OpenImageIO knows (DPX, Cineon, HDR, TGA, ...) through OpenImageIO, loaded when such a file
is met. An output's extension picks its format; an input's first bytes pick its reader.
An unknown option or command is refused with the nearest known one suggested ("did you mean
--fov?"), also for options spelt with one dash as oiiotool and ffmpeg spell them (-fov).
The same texts make the man page (man lentora), installed with bash completion of the commands,
options and choices.
)";
}

std::string CommandHelp(Command command) {
    switch (command) {
        case Command::kRender:
            return std::string(R"(Usage: lentora render INPUT|- OUTPUT|- [--format EXT] [options]

Renders INPUT through the effect into OUTPUT. With a frame pattern in the names
(plate.####.exr, one # per digit, or plate.%04d.exr) and --frames FIRST-LAST it renders every
frame of the sequence, reading the next frame and writing the last one while it renders. An
INPUT without a pattern is rendered at every frame of a patterned OUTPUT (for animated
controls).

)") + kLensText + "\n" +
                   kLensfunText + R"(
  --crop valid           the largest rectangle of the frame's ratio whose every pixel has a
                         source, scaled to fill the frame: no empty pixel (--resize keeps every
                         pixel instead). With it, and with --lensfun, the frame goes through the
                         lens's ST-map as lentora remap applies it (point samples, --filter)

Standard input and output:
  -                      as INPUT: read one image from standard input; as OUTPUT: write it to
                         standard output (pipes from and to oiiotool, ImageMagick and ffmpeg's
                         image2pipe). The image passes through a private temporary file in
                         $TMPDIR, so that it is checked before anything reaches the output; not
                         for sequences, and not with --stats when OUTPUT is -
  --format EXT           the format of the image on the pipe, by its file name extension (exr,
                         png, tif, jpg, ...); needed with -, refused without it

Frames:
  --frames FIRST-LAST    the frames of a sequence (frame numbers may be negative: -5--1); a
                         single number renders one frame at that time. A single image without
                         --frames renders at frame 0.
  --frames FIRST-LASTxSTEP, --frames A,B,C-D
                         every STEP-th frame (1001-1100x2: 1001, 1003, ... 1099), and lists of
                         frames, ranges and steps in rising order, each frame once (1,5,9-12)
  --missing error|skip|hold
                         a frame whose input file of the sequence does not exist: fail there
                         (default), leave its output out, or render it from the nearest earlier
                         frame whose file exists (back to the first of --frames); --stats
                         reports each frame left out or held

Host settings:
  --quality high|draft   high (default) lets the effect use area sampling where it asks for it
  --filter bilinear|cubic|lanczos3|mitchell
                         the host's filter for point samples of the input (default bilinear);
                         cubic (Catmull-Rom) and lanczos3 are sharper, mitchell is smoother;
                         area samples stay box averages
  --path region|classic  the host's render path (default region)
  --depth 8|16|float     render and write at this depth (default: the input's)
  --threads N            worker threads (default: all cores)
  --pixel-aspect N/D     pixel width over pixel height (default: the file's metadata, else 1/1)
  --downsample N         proxy render at 1/N of the resolution
  --stats[=text|json]    print the times of read, render and write, the output's size, its
                         origin (where the top-left of the input's frame lies in it) and the
                         filter; json: one JSON object per frame and line, with the keys frame,
                         input, output, read_seconds, render_seconds, write_seconds, width,
                         height, origin_x, origin_y, skipped, held, reason and filter (null where
                         a frame left out has no value), and nothing else on standard output
  --verify               read every written pixel back and compare it before renaming the file
                         into place
  --compression NAME[:QUALITY]
                         how the output is compressed, as OpenImageIO names it: OpenEXR none,
                         rle, zips, zip, piz, pxr24, b44, b44a, dwaa[:LEVEL], dwab[:LEVEL];
                         TIFF none, lzw, zip[:1-9], packbits, jpeg[:1-100]; JPEG jpeg:1-100.
                         Checked before any work. Default: the input's when the output is of
                         the same format (a JPEG's quality read from its tables), else the
                         format's own default
  --no-clobber           refuse, before any work, to replace an output file that exists (exit
                         4); a file that appears while the run works is kept as well
  --dry-run              print what would be read and written and each output's size and
                         origin, then exit 0 without rendering or writing anything (the first
                         input is read for its size, which the other frames are taken to share)
  --no-replay            render every frame of a sequence with the effect; by default a frame
                         whose settings and size are those of an earlier one is made from what
                         the effect asked of that frame's sampling, the same bytes (also
                         LENTORA_REPLAY=0)
  --verify-replay        render such frames both ways and fail (exit 1) on any byte that differs
  --quiet                print no notes: that the output is an unchanged copy (no --fov), or
                         that it holds over 16 times the input's pixels (say --resize
                         unlimited); warnings and errors are still printed
  --part NAME            render only this part of a multi-part file (default: every part)
  --module PATH          the effect module (see lentora --help)

One task of many (render farms):
  --chunk I/N            render only part I (1 to N) of N contiguous, near-equal parts of the
                         --frames range; parts beyond the frame count are empty and do nothing
  --chunk slurm          take I and N from the Slurm array task (SLURM_ARRAY_TASK_ID,
                         SLURM_ARRAY_TASK_MIN, SLURM_ARRAY_TASK_COUNT)
  --skip-existing        leave frames whose output file exists, so that a rerun or requeued task
                         renders only what is missing (outputs appear only complete); --stats
                         says how many were skipped

Output:
  The output keeps every part and channel of the input under its own name, in its order and
  with its type and bit depth where the format holds them (the nearest type it holds
  otherwise); channels beyond colour and alpha (depth, IDs, layers) go through the same lens.
  Alpha is read premultiplied and written back as the format keeps it. An OpenEXR input whose
  data window differs from its display window is rendered on the display window as its frame.
  When the output grows, the frame sits at the origin the effect reports: an OpenEXR output
  gets a display window equal to the input's frame and a data window that reaches beyond it
  by that origin; other formats get the grown image as it is. A movie input gives its frame N
  at --frames N.
  Every file is written under a temporary name in its folder, opened again and checked, and
  renamed into place only then; an output that names an input is refused, and an existing
  file the user may not write is left alone. When a frame of a sequence fails, the frames
  before it stay and the message names the frame.

Examples:
  lentora render plate.exr flat.exr --fov 60 --reverse --resize max2x
  lentora render plate.####.exr out.####.exr --frames 1001-1100 --fov 0@1001,90@1100

)" + kExitText;
        case Command::kInfo:
            return std::string(R"(Usage: lentora info [--json] [--module PATH]

Prints what the module registers and declares, read from the module itself: each effect's
display name, unique name, category and entry point, the about text, and each control with
its kind, name or label, range, default and choices, and the option that sets it.

  --json                 print the same as one JSON object: module, effects (display_name,
                         registered_name, unique_name, category, display_category,
                         entry_point, interface {major, minor}), about, and controls (index,
                         kind, display_name, name, label, range {min, max, slider_min,
                         slider_max, precision} for sliders, choices for popups, default,
                         enabled, option)

)") + kModuleText + "\n" +
                   kExitText;
        case Command::kStmap:
            return std::string(R"(Usage: lentora stmap OUTPUT.exr --size WxH [options]

Writes the distortion as an ST-map: a float image whose red and green hold, for each output
pixel, the normalised input position it shows (u = (x + 0.5) / W, v = 1 - (y + 0.5) / H),
with alpha 0 and red and green 0 where the pixel has no source. It is made by rendering a
coordinate image of W x H through the effect, at draft quality (point sampling), so it is
the effect's own mapping. A grown map (distortion removed with --resize) is written like a
grown render: in OpenEXR the display window is W x H and the data window reaches beyond it.
With a frame pattern in OUTPUT and --frames, one map is written per frame. Formats of 8 bits
per channel (JPEG, BMP, Targa, ...) cannot hold a map exactly enough and are refused; write
OpenEXR, a 16-bit or float TIFF, or a 16-bit PNG.

  --size WxH             the input size the map applies to

)") + kLensText + "\n" +
                   kLensfunText + R"(
  --model TOOL:DATA      the exact map of another tool's lens, in place of the lens controls:
                         opencv:FILE or opencv:fx,fy,cx,cy,k1,k2,p1,p2[,k3[,k4,k5,k6]] (OpenCV's
                         camera model), barrel:a,b,c[,d[,x,y]] (ImageMagick's -distort Barrel),
                         lenscorrection:k1,k2[,cx,cy] (ffmpeg's filter), as lentora fit takes
                         them; with --reverse the distortion is removed as the tool removes it,
                         without it introduced (the exact inverse, to 1e-6 px)
  --crop valid           the map of the largest rectangle of the frame's ratio whose every
                         pixel has a source, scaled to fill the frame; a line says which
  --frames FIRST-LAST    frames of an animated map (OUTPUT needs a frame pattern); steps and
                         lists as for lentora render (1-100x4, 1,5,9-12)
  --pixel-aspect N/D     pixel width over pixel height (default 1/1)
  --path region|classic  the host's render path (default region)
  --threads N            worker threads (default: all cores)
  --stats[=text|json]    print render and write times, the map's size and origin; json: one
                         object per frame as lentora render --stats=json gives (input null),
                         in place of the lines naming the files written
  --verify               read every written value back and compare it
  --compression NAME[:QUALITY]
                         OpenEXR's or TIFF's compression, as for lentora render
  --no-clobber           refuse, before any work, to replace a map file that exists
  --dry-run              print each map's name, size and origin without rendering or writing
  --quiet                print no notes (a map of over 16 times the frame's pixels)
  --module PATH          the effect module (see lentora --help)

Example:
  lentora stmap undistort.exr --size 1920x1080 --fov 60 --reverse --resize max2x

)" + kExitText;
        case Command::kRemap:
            return std::string(R"(Usage: lentora remap INPUT|- MAP OUTPUT|- [--format EXT] [options]

Applies the ST-map MAP to INPUT: each output pixel shows INPUT at the position the map holds
for it, u = (x + 0.5) / W in red and v = 1 - (y + 0.5) / H in green of INPUT's frame of W x H
(an OpenEXR file's display window), the convention lentora stmap writes and Nuke, Natron and
Blender read. Alpha is the coverage of the source (the edge of the frame); a pixel whose alpha is
0 has no source and stays transparent, and a map without alpha is opaque.
The output has the map's size and windows: a grown map (lentora stmap --resize) gives a grown
output, its data window beyond the frame as lentora render writes it. Positions are sampled as
the effect's own render samples them (draft quality), so the map of a setting applied with
remap gives lentora render --quality draft's pixels. Every part and channel of INPUT goes
through the map, at the depth given (default the input's).

  --filter bilinear|cubic|lanczos3|mitchell
                         the point samples' reconstruction filter (default bilinear)
  --depth 8|16|float     the output's depth (default the input's)
  --frames FIRST-LAST    the frames of a sequence: INPUT, MAP and OUTPUT may each have a frame
                         pattern (a MAP without one applies to every frame); steps and lists
                         as for lentora render
  --chunk I/N|slurm      apply only the I-th of N equal parts of --frames (see lentora render)
  --skip-existing        leave frames whose output exists
  --missing error|skip|hold
                         a frame whose input file is missing (see lentora render)
  --part NAME            the one part of a multi-part INPUT to remap
  --format EXT           the format of INPUT - or OUTPUT - (pipes)
  --threads N            worker threads (default: all cores)
  --stats[=text|json]    per-frame read, remap and write times, as lentora render's
  --compression NAME[:QUALITY]
                         the output's compression, as for lentora render
  --verify               read every written pixel back and compare it
  --no-clobber           refuse, before any work, to replace an output that exists
  --dry-run              print what would be read and written

Example:
  lentora stmap undistort.exr --size 1920x1080 --fov 60 --reverse --resize max2x
  lentora remap plate.####.exr undistort.exr flat.####.exr --frames 1001-1100

)") + kExitText;
        case Command::kCalibrate:
            return std::string(R"(Usage: lentora calibrate PHOTOS... [--board COLSxROWS] [options]

Finds the Lentora setting (field of view, direction and centre) that makes the rows and columns
of a chessboard photographed through the lens straight, and prints it as options to paste into
lentora render, with the straightness before and after: the RMS distance of the board's inner
corners from the line through each row and column, in pixels. The corners are found by OpenCV's
chessboard detector (findChessboardCorners, to subpixel accuracy), loaded only for this command;
photographs without the board are left out with a warning. All photographs are of one camera and
size. Where the one control cannot straighten the lines (more than half their bend remains), it
says so and exits with status 1.

  --board COLSxROWS      the board's inner corners (default 9x6)
  --orientation horizontal|vertical|diagonal
                         the extent the field of view spans (default horizontal)
  --json                 print the result as one JSON object
  --threads N            worker threads (default: all cores)

Example:
  lentora calibrate right*.jpg --board 9x6

)") + kExitText;
        case Command::kDemo:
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
  --filter bilinear|cubic|lanczos3|mitchell   (default bilinear)
  --path region|classic  (default region)
  --threads N            worker threads (default: all cores)
  --module PATH          the effect module (see lentora --help)

)") + kExitText;
        case Command::kFit:
            return std::string(R"(Usage: lentora fit --size WxH LENS-DATA [options]

Finds the Lentora setting (field of view, direction and centre) that matches the lens data
another tool uses, and prints it as options to paste into lentora render, with the error that
remains in pixels. The match is a least-squares fit of the maps (each output pixel to the
source position it samples) over a grid of the frame; Lentora's map is the effect's own,
rendered through the module. Lens data that Lentora's one-parameter lens cannot follow (a
wave-shaped or decentred distortion) is refused with how far the closest setting stays off.

Lens data, one of:
  --opencv FILE          an OpenCV calibration file, YAML or XML as OpenCV writes it
                         (camera_matrix, distortion_coefficients; image_width and
                         image_height give the size when --size is absent, and the camera
                         matrix is scaled when --size differs)
  --opencv fx,fy,cx,cy,k1,k2,p1,p2[,k3[,k4,k5,k6]]
                         the same numbers given directly
  --lenscorrection k1,k2[,cx,cy]
                         ffmpeg's lenscorrection filter (cx, cy relative, default 0.5)
  --barrel a,b,c[,d[,x,y]]
                         ImageMagick's -distort Barrel (d default 1 - a - b - c; the centre
                         x,y in pixels, default the middle)
  --lensfun MAKER MODEL --focal MM [--crop-factor C]
                         a lens of lensfun's database, its correction as liblensfun applies
                         it; when the setting cannot follow it, the lentora stmap and remap
                         commands of its exact map are printed

Options:
  --size WxH             the frame the lens data applies to
  --orientation horizontal|vertical|diagonal, --optimal
                         the setting's orientation and optimal pixels (default horizontal, off)
  --json                 print the result as one JSON object
  --threads N, --module PATH

Example:
  lentora fit --opencv calibration.yml
  --fov 30.7065 --reverse --center 960,540
  residual 0.3258 px RMS, 1.9063 px largest, over 1920 x 1080 (distortion 16.565 px RMS)

)") + kExitText;
        case Command::kExplain:
            return std::string(R"(Usage: lentora explain --size WxH --fov DEGREES [lens options]

Prints a Lentora setting as the other tools write their lenses, each as a command or snippet
to paste with its error in pixels against the effect's own map: ffmpeg v360 (exact where it
can be: a centred lens without optimal pixels), ffmpeg lenscorrection k1/k2, ImageMagick
-distort Barrel a/b/c/d, OpenCV's camera matrix and coefficients (the rational model when it is
closer), and the lentora stmap command that reproduces it exactly wherever ST-maps are read.

)") + kLensText + "\n" +
                   kLensfunText + R"(
With --lensfun, explain prints the calibration lensfun applies at the focal length, the exact
path (lentora stmap and remap), and ImageMagick's and ffmpeg's nearest models of its map.

Options:
  --size WxH             the frame (required)
  --pixel-aspect N/D     pixel width over pixel height (default 1/1)
  --json                 print everything as one JSON object
  --threads N, --module PATH

Example:
  lentora explain --size 1920x1080 --fov 60 --reverse

)" + kExitText;
        case Command::kSubmit:
            return std::string(
                R"(Usage: lentora submit [--tasks N] [--wait] [sbatch options] -- render INPUT OUTPUT [options]

Renders a sequence on a Slurm cluster as one array job of N tasks; task I renders part I of the
--frames range (lentora render --chunk slurm). The job script is written beside the outputs as
lentora-NAME.sbatch (NAME from OUTPUT), with the logs lentora-NAME-JOBID_TASK.log beside it, and
submitted with sbatch; the job id is printed on standard output. The script can be read and
submitted again by hand with sbatch. INPUT, OUTPUT and the module must be reachable under the
same names on every node (a shared file system), and so must this program.

  --tasks N              array tasks (default: one per 10 frames, at least 1, at most 1000)
  --wait                 wait for the job: a progress bar counts the finished frames on disk;
                         exit 0 only when every frame exists, otherwise list the missing frames
                         and the log files of the tasks that did not finish
  sbatch options         passed to sbatch as directives of the script, for example
                         --partition=NAME, --time=LIMIT, --cpus-per-task=N, --mem=SIZE,
                         --account=NAME, --job-name=NAME. --array, --output, --error, --chdir,
                         --wrap, --parsable and sbatch's own --wait are set by lentora submit.

To render only what is missing after a failure, submit the same command with --skip-existing
after render: frames already on disk are left as they are.

Example:
  lentora submit --cpus-per-task=8 --partition=render --time=2:00:00 -- \
      render plate.####.exr out.####.exr --frames 1001-1240 --fov 60 --reverse

Exit status: as lentora render's for a command line it refuses; 1 when sbatch cannot be run or
refuses the job, or (--wait) when the job ended with frames missing; 130 when waiting is
interrupted (the job goes on).
)");
        case Command::kPreview:
            return std::string(
                       R"(Usage: lentora preview INPUT [--frames FIRST-LAST] [--port N] [--open]

Serves a page on 127.0.0.1 on which the effect's controls are tuned on INPUT: while a control
moves, a proxy (the host's downsample, sized to the view) is rendered through the effect; when
it is released, the visible part is rendered at full resolution on the region path. The page
shows a grid overlay, a before/after split, the output's size and origin, a frame slider for
sequences, and the equivalent lentora render command line and lentora.render(...) call, which
reproduce its full-resolution render. Drag on the image to move the lens centre.

The address printed holds a random token; every request without it is refused, so other pages
in the browser cannot drive the preview. The preview reads INPUT (and the module) only and
writes no file but the page of --open. Ctrl+C stops it.

  --frames FIRST-LAST    the frames of a sequence INPUT (plate.####.exr); the page gets a
                         frame slider
  --port N               listen on port N (default: a free port)
  --open                 open the page in the desktop's browser (xdg-open) through a page
                         that leads to the address, readable by the user only and removed
                         when the preview stops, so that the token is on no command line
  --module PATH          the effect module (see lentora --help)

Example:
  lentora preview plate.####.exr --frames 1001-1100

)") + kExitText;
        case Command::kNone:
            break;
    }
    return ProgramHelp();
}

}  // namespace lentora::cli
