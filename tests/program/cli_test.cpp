// SPDX-License-Identifier: Apache-2.0
// End-to-end tests of the lentora program: each runs the built program, with the built module, on
// small files made here, and checks the files it writes, what it prints and its exit status.
#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/image_files.h"

namespace {

namespace fs = std::filesystem;

// The paths come from macros that the build must define, so the tests neither search for the
// program and modules nor depend on the folder they are started in.
const char* const kProgram = LENTORA_PROGRAM;
const char* const kModule = LENTORA_MODULE_FILE;
// This module loads and describes itself under the name "Failing Effect", but a render with it
// ends in status 1 with the effect's own message. The module-choice test uses the name, the
// bad-input test the failure.
const char* const kFailingModule = FAILING_MODULE_FILE;
// Used for the load that gets as far as looking up the entry function and ends in status 5 there.
const char* const kNoEntryModule = NO_ENTRY_MODULE_FILE;

// ---------------------------------------------------------------------------------------------
// Running the program

struct RunOptions {
    std::vector<std::string> env;      ///< extra NAME=VALUE entries
    // The bad-input test sets this to uint64_t{3} << 30, which is 3221225472 bytes. The shift
    // needs the 64-bit type because the result does not fit in a 32-bit int.
    uint64_t address_space_bytes = 0;  ///< ulimit -v for the child; 0 = none
};

struct RunResult {
    // Stays -1, which no ended process reports, until Wait fills it in, so an unfilled result
    // cannot pass for success.
    int status = -1;  ///< exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Tests call this on PNG files too and cut or compare the result byte by byte, so the helper must
// return the content unchanged, including zero bytes and line endings.
std::string ReadFile(const fs::path& path) { return lentora::test::ReadText(path); }

/// A running lentora, started in folder with its standard output and error in files there; the
/// inherited LENTORA_MODULE is dropped, so that each test says which module it runs.
class Child {
public:
    // Both streams go to files rather than a terminal, which the sequence test relies on when it
    // expects no progress bar. The names are the same for each run in a folder, so two children
    // must not run there at once.
    Child(const fs::path& folder, const std::vector<std::string>& args, const RunOptions& options)
        : child_(kProgram, args, folder / ".stdout", folder / ".stderr",
                 ChildOptionsOf(folder, options)) {}

    pid_t Pid() const { return child_.Pid(); }

    // Blocks until the program ends. The output text is taken from the finished child, so it is
    // complete when the caller looks at it.
    RunResult Wait() {
        const lentora::test::ChildResult r = child_.Wait();
        return RunResult{r.Status(), r.out, r.err};
    }

private:
    // Static because it runs in the constructor's initialiser list, before child_ exists.
    static lentora::test::ChildOptions ChildOptionsOf(const fs::path& folder,
                                                      const RunOptions& options) {
        lentora::test::ChildOptions child;
        child.environment = options.env;
        // An LENTORA_MODULE entry given in options.env must still reach the program: the
        // module-choice test passes one this way and expects it to take effect. Only the inherited
        // value may be dropped.
        child.unset = {"LENTORA_MODULE"};
        // Zero leaves the helper's own default in place instead of asking for a limit of zero
        // bytes.
        if (options.address_space_bytes != 0) child.address_space = options.address_space_bytes;
        // The tests pass bare names such as "in.png", which resolve here, and the expected
        // messages quote those names as they were given.
        child.working_directory = folder;
        return child;
    }

    lentora::test::Child child_;
};

// ---------------------------------------------------------------------------------------------
// Image files

/// Pixels of a file as stored (alpha left as the file keeps it), in float.
struct Pixels {
    OIIO::ImageSpec spec;
    // Row by row from the top, with the channels of a pixel next to each other; At depends on this
    // layout.
    std::vector<float> data;

    // The coordinates count from the corner of the stored pixels, not from the display window, and
    // are not checked. In a file 64 wide with 4 channels, At(2, 1, 3) reads element (1 * 64 + 2) *
    // 4 + 3 = 267.
    float At(int x, int y, int c) const {
        return data[(static_cast<size_t>(y) * spec.width + x) * spec.nchannels + c];
    }
};

// Reports an unreadable file as a failure of the test but still returns, with no pixels. An ASSERT
// cannot be used here, since it needs a function that returns void. Callers that index the result
// need a file that was read.
Pixels ReadPixels(const fs::path& path) {
    Pixels p;
    std::string why;
    std::optional<lentora::test::ImageFile> file = lentora::test::ReadImageFile(path, true, &why);
    if (!file) {
        ADD_FAILURE() << "cannot read " << path << ": " << why;
        return p;
    }
    p.spec = std::move(file->spec);
    p.data = std::move(file->data);
    return p;
}

using PixelFunction = std::function<float(int x, int y, int c)>;

/// Writes a file of width x height x channels of type from f; colour is stored as given (for
/// formats with straight alpha too). extra sets metadata.
void WritePixels(const fs::path& path, int width, int height, int channels, OIIO::TypeDesc type,
                 const PixelFunction& f,
                 const std::function<void(OIIO::ImageSpec&)>& extra = nullptr) {
    // The type is the one stored in the file; the data handed over further down is float whatever
    // the type, and is converted on writing.
    OIIO::ImageSpec spec(width, height, channels, type);
    // Tells OpenImageIO that the colour is not multiplied by alpha. Without it, a writer for a
    // format with straight alpha, such as PNG, would divide the colour by alpha and change the
    // values of f.
    spec.attribute("oiio:UnassociatedAlpha", 1);
    // Runs after the defaults, so it can add to or replace them. It must not change the size or
    // channel count, because the buffer is sized from the parameters.
    if (extra) extra(spec);
    // The cast comes first so that the whole product is computed in size_t rather than int.
    std::vector<float> data(static_cast<size_t>(width) * height * channels);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < channels; ++c) {
                data[(static_cast<size_t>(y) * width + x) * channels + c] = f(x, y, c);
            }
        }
    }
    // The helper returns an error text, empty on success. A failed ASSERT leaves only this
    // function, so the calling test goes on with the failure recorded.
    ASSERT_EQ(lentora::test::WriteImageFile(path, spec, data.data()), "") << path;
}

/// A smooth, varied picture: colour from the position, alpha between 0.5 and 1 when asked for.
float Smooth(int x, int y, int c, int channels) {
    // The last of two or four channels counts as alpha. Callers that want an opaque picture pass 3
    // here and supply an alpha of 1 themselves.
    const bool alpha = channels == 2 || channels == 4;
    // The remainder runs from 0 to 16, so alpha runs from 0.5 to 1: at x = 1, y = 0 it is 7 and
    // gives 0.5 + 0.5 * 7 / 16 = 0.71875. Keeping alpha at 0.5 or more bounds the colour error
    // when it is divided out again.
    if (alpha && c == channels - 1)
        return 0.5f + 0.5f * static_cast<float>((x * 7 + y * 3) % 17) / 16;
    // Lies between 0.1 and 0.9, away from black and from clipping. Adding c shifts the phase, so
    // the channels differ and a swap of channels would show.
    return static_cast<float>(0.1 + 0.8 * std::fabs(std::sin(0.11 * x + 0.07 * y + c)));
}

/// Largest difference of two files' pixels (sizes and channel counts must match).
double MaxDifference(const Pixels& a, const Pixels& b) {
    // These checks record a mismatch without stopping. Tests that want a large difference
    // therefore still fail when the sizes are wrong, although the value returned below would
    // satisfy them. Window origins are not compared.
    EXPECT_EQ(a.spec.width, b.spec.width);
    EXPECT_EQ(a.spec.height, b.spec.height);
    EXPECT_EQ(a.spec.nchannels, b.spec.nchannels);
    // Larger than any limit the tests allow, and it keeps the loop from reading past the shorter
    // buffer.
    if (a.data.size() != b.data.size()) return 1e9;
    double m = 0.0;
    for (size_t i = 0; i < a.data.size(); ++i)
        m = std::max<double>(m, std::fabs(a.data[i] - b.data[i]));
    return m;
}

/// Mean difference of two files' pixels over every channel (sizes and channel counts must match).
double MeanDifference(const Pixels& a, const Pixels& b) {
    EXPECT_EQ(a.data.size(), b.data.size());
    // Two empty buffers would otherwise lead to 0 / 0, a NaN; here they count as a mismatch.
    if (a.data.size() != b.data.size() || a.data.empty()) return 1e9;
    double sum = 0.0;
    for (size_t i = 0; i < a.data.size(); ++i) sum += std::fabs(a.data[i] - b.data[i]);
    return sum / static_cast<double>(a.data.size());
}

/// Names of the folder's entries that a writer left behind: temporary files.
std::vector<std::string> TemporaryFiles(const fs::path& folder) {
    std::vector<std::string> names;
    // Looks at this folder only, not at subfolders. Entries whose names begin with a dot are
    // included, so hidden temporary files are found too.
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".tmp-") != std::string::npos) names.push_back(name);
    }
    return names;
}

size_t Lines(const std::string& text) {
    // Counts newline characters, so a last line without one is not counted.
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    // Moves on by one character after a match, so overlapping matches count: "aa" occurs twice in
    // "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

/// The last line of text, without its newline.
std::string LastLine(const std::string& text) {
    if (text.empty()) return text;
    // The position just past the line's text, leaving out one closing newline if there is one.
    const size_t end = text.back() == '\n' ? text.size() - 1 : text.size();
    // The search starts before that closing newline, so it finds the one that ends the previous
    // line. For "a\nbc\n", end is 4 and start is 1, and the result is the 2 characters from
    // position 2: "bc". With a single line nothing is found and the text is taken from its
    // beginning.
    const size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       end - (start == std::string::npos ? 0 : start + 1));
}

// GoogleTest makes a new fixture object for each test, so each gets its own empty folder. Within
// one test the runs share it, and a later command can read what an earlier one wrote.
class LentoraProgram : public testing::Test {
protected:
    void SetUp() override {
        // The test's own file work stays on its thread: OpenImageIO's pool is not built for the
        // thread sanitizer, whose builds run these tests too.
        OIIO::attribute("threads", 1);
        char pattern[] = "/tmp/lentora-cli-XXXXXX";
        // mkdtemp writes the chosen name over the X's, which is why the pattern is a writable
        // array and not a pointer to a literal. A fatal failure here keeps the test body from
        // running.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        // The overload with an error code does not throw, so a folder that cannot be removed does
        // not fail the test.
        fs::remove_all(dir_, ec);
    }

    fs::path Path(const std::string& name) const { return dir_ / name; }

    RunResult Run(const std::vector<std::string>& args, const RunOptions& options = {}) {
        // Starts a new process and waits for it without judging the result; tests of failures use
        // this directly, the others go through RunOk.
        Child child(dir_, args, options);
        return child.Wait();
    }

    /// Runs a command that must succeed and print nothing on standard error.
    RunResult RunOk(const std::vector<std::string>& args) {
        RunResult r = Run(args);
        // These are EXPECTs, so the result is returned even after a failure and the test goes on
        // to its own checks. An error text on a run with status 0 fails as well.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return r;
    }

    fs::path dir_;
};

// ---------------------------------------------------------------------------------------------
// Help, version, info

TEST_F(LentoraProgram, HelpTextsNameEveryCommandOptionAndExitStatus) {
    // The statuses looked for are ones that other tests provoke: 2 for a bad command line, 3 for
    // reading, 4 for writing, 5 for the module, 6 for memory and 130 for an interrupt. The spaces
    // around each keep the digit from matching inside another number.
    const RunResult help = RunOk({"--help"});
    for (const char* part :
         {"lentora render INPUT OUTPUT", "lentora info", "lentora stmap", "lentora demo [OUTDIR]",
          "--version", "LENTORA_MODULE", "--module wins over LENTORA_MODULE",
          "Exit status:", "  2 ", "  3 ", "  4 ", "  5 ", "  6 ", "  130 "}) {
        EXPECT_NE(help.out.find(part), std::string::npos) << part;
    }
    const RunResult render = RunOk({"render", "--help"});
    for (const char* option :
         {"--fov", "--reverse", "--orientation", "--center", "--optimal", "--resize", "--frames",
          "--quality", "--path", "--depth", "--threads", "--pixel-aspect", "--downsample",
          "--stats", "--module", "Exit status:", "display window"}) {
        EXPECT_NE(render.out.find(option), std::string::npos) << option;
    }
    EXPECT_NE(RunOk({"stmap", "--help"}).out.find("--size WxH"), std::string::npos);
    EXPECT_NE(RunOk({"demo", "--help"}).out.find("comparison.png"), std::string::npos);
    EXPECT_NE(RunOk({"info", "--help"}).out.find("--module PATH"), std::string::npos);
    // Compared as a whole, so any extra line or text in the version output fails.
    EXPECT_EQ(RunOk({"--version"}).out, std::string("lentora ") + LENTORA_VERSION + "\n");
}

TEST_F(LentoraProgram, InfoReadsWhatTheModuleDeclares) {
    // The module is named outright, so this test does not depend on the search order that the next
    // one checks.
    const RunResult info = RunOk({"info", "--module", kModule});
    for (const char* part :
         {"Effect: Lentora", "unique name:", "category:        Distort",
          "entry point:     FilterMain", "Introduce or remove lens distortion.",
          "1. Field Of View (FOV)", "kind: slider",
          "range: 0 to 179.99998 (slider 0 to 90, precision 1), default 0",
          "label \"Reverse Lens Distortion\"", "choices: 1 Horizontal, 2 Vertical, 3 Diagonal",
          "4. View Center", "kind: point", "Optimal Pixels (Invalidates Reversal)",
          "choices: 1 Off, 2 Max 2X, 3 Max 4X, 4 Unlimited; default Off", "option: --resize"}) {
        EXPECT_NE(info.out.find(part), std::string::npos) << part << "\n" << info.out;
    }
}

TEST_F(LentoraProgram, ModuleComesFromTheOptionThenTheEnvironmentThenBesideTheProgram) {
    RunOptions failing_env;
    // The failing module declares another effect name, so the output of info tells which module
    // was loaded.
    failing_env.env = {std::string("LENTORA_MODULE=") + kFailingModule};
    // Beside the program: the build puts the module there.
    EXPECT_NE(RunOk({"info"}).out.find("Effect: Lentora"), std::string::npos);
    const RunResult from_env = Run({"info"}, failing_env);
    EXPECT_EQ(from_env.status, 0) << from_env.err;
    EXPECT_NE(from_env.out.find("Effect: Failing Effect"), std::string::npos);
    // Both sources are given and disagree; the option has to win.
    const RunResult option_wins = Run({"info", "--module", kModule}, failing_env);
    EXPECT_NE(option_wins.out.find("Effect: Lentora"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Rendering single images

TEST_F(LentoraProgram, UnchangedRenderKeepsPixelsAlphaChannelsAndDepth) {
    struct Case {
        const char* name;
        int channels;
        OIIO::TypeDesc type;
        double tolerance;  ///< straight 8-bit alpha loses up to a level in premultiplication
    };
    // An 8-bit product of colour and alpha is rounded by up to half a level, and dividing by an
    // alpha of at least 0.5 at most doubles that, hence one level. The added 1e-6 leaves room for
    // float rounding when the difference is exactly one level. The 8-bit cases without alpha have
    // nothing to multiply and must match exactly.
    const Case cases[] = {
        {"rgba8.png", 4, OIIO::TypeDesc::UINT8, 1.0 / 255 + 1e-6},
        {"rgba16.png", 4, OIIO::TypeDesc::UINT16, 2.0 / 65535},
        {"rgba8.tif", 4, OIIO::TypeDesc::UINT8, 1.0 / 255 + 1e-6},
        {"rgba16.tif", 4, OIIO::TypeDesc::UINT16, 2.0 / 65535},
        {"rgbafloat.exr", 4, OIIO::TypeDesc::FLOAT, 1e-6},
        {"rgbahalf.exr", 4, OIIO::TypeDesc::HALF, 1e-3},
        {"rgb8.tif", 3, OIIO::TypeDesc::UINT8, 0.0},
        {"grey8.png", 1, OIIO::TypeDesc::UINT8, 0.0},
        {"greyalpha16.png", 2, OIIO::TypeDesc::UINT16, 2.0 / 65535},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int channels = c.channels;
        WritePixels(Path(c.name), 37, 29, channels, c.type,
                    [&](int x, int y, int ch) { return Smooth(x, y, ch, channels); });
        const std::string out = std::string("out-") + c.name;
        RunOk({"render", c.name, out, "--fov", "0"});
        const Pixels in = ReadPixels(Path(c.name));
        const Pixels result = ReadPixels(Path(out));
        // No --depth is given, so the file type has to follow the input.
        EXPECT_EQ(result.spec.format, c.type);
        EXPECT_LE(MaxDifference(in, result), c.tolerance);
        if (channels == 2 || channels == 4) {
            // Alpha itself comes back exactly.
            for (int y = 0; y < in.spec.height; ++y) {
                for (int x = 0; x < in.spec.width; ++x) {
                    // ASSERT stops at the first wrong pixel instead of reporting up to 37 * 29 =
                    // 1073 of them.
                    ASSERT_EQ(in.At(x, y, channels - 1), result.At(x, y, channels - 1));
                }
            }
        }
    }
}

TEST_F(LentoraProgram, DepthOptionChoosesTheRenderAndFileDepth) {
    WritePixels(Path("in.png"), 20, 10, 4, OIIO::TypeDesc::UINT8,
                [](int x, int y, int c) { return Smooth(x, y, c, 4); });
    RunOk({"render", "in.png", "out16.png", "--depth", "16", "--fov", "0"});
    EXPECT_EQ(ReadPixels(Path("out16.png")).spec.format, OIIO::TypeDesc::UINT16);
    RunOk({"render", "in.png", "outf.exr", "--depth", "float", "--fov", "0"});
    EXPECT_EQ(ReadPixels(Path("outf.exr")).spec.format, OIIO::TypeDesc::FLOAT);
    RunOk({"render", "outf.exr", "out8.tif", "--depth", "8", "--fov", "20"});
    EXPECT_EQ(ReadPixels(Path("out8.tif")).spec.format, OIIO::TypeDesc::UINT8);
}

TEST_F(LentoraProgram, IntroducedDistortionKeepsTheCentreAndClearsBeyondTheRim) {
    // Odd sizes give a pixel exactly at the centre: (65 - 1) / 2 = 32 and (49 - 1) / 2 = 24. Alpha
    // is 1 everywhere in the input, so a transparent corner in the output must come from the
    // render.
    WritePixels(Path("in.exr"), 65, 49, 4, OIIO::TypeDesc::FLOAT,
                [](int x, int y, int c) { return c == 3 ? 1.0f : Smooth(x, y, c, 3); });
    RunOk({"render", "in.exr", "out.exr", "--fov", "120"});
    const Pixels in = ReadPixels(Path("in.exr"));
    const Pixels out = ReadPixels(Path("out.exr"));
    ASSERT_EQ(out.spec.width, 65);
    // The lens centre maps onto itself.
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(out.At(32, 24, c), in.At(32, 24, c), 1e-5);
    // The corners lie beyond the rim: transparent black.
    for (int c = 0; c < 4; ++c) EXPECT_EQ(out.At(0, 0, c), 0.0f);
    EXPECT_GT(MaxDifference(in, out), 0.1);
}

TEST_F(LentoraProgram, CentreInPercentIsOfTheFrameAndFractionsTypedAsPixelsAreWarnedOf) {
    WritePixels(Path("in.png"), 40, 24, 3, OIIO::TypeDesc::UINT8,
                [](int x, int y, int c) { return Smooth(x, y, c, 3); });
    RunOk({"render", "in.png", "default.png", "--fov", "120"});
    RunOk({"render", "in.png", "middle.png", "--fov", "120", "--center", "50%,50%"});
    RunOk({"render", "in.png", "pixels.png", "--fov", "120", "--center", "10,18"});
    RunOk({"render", "in.png", "percent.png", "--fov", "120", "--center", "25%,75%"});
    EXPECT_EQ(ReadFile(Path("middle.png")), ReadFile(Path("default.png")));
    EXPECT_EQ(ReadFile(Path("percent.png")), ReadFile(Path("pixels.png")));
    // Keys in percent follow each frame's size: stmap of another size agrees with its pixels.
    RunOk({"stmap", "a.exr", "--size", "30x20", "--fov", "90", "--center", "20%,40%"});
    RunOk({"stmap", "b.exr", "--size", "30x20", "--fov", "90", "--center", "6,8"});
    EXPECT_EQ(MaxDifference(ReadPixels(Path("a.exr")), ReadPixels(Path("b.exr"))), 0.0);

    // Fractions typed as pixels: a warning naming the percent form, and the render as asked.
    struct Case {
        std::vector<std::string> args;
        std::string warning;  ///< empty: nothing on standard error
    };
    const std::string warned =
        "lentora: warning: --center 0.5,0.5 is in pixels: the lens centre lies in the top-left "
        "pixel of the 40 x 24 frame; for fractions of the frame write --center 50%,50%\n";
    WritePixels(Path("tiny.png"), 4, 4, 3, OIIO::TypeDesc::UINT8,
                [](int x, int y, int c) { return Smooth(x, y, c, 3); });
    const std::vector<Case> cases = {
        {{"render", "in.png", "o.png", "--fov", "60", "--center", "0.5,0.5"}, warned},
        {{"render", "in.png", "o.png", "--fov", "60", "--center", "0.5,0.5@1,0.5,0.5@3"}, warned},
        {{"render", "in.png", "o.png", "--fov", "60", "--center", "0.5,2"}, ""},
        {{"render", "in.png", "o.png", "--fov", "60", "--center", "1%,1%"}, ""},
        {{"render", "tiny.png", "o.png", "--fov", "60", "--center", "0.5,0.5"}, ""},
        {{"stmap", "o.exr", "--size", "40x24", "--fov", "60", "--center", "0.5,0.5"}, warned},
        {{"explain", "--size", "40x24", "--fov", "60", "--center", "0.5,0.5"}, warned},
    };
    for (const Case& c : cases) {
        const RunResult r = Run(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, c.warning) << c.args[0] << " " << c.args.back();
    }
}

TEST_F(LentoraProgram, UnchangedCopiesAndVeryLargeOutputsAreNotedOnceUnlessQuiet) {
    WritePixels(Path("in.png"), 24, 16, 3, OIIO::TypeDesc::UINT8,
                [](int x, int y, int c) { return Smooth(x, y, c, 3); });
    for (int f = 1; f <= 3; ++f)
        fs::copy_file(Path("in.png"), Path("seq." + std::to_string(f) + ".png"));
    const std::string unchanged = "lentora: note: without --fov the output is an unchanged copy";
    const std::string large = "lentora: note: the output will be ";
    // 102 x 70 pixels from 24 x 16: 18 times the input's (--fov 80 reaches 29998 x 29998).
    const std::vector<std::string> grow = {"--fov", "75", "--reverse", "--resize", "unlimited"};
    struct Case {
        std::vector<std::string> args;
        std::string note;  ///< the start of the one line on standard error; empty: none
    };
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<Case> cases = {
        {{"render", "in.png", "o.png"}, unchanged},
        {{"render", "seq.#.png", "o.#.png", "--frames", "1-3"}, unchanged},
        {{"render", "in.png", "o.png", "--quiet"}, ""},
        {{"render", "in.png", "o.png", "--fov", "0"}, ""},
        {with({"render", "in.png", "o.exr"}, grow), large},
        {with({"render", "seq.#.png", "o.#.exr", "--frames", "1-3"}, grow), large},
        {with({"render", "in.png", "o.exr", "--quiet"}, grow), ""},
        {{"render", "in.png", "o.exr", "--fov", "75", "--reverse", "--resize", "max4x"}, ""},
        {with({"stmap", "o.exr", "--size", "24x16"}, grow), large},
        {with({"stmap", "o.exr", "--size", "24x16", "--quiet"}, grow), ""},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        const RunResult r = Run(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        if (c.note.empty()) {
            EXPECT_EQ(r.err, "");
            continue;
        }
        EXPECT_EQ(r.err.rfind(c.note, 0), 0u) << r.err;
        EXPECT_EQ(Lines(r.err), 1u) << "said once: " << r.err;
    }
    // The note gives the size before the work, as the output has it.
    const RunResult r = Run(with({"render", "in.png", "o.exr"}, grow));
    const Pixels out = ReadPixels(Path("o.exr"));
    const std::string size =
        std::to_string(out.spec.width) + " x " + std::to_string(out.spec.height) + " pixels";
    EXPECT_NE(r.err.find(large + size), std::string::npos) << r.err;
}

TEST_F(LentoraProgram, GrownOutputInOpenExrReachesBeyondTheDisplayWindowByTheOrigin) {
    WritePixels(Path("in.exr"), 64, 48, 4, OIIO::TypeDesc::FLOAT,
                [](int x, int y, int c) { return c == 3 ? 1.0f : Smooth(x, y, c, 3); });
    const RunResult r = RunOk({"render", "in.exr", "out.exr", "--fov", "60", "--reverse",
                               "--resize", "max2x", "--stats"});
    const Pixels out = ReadPixels(Path("out.exr"));
    // The display window has to stay that of the input, at 0,0 with 64 x 48, while the stored
    // pixels reach past it on every side.
    EXPECT_EQ(out.spec.full_x, 0);
    EXPECT_EQ(out.spec.full_y, 0);
    EXPECT_EQ(out.spec.full_width, 64);
    EXPECT_EQ(out.spec.full_height, 48);
    EXPECT_LT(out.spec.x, 0);
    EXPECT_LT(out.spec.y, 0);
    // max2x allows at most twice the input's 64 columns, so the width must lie between 65 and 128.
    EXPECT_GT(out.spec.width, 64);
    EXPECT_LE(out.spec.width, 128);
    // The right edge must pass 64 by as much as the left edge passes 0. With x = -20 the width
    // would have to be 104, since -20 + 104 = 84 = 64 + 20.
    EXPECT_EQ(out.spec.x + out.spec.width, 64 - out.spec.x);  // centred growth
    // The printed origin is where the input's corner lies inside the grown image, so it is the
    // window offset with its sign turned: x = -20 and y = -15 would print "origin 20,15".
    const std::string origin =
        "origin " + std::to_string(-out.spec.x) + "," + std::to_string(-out.spec.y);
    EXPECT_NE(r.out.find(origin), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("output " + std::to_string(out.spec.width) + " x " +
                         std::to_string(out.spec.height)),
              std::string::npos);
    // The lens centre still shows the input's centre pixel, at the same display position.
    const Pixels in = ReadPixels(Path("in.exr"));
    for (int c = 0; c < 4; ++c) {
        // At counts from the corner of the stored pixels, so display column 32 is found at 32 - x:
        // at index 52 when x is -20.
        EXPECT_NEAR(out.At(32 - out.spec.x, 24 - out.spec.y, c), in.At(32, 24, c), 1e-5);
    }
    // Formats without windows get the grown image as it is.
    RunOk({"render", "in.exr", "out.tif", "--fov", "60", "--reverse", "--resize", "max2x"});
    // The same picture again, now with its own corner as 0,0 and a full width equal to its stored
    // width. The width is compared with the OpenEXR result, so growth must not depend on the
    // format.
    const Pixels tif = ReadPixels(Path("out.tif"));
    EXPECT_EQ(tif.spec.width, out.spec.width);
    EXPECT_EQ(tif.spec.x, 0);
    EXPECT_EQ(tif.spec.full_width, out.spec.width);
}

TEST_F(LentoraProgram, PathsThreadsAndPixelAspect) {
    WritePixels(Path("in.png"), 48, 32, 4, OIIO::TypeDesc::UINT8,
                [](int x, int y, int c) { return Smooth(x, y, c, 4); });
    const std::vector<std::string> lens = {"--fov", "75", "--reverse", "--resize", "max4x"};
    // Each call writes to a different name, so no result overwrites another, and adds its own
    // options after the shared lens ones.
    auto render = [&](const std::string& out, std::vector<std::string> extra) {
        std::vector<std::string> args = {"render", "in.png", out};
        args.insert(args.end(), lens.begin(), lens.end());
        args.insert(args.end(), extra.begin(), extra.end());
        RunOk(args);
        return ReadPixels(Path(out));
    };
    const Pixels region = render("region.png", {"--path", "region"});
    // The limit is zero: neither the path nor the number of threads may change a single value. The
    // one-thread run names no path, so the default path is held to the same result.
    EXPECT_EQ(MaxDifference(region, render("classic.png", {"--path", "classic"})), 0.0);
    EXPECT_EQ(MaxDifference(region, render("one.png", {"--threads", "1"})), 0.0);

    RunOk({"render", "in.png", "half.png", "--fov", "75", "--downsample", "2"});
    // 48 x 32 divided by 2 in each direction.
    EXPECT_EQ(ReadPixels(Path("half.png")).spec.width, 24);
    EXPECT_EQ(ReadPixels(Path("half.png")).spec.height, 16);

    // A pixel aspect in the file's metadata counts like --pixel-aspect.
    WritePixels(
        Path("wide.exr"), 48, 32, 4, OIIO::TypeDesc::FLOAT,
        [](int x, int y, int c) { return Smooth(x, y, c, 4); },
        [](OIIO::ImageSpec& s) { s.attribute("PixelAspectRatio", 2.0f); });
    // The same pixels as wide.exr without the pixel aspect, so any difference between the renders
    // comes from the aspect alone.
    WritePixels(Path("square.exr"), 48, 32, 4, OIIO::TypeDesc::FLOAT,
                [](int x, int y, int c) { return Smooth(x, y, c, 4); });
    RunOk({"render", "wide.exr", "wide-out.exr", "--fov", "75"});
    RunOk({"render", "square.exr", "square-2.exr", "--fov", "75", "--pixel-aspect", "2/1"});
    RunOk({"render", "square.exr", "square-1.exr", "--fov", "75"});
    const Pixels wide = ReadPixels(Path("wide-out.exr"));
    EXPECT_EQ(MaxDifference(wide, ReadPixels(Path("square-2.exr"))), 0.0);
    // Guards the comparison above: if the aspect were ignored in both places, those two renders
    // would be equal as well.
    EXPECT_GT(MaxDifference(wide, ReadPixels(Path("square-1.exr"))), 0.01);
    // The aspect has to be carried over into the output file too, not just used for the render.
    EXPECT_FLOAT_EQ(wide.spec.get_float_attribute("PixelAspectRatio"), 2.0f);
}

TEST_F(LentoraProgram, FilterChoosesThePointSamplesAndStatsNamesIt) {
    WritePixels(Path("in.png"), 48, 32, 4, OIIO::TypeDesc::UINT16,
                [](int x, int y, int c) { return Smooth(x, y, c, 4); });
    auto render = [&](const std::string& out, std::vector<std::string> extra) {
        std::vector<std::string> args = {"render", "in.png",    out,      "--fov",
                                         "75",     "--reverse", "--stats"};
        args.insert(args.end(), extra.begin(), extra.end());
        const RunResult r = RunOk(args);
        return std::make_pair(ReadPixels(Path(out)), r.out);
    };
    const auto [bilinear, bilinear_stats] = render("bilinear.png", {});
    EXPECT_NE(bilinear_stats.find("; filter bilinear"), std::string::npos) << bilinear_stats;
    const auto [cubic, cubic_stats] = render("cubic.png", {"--filter", "cubic"});
    EXPECT_NE(cubic_stats.find("; filter cubic"), std::string::npos) << cubic_stats;
    // Same geometry, slightly different values; both paths and any thread count agree.
    const double difference = MaxDifference(bilinear, cubic);
    EXPECT_GT(difference, 0.0);
    EXPECT_LT(difference, 0.1);
    EXPECT_EQ(MaxDifference(cubic, render("classic.png", {"--filter", "cubic", "--path", "classic",
                                                          "--threads", "1"})
                                       .first),
              0.0);
}

// ---------------------------------------------------------------------------------------------
// Sequences

TEST_F(LentoraProgram, AnimatedSequenceRampsTheEffectWithParallelReadAndWrite) {
    // Adding f to x shifts the picture from frame to frame, so frames written under the wrong
    // number would not match their stills.
    for (int f = 1; f <= 3; ++f) {
        // Opaque, so that the unchanged first frame comes back bit for bit.
        WritePixels(Path("in." + std::to_string(1000 + f) + ".tif"), 40, 30, 4,
                    OIIO::TypeDesc::UINT16,
                    [f](int x, int y, int c) { return c == 3 ? 1.0f : Smooth(x + f, y, c, 3); });
    }
    // Mixes the two ways of writing a pattern; both give four digits here. Halfway between the
    // keys 0 at 1001 and 60 at 1003, frame 1002 gets 30, the value of the still render below.
    const RunResult r = RunOk({"render", "in.####.tif", "out.%04d.tif", "--frames", "1001-1003",
                               "--fov", "0@1001,60@1003", "--stats"});
    // --stats prints one line for each frame.
    EXPECT_EQ(Lines(r.out), 3u);
    EXPECT_NE(r.out.find("frame 1002: read"), std::string::npos);
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << "no progress bar off a terminal";
    // Each frame equals a still render at the value the keys give at its time.
    EXPECT_EQ(MaxDifference(ReadPixels(Path("out.1001.tif")), ReadPixels(Path("in.1001.tif"))),
              0.0);
    RunOk({"render", "in.1002.tif", "still.1002.tif", "--fov", "30"});
    RunOk({"render", "in.1003.tif", "still.1003.tif", "--fov", "60"});
    EXPECT_EQ(MaxDifference(ReadPixels(Path("out.1002.tif")), ReadPixels(Path("still.1002.tif"))),
              0.0);
    EXPECT_EQ(MaxDifference(ReadPixels(Path("out.1003.tif")), ReadPixels(Path("still.1003.tif"))),
              0.0);
    // One still input rendered at every frame of a patterned output.
    RunOk({"render", "in.1001.tif", "ramp.#.tif", "--frames", "1-2", "--fov", "40", "--center",
           "10,10@1,30,20@2"});
    // A single # does not pad, so frame 1 gives "ramp.1.tif".
    EXPECT_TRUE(fs::exists(Path("ramp.1.tif")));
    // Input and field of view are the same in both frames; only the centre moves, from 10,10 to
    // 30,20, so a difference shows that point values are animated too.
    EXPECT_GT(MaxDifference(ReadPixels(Path("ramp.1.tif")), ReadPixels(Path("ramp.2.tif"))), 0.0);
    EXPECT_TRUE(TemporaryFiles(dir_).empty());
}

TEST_F(LentoraProgram, SequenceFramesMadeFromTheFirstFramesSamplesAreItsStillRenders) {
    // Five frames whose pixels differ, the settings held: frames 2 to 5 replay frame 1's plan.
    // Each equals a still render of its input, with --no-replay and with --verify-replay, at
    // high quality (area samples) and draft with a filter of its own.
    for (int f = 1; f <= 5; ++f) {
        WritePixels(Path("in." + std::to_string(f) + ".tif"), 48, 36, 4, OIIO::TypeDesc::UINT8,
                    [f](int x, int y, int c) { return Smooth(x + 3 * f, y + f, c, 4); });
    }
    const std::vector<std::vector<std::string>> settings = {
        {"--fov", "70"}, {"--fov", "50", "--reverse", "--quality", "draft", "--filter", "cubic"}};
    for (const std::vector<std::string>& look : settings) {
        SCOPED_TRACE(look.size());
        auto run = [&](const std::string& output, std::vector<std::string> extra) {
            std::vector<std::string> args = {"render", "in.#.tif", output, "--frames", "1-5"};
            args.insert(args.end(), look.begin(), look.end());
            args.insert(args.end(), extra.begin(), extra.end());
            RunOk(args);
        };
        run("replayed.#.tif", {});
        run("rendered.#.tif", {"--no-replay"});
        run("verified.#.tif", {"--verify-replay", "--threads", "1"});
        for (int f = 1; f <= 5; ++f) {
            const std::string n = std::to_string(f);
            std::vector<std::string> still = {"render", "in." + n + ".tif", "still." + n + ".tif"};
            still.insert(still.end(), look.begin(), look.end());
            RunOk(still);
            const auto expected = ReadPixels(Path("still." + n + ".tif"));
            for (const char* made : {"replayed.", "rendered.", "verified."}) {
                EXPECT_EQ(MaxDifference(ReadPixels(Path(made + n + ".tif")), expected), 0.0)
                    << made << n;
            }
        }
    }
}

TEST_F(LentoraProgram, FailedFrameKeepsTheFramesBeforeItAndNamesIt) {
    WritePixels(Path("in.1.png"), 16, 16, 4, OIIO::TypeDesc::UINT8,
                [](int x, int y, int c) { return Smooth(x, y, c, 4); });
    // The broken file stands between two good ones, so the test sees both what is kept before it
    // and what is not started after it.
    std::ofstream(Path("in.2.png")) << "this is not a PNG file";
    WritePixels(Path("in.3.png"), 16, 16, 4, OIIO::TypeDesc::UINT8,
                [](int x, int y, int c) { return Smooth(x, y, c, 4); });
    const RunResult r = Run({"render", "in.#.png", "out.#.png", "--frames", "1-3", "--fov", "40"});
    EXPECT_EQ(r.status, 3);
    // rfind with position 0 can match only at the beginning, so this checks how the line starts;
    // the reason after the file name may vary.
    EXPECT_EQ(LastLine(r.err).rfind("lentora: frame 2: cannot read \"in.2.png\"", 0), 0u) << r.err;
    EXPECT_EQ(Count(r.err, "lentora:"), 1u);
    EXPECT_EQ(ReadPixels(Path("out.1.png")).spec.width, 16);
    EXPECT_FALSE(fs::exists(Path("out.2.png")));
    // Frame 3 has a readable input, but the sequence ends at the first failure, and its output
    // must not be left behind even if work on it had begun.
    EXPECT_FALSE(fs::exists(Path("out.3.png")));
    EXPECT_TRUE(TemporaryFiles(dir_).empty());
}

/// Starts a long sequence (one input, frames 1 to 100000), waits until a few frames are
/// written, then sends signals; returns the result.
RunResult InterruptSequence(const fs::path& dir, int signals) {
    // Frames this large take long enough that the 100000 of the sequence cannot be done before the
    // signal arrives.
    WritePixels(dir / "in.exr", 400, 300, 4, OIIO::TypeDesc::FLOAT,
                [](int x, int y, int c) { return Smooth(x, y, c, 4); });
    Child child(dir,
                {"render", "in.exr", "out.#######.exr", "--frames", "1-100000", "--fov",
                 "0@1,170@100000", "--reverse", "--resize", "max2x"},
                {});
    // Keeps a program that writes nothing from hanging the test. When the time runs out the
    // signals are sent all the same, and the frame count in ExpectOnlyWholeFrames then fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Seven # give seven digits, hence the name of frame 3. Waiting for it makes sure the signal
    // arrives in the middle of the sequence and not during start-up.
    while (!fs::exists(dir / "out.0000003.exr") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int i = 0; i < signals; ++i) {
        kill(child.Pid(), SIGINT);
        // A second SIGINT sent while the first is still pending would be merged with it, so the
        // pause gives the program time to receive them one by one.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return child.Wait();
}

void ExpectOnlyWholeFrames(const fs::path& dir) {
    // Compared with an empty list instead of using empty(), so that a failure prints the names
    // left behind.
    EXPECT_EQ(TemporaryFiles(dir), std::vector<std::string>{});
    int frames = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // Skips the input and the files that hold the program's own output.
        if (!name.starts_with("out.")) continue;
        ++frames;
        const Pixels p = ReadPixels(entry.path());
        // The lens options enlarge the stored pixels, but the display window must keep the input's
        // 400 columns.
        EXPECT_EQ(p.spec.full_width, 400) << name;
        // The expected count comes from the file's own header, four values a pixel, because the
        // stored size changes with the lens from frame to frame.
        EXPECT_EQ(p.data.size(), p.spec.image_pixels() * 4) << name;
    }
    // The signal was sent after frame 3 had appeared, so at least three files must be there; this
    // also keeps the loop from passing on an empty folder.
    EXPECT_GE(frames, 3);
}

TEST_F(LentoraProgram, InterruptedParallelSequenceLeavesWholeFramesAndNoTempFile) {
    // One signal lets the program stop in order and say at which frame; the message is checked
    // along with the files.
    const RunResult r = InterruptSequence(dir_, 1);
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_NE(r.err.find("lentora: interrupted at frame "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the frames before it are complete"), std::string::npos) << r.err;
    ExpectOnlyWholeFrames(dir_);
}

TEST_F(LentoraProgram, SecondInterruptEndsAtOnceAndStillLeavesNoTemporaryFile) {
    // Only the status and the files are checked here, since a program ended by the second signal
    // may not get to print its message.
    const RunResult r = InterruptSequence(dir_, 2);
    EXPECT_EQ(r.status, 130) << r.err;
    ExpectOnlyWholeFrames(dir_);
}

// ---------------------------------------------------------------------------------------------
// ST-map

TEST_F(LentoraProgram, StmapHoldsTheSourcePositionsOfTheEffectsOwnRender) {
    // Must agree with the "64x48" given to stmap below.
    constexpr int kW = 64;
    constexpr int kH = 48;
    // A picture linear in x and y: bilinear sampling reproduces it exactly at any position, so
    // the render at each pixel tells where it sampled.
    auto red = [](double x) { return 0.25 + x / 100.0; };
    auto green = [](double y) { return 0.1 + y / 80.0; };
    WritePixels(Path("ramp.exr"), kW, kH, 4, OIIO::TypeDesc::FLOAT, [&](int x, int y, int c) {
        const double v[] = {red(x), green(y), 0.5, 1.0};
        return static_cast<float>(v[c]);
    });
    // Distortion introduced, distortion along the diagonal with optimal pixels, and distortion
    // removed on a grown output, where the windows of map and render have to agree as well.
    for (const std::vector<std::string>& lens :
         {std::vector<std::string>{"--fov", "70"},
          std::vector<std::string>{"--fov", "70", "--orientation", "diagonal", "--optimal"},
          std::vector<std::string>{"--fov", "80", "--reverse", "--resize", "max2x"}}) {
        std::string shown;
        for (const std::string& a : lens) shown += a + " ";
        SCOPED_TRACE(shown);
        std::vector<std::string> stmap = {"stmap", "map.exr", "--size", "64x48"};
        std::vector<std::string> render = {"render", "ramp.exr", "render.exr", "--quality",
                                           "draft"};
        // Both commands get the same lens options, which is what makes the map and the render
        // comparable.
        stmap.insert(stmap.end(), lens.begin(), lens.end());
        render.insert(render.end(), lens.begin(), lens.end());
        RunOk(stmap);
        RunOk(render);
        const Pixels map = ReadPixels(Path("map.exr"));
        const Pixels out = ReadPixels(Path("render.exr"));
        ASSERT_EQ(map.spec.format, OIIO::TypeDesc::FLOAT);
        ASSERT_EQ(map.spec.full_width, kW);
        // Same width and same offset mean that one index names the same pixel in both files, so
        // the loop needs no conversion.
        ASSERT_EQ(map.spec.width, out.spec.width);
        ASSERT_EQ(map.spec.x, out.spec.x);
        int inside = 0;
        for (int y = 0; y < map.spec.height; ++y) {
            for (int x = 0; x < map.spec.width; ++x) {
                const float alpha = out.At(x, y, 3);
                // The render found no source here, so the map must be empty in the same place.
                if (alpha == 0.0f) {
                    ASSERT_EQ(map.At(x, y, 3), 0.0f) << x << "," << y;
                    ASSERT_EQ(map.At(x, y, 0), 0.0f);
                    continue;
                }
                // Partly covered pixels are mixed with the transparent outside, so their colour no
                // longer tells a position.
                if (alpha < 1.0f) continue;  // the outer half pixel of the layer
                ++inside;
                // The map stores positions as a fraction of the width, with pixel centres at a
                // half: column 10 is stored as 10.5 / 64 = 0.1640625, and times 64 minus 0.5 gives
                // 10 again.
                const double sx = map.At(x, y, 0) * kW - 0.5;
                // Green counts from the bottom up, so it is turned over first: the top row is
                // stored as 1 - 0.5 / 48 and comes back as 0.
                const double sy = (1.0 - map.At(x, y, 1)) * kH - 0.5;
                // Red grows by 1 / 100 a pixel, so 2e-5 allows an error of 0.002 of a pixel; for
                // green, at 1 / 80, it is 0.0016.
                ASSERT_NEAR(out.At(x, y, 0), red(sx), 2e-5) << x << "," << y;
                ASSERT_NEAR(out.At(x, y, 1), green(sy), 2e-5) << x << "," << y;
                ASSERT_EQ(map.At(x, y, 3), 1.0f);
            }
        }
        // More than 64 * 48 / 3 = 1024 pixels must have been compared, so the test cannot pass by
        // skipping nearly all of them.
        EXPECT_GT(inside, kW * kH / 3);
    }
}

// ---------------------------------------------------------------------------------------------
// Bad input

TEST_F(LentoraProgram, BadInputGivesOneLineAndItsExitStatus) {
    WritePixels(Path("good.png"), 24, 16, 4, OIIO::TypeDesc::UINT8,
                [](int x, int y, int c) { return Smooth(x, y, c, 4); });
    WritePixels(Path("float.exr"), 24, 16, 4, OIIO::TypeDesc::FLOAT,
                [](int x, int y, int c) { return Smooth(x, y, c, 4); });
    std::ofstream(Path("corrupt.png")) << "\x89PNG\r\n\x1a\nnot really a PNG at all";
    const std::string good = ReadFile(Path("good.png"));
    std::ofstream(Path("truncated.png"), std::ios::binary) << good.substr(0, good.size() / 2);
    fs::create_directory(Path("locked"));
    fs::permissions(Path("locked"), fs::perms::owner_read | fs::perms::owner_exec);
    const bool root = geteuid() == 0;  // root writes into any folder

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;  ///< the start of the one line on standard error
        RunOptions options = {};
    };
    std::vector<Case> cases = {
        {{"render", "corrupt.png", "o.png"}, 3, "lentora: cannot read \"corrupt.png\": "},
        {{"render", "truncated.png", "o.png"}, 3, "lentora: cannot read \"truncated.png\": "},
        {{"render", "missing.png", "o.png"},
         3,
         "lentora: cannot read \"missing.png\": no such file"},
        {{"render", "good.png", "o.png", "--bogus"}, 2, "lentora: unknown option --bogus"},
        // Other tools' lens coefficients point at lentora fit, which turns them into a setting.
        {{"render", "good.png", "o.png", "--k1", "-0.2"},
         2,
         "lentora: unknown option --k1 (Lentora's lens has one parameter, --fov, with --center; "
         "lentora fit finds the setting"},
        {{"fit", "--size", "1920x1080", "--cx", "0.5"}, 2, "lentora: unknown option --cx (Lentora"},
        {{"render", "good.png", "o.png", "--orientation", "sideways"},
         2,
         "lentora: --orientation: \"sideways\" is not one of horizontal, vertical, diagonal"},
        {{"render", "good.png", "o.png", "--fov", "180"},
         2,
         "lentora: --fov: Field Of View (FOV): 180 is outside the accepted range"},
        {{"render", "good.png", "o.png", "--fov", "10@1,-5@9"}, 2, "lentora: --fov: "},
        {{"render", "good.####.png", "o.####.png"},
         2,
         "lentora: INPUT \"good.####.png\" has a frame pattern; give the frames with --frames"},
        {{"render", "good.png", "o.%04d.png"}, 2, "lentora: OUTPUT \"o.%04d.png\" has a frame"},
        {{"render", "good.png", "good.png", "--fov", "30"},
         2,
         "lentora: the output \"good.png\" names the input \"good.png\""},
        {{"render", "good.png", "./sub/../good.png"}, 2, "lentora: the output"},
        {{"render", "good.png", "o.unknownformat"},
         4,
         "lentora: cannot write \"o.unknownformat\": no image format"},
        {{"render", "good.png", "nofolder/o.png"},
         4,
         "lentora: cannot write \"nofolder/o.png\": the folder \"nofolder\" does not exist"},
        {{"render", "good.png", "o.png", "--module", "/nonexistent/Lentora.so"},
         5,
         "lentora: cannot load module \"/nonexistent/Lentora.so\": cannot open shared object file"},
        {{"render", "good.png", "o.png", "--module", kNoEntryModule},
         5,
         std::string("lentora: module \"") + kNoEntryModule + "\" has no PluginDataEntryFunction"},
        {{"render", "good.png", "o.png", "--module", kFailingModule},
         1,
         "lentora: Failing effect: this frame cannot be rendered (test message)."},
    };
    // A 29998 x 29998 float output (14 GiB) with the address space limited to 3 GiB. Sanitizer
    // builds reserve more address space than that at start-up, so they skip this case.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    cases.push_back(
        // --quiet: without it the size is first noted (a note, not an error; tested above).
        {{"render", "float.exr", "o.exr", "--fov", "179.99", "--reverse", "--resize", "unlimited",
          "--quiet"},
         6,
         "lentora: the output of 29998 x 29998 pixels (float) needs ",
         RunOptions{{}, uint64_t{3} << 30}});
#endif
    if (!root) {
        cases.push_back({{"render", "good.png", "locked/o.png"},
                         4,
                         "lentora: cannot write \"locked/o.png\": the folder \"locked\" is not "
                         "writable"});
    }
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        const RunResult r = Run(c.args, c.options);
        EXPECT_EQ(r.status, c.status) << r.err;
        // The program's one line is the last; a library may have said why before it (libpng
        // prints its own diagnosis of a corrupt file).
        const std::string line = LastLine(r.err);
        EXPECT_EQ(line.rfind(c.message, 0), 0u) << "got: " << r.err << "want: " << c.message;
        EXPECT_EQ(Count(r.err, "lentora:"), 1u) << r.err;
        EXPECT_EQ(r.err.back(), '\n');
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(Path("o.png")));
        EXPECT_FALSE(fs::exists(Path("o.exr")));
        EXPECT_TRUE(TemporaryFiles(dir_).empty());
    }
    EXPECT_EQ(ReadFile(Path("good.png")), good) << "the input is never overwritten";
    fs::permissions(Path("locked"), fs::perms::owner_all);
}

TEST_F(LentoraProgram, OutputFrameThatIsALaterInputFrameThroughALinkedFolderIsRefused) {
    // Output frame 1 of "linked/p1#.png" is "p11.png" of the input's folder, input frame 11.
    fs::create_directory(Path("plates"));
    // The target is relative, so it is resolved from the folder that holds the link, and "linked"
    // leads to "plates" beside it.
    fs::create_directory_symlink("plates", Path("linked"));
    // Frames 1 and 2 of "p1#" give p11 and p12, so inputs up to 12 are needed for the output names
    // to meet existing inputs.
    for (int f = 1; f <= 12; ++f) {
        WritePixels(Path("plates/p" + std::to_string(f) + ".png"), 8, 6, 4, OIIO::TypeDesc::UINT8,
                    [](int x, int y, int c) { return Smooth(x, y, c, 4); });
    }
    const std::string frame11 = ReadFile(Path("plates/p11.png"));
    // Frame 1 would write p11.png long before frame 11 reads it. Comparing each output with the
    // input of the same frame would miss this, as would comparing names without following the
    // link.
    const RunResult r =
        Run({"render", "plates/p#.png", "linked/p1#.png", "--frames", "1-12", "--fov", "90"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(LastLine(r.err).rfind("lentora: the output \"linked/p11.png\" names the input", 0),
              0u)
        << r.err;
    // Compares inside EXPECT_TRUE so that a failure does not print the bytes of two PNG files.
    EXPECT_TRUE(ReadFile(Path("plates/p11.png")) == frame11) << "input frame 11 was overwritten";
}

TEST_F(LentoraProgram, OutputWithTheLongestFileNameIsWritten) {
    // 251 characters and ".png": the longest name a folder entry may have (255 bytes).
    const std::string name = std::string(251, 'n') + ".png";
    WritePixels(Path("in.png"), 8, 6, 4, OIIO::TypeDesc::UINT8,
                [](int x, int y, int c) { return Smooth(x, y, c, 4); });
    // The name already fills the limit, so a temporary file named by adding something to it could
    // not be created.
    RunOk({"render", "in.png", name, "--fov", "30"});
    EXPECT_TRUE(fs::exists(Path(name)));
    EXPECT_TRUE(TemporaryFiles(dir_).empty());
}

// ---------------------------------------------------------------------------------------------
// Demo

TEST_F(LentoraProgram, DemoWritesTheChartTheDistortionAndItsRoundTrip) {
    // The folder "pictures" does not exist yet; the command has to create it.
    const RunResult r = RunOk({"demo", "pictures"});
    for (const char* name :
         {"chart.png", "introduced.png", "removed.png", "removed.exr", "comparison.png"}) {
        EXPECT_NE(r.out.find(std::string("pictures/") + name), std::string::npos) << name;
        EXPECT_TRUE(fs::exists(Path("pictures") / name)) << name;
    }
    const Pixels chart = ReadPixels(Path("pictures/chart.png"));
    const Pixels introduced = ReadPixels(Path("pictures/introduced.png"));
    const Pixels removed = ReadPixels(Path("pictures/removed.png"));
    const Pixels removed_exr = ReadPixels(Path("pictures/removed.exr"));
    // The chart is opaque in its corner, so the transparent corner checked next can only come from
    // the distortion.
    EXPECT_EQ(chart.At(0, 0, 3), 1.0f);
    EXPECT_EQ(introduced.At(0, 0, 3), 0.0f) << "beyond the rim";
    EXPECT_EQ(introduced.spec.width, chart.spec.width);
    EXPECT_GT(MaxDifference(chart, introduced), 0.5);
    // Removing the same distortion again brings the chart back, up to two resamplings
    // (measured: 0.017 mean against 0.43 for the distorted chart).
    EXPECT_EQ(removed.spec.width, chart.spec.width);
    EXPECT_EQ(removed.spec.height, chart.spec.height);
    // The mean is used because resampling can change single pixels by much more than the average.
    // The limits 0.03 and 0.3 lie between the two measured values, with room on either side.
    EXPECT_LT(MeanDifference(chart, removed), 0.03);
    EXPECT_GT(MeanDifference(chart, introduced), 0.3);
    // The OpenEXR file keeps the chart's size as its display window and stores the pixels beyond
    // it, while the PNG above has to come out at exactly the chart's size.
    EXPECT_EQ(removed_exr.spec.full_width, chart.spec.width);
    EXPECT_GT(removed_exr.spec.width, chart.spec.width);
}

}  // namespace
