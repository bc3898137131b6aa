// SPDX-License-Identifier: Apache-2.0
// End-to-end tests of what users of other image tools reach for in the lentora program: output
// that is never replaced by accident (--no-clobber), a run that only says what it would do
// (--dry-run), machine-readable output (info --json, --stats=json), frame steps and lists with
// gaps in the input sequence (--frames, --missing), output compression, standard input and
// output as images, and suggestions for mistyped options. Each feature is a table of cases run
// through the built program, each case in a fresh copy of one small fixture folder: its arguments,
// exit status, the start of its first line of output (standard error when it fails) and the files
// that must and must not exist afterwards.
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "programs/lentora/compression.h"
#include "tests/support/child_process.h"
#include "tests/support/image_files.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// These paths come from macros the build must define as string literals. Children run with a case
// folder as their working directory, so a path relative to the build folder would not resolve
// there.
const char* const kProgram = LENTORA_TEST_PROGRAM;
const char* const kModule = LENTORA_TEST_MODULE;
const char* const kManPage = LENTORA_TEST_MAN_PAGE;
const char* const kBashCompletion = LENTORA_TEST_BASH_COMPLETION;

// Filled in by Run. The initial -1 lies outside the 0 to 255 of process exit codes, so a result
// never filled in cannot pass for a successful run.
struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

/// One row of a table: the command, what it must end with and what it must leave on disk.
struct Case {
    // Without the program's name and without --module, which Run adds. File names are relative to
    // the case's own folder.
    std::vector<std::string> args;
    // In the tables below, 2 goes with a wrong command line, 3 with input that cannot be read and
    // 4 with output that cannot or may not be written.
    int status = 0;
    // RunTable compares this as a prefix, so a row can stop before the part that varies: "frame 1:
    // read" leaves out the timings and sizes that follow.
    std::string first_line;  ///< the start of standard output's first line, or of standard
                             ///< error's when status is not 0
    std::vector<std::string> present = {};  ///< files that must exist afterwards
    // Looked up after the run, like the present files, by plain existence in the case's folder;
    // their contents are not read.
    std::vector<std::string> absent = {};   ///< files that must not
};

// Text without a newline is returned whole, because find then gives npos and substr takes
// everything.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// A final newline does not add an empty line: "a\nb\n" gives two entries. The size is therefore
// the number of lines printed, which the tests compare with the number of frames.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

/// Pixels of a file in float, as stored.
std::vector<float> PixelsOf(const fs::path& path) {
    // A file that cannot be read marks the test as failed but lets it go on with an empty vector.
    // ADD_FAILURE is used since a fatal assertion needs a function returning void.
    std::string why;
    auto file = lentora::test::ReadImageFile(path, true, &why);
    if (!file) {
        ADD_FAILURE() << path << ": " << why;
        return {};
    }
    return file->data;
}

/// The data window's size of an image file.
std::pair<int, int> SizeOf(const fs::path& path) {
    // Unlike PixelsOf this records no failure itself. The 0 x 0 it returns for an unreadable file
    // differs from the size a test expects, so the caller's comparison fails instead.
    auto file = lentora::test::ReadImageFile(path, true, nullptr);
    if (!file) return {0, 0};
    return {file->spec.width, file->spec.height};
}

class LentoraConventions : public testing::Test {
protected:
    void SetUp() override {
        // This reaches OpenImageIO in the test process only; the program under test is a separate
        // process and keeps its own settings.
        OIIO::attribute("threads", 1);
        // A writable array and not a pointer to a literal, because mkdtemp replaces the XXXXXX in
        // place with the name it chose.
        char pattern[] = "/tmp/lentora-conventions-XXXXXX";
        // A failure here leaves SetUp at once. The test body is then not run, but TearDown still
        // is, with root_ empty.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        fixture_ = root_ / "fixture";
        fs::create_directory(fixture_);
        // A sequence with a gap at frame 3, each frame a different picture; one single image;
        // outputs that exist already.
        for (int frame : {1, 2, 4}) WriteImage(fixture_ / Name("in.", frame, ".exr"), frame);
        // The seed shifts the sine in WriteImage, so images with different seeds have different
        // pixels and a test can tell which input an output came from.
        WriteImage(fixture_ / "in.exr", 0);
        WriteImage(fixture_ / "in.png", 5);
        // Takes the place of frame 2's output in sequences written to done.####.exr. RunTable
        // compares its bytes after each case, so no row may be meant to replace it.
        WriteImage(fixture_ / "done.0002.exr", 9);
        // Plain text under an image's name: it serves as an existing output, and the pipe test
        // also feeds it in as input that is no image. The temporary stream closes at the end of
        // this statement, so the text is on disk before the folder is copied.
        std::ofstream(fixture_ / "old.exr") << "an existing output";
    }
    void TearDown() override {
        // With an error code remove_all does not throw, so a folder that cannot be removed does
        // not turn a passing test into a failing one.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Gives the file name the program is expected to derive from a #### pattern: Name("in.", 3,
    // ".exr") is "in.0003.exr".
    static std::string Name(const std::string& prefix, int frame, const std::string& suffix) {
        // The longest int, -2147483648, takes 11 characters and the terminator, so 16 is enough
        // for any frame number.
        char digits[16];
        std::snprintf(digits, sizeof digits, "%04d", frame);
        return prefix + digits + suffix;
    }

    // Returns void so that it can use ASSERT_EQ. A failed assertion leaves only this function and
    // SetUp goes on to its next line, but GoogleTest then skips the test body.
    static void WriteImage(const fs::path& path, int seed) {
        // The size is relied on elsewhere: tests expect 40 x 30 without resizing, more than 40 and
        // 30 with kGrow, and a display window 40 wide.
        const int width = 40;
        const int height = 30;
        OIIO::ImageSpec spec(width, height, 4, OIIO::TypeDesc::FLOAT);
        // The cast comes first so that the product is computed in size_t and not in int.
        std::vector<float> data(static_cast<size_t>(width) * height * 4);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                for (int c = 0; c < 4; ++c) {
                    // Channels are interleaved, row after row: x 2, y 1, channel 3 lands at (1 *
                    // 40 + 2) * 4 + 3 = 171. Colours stay between 0.1 and 0.9, so an integer
                    // format such as PNG does not clip them, and alpha is 1 throughout.
                    data[(static_cast<size_t>(y) * width + x) * 4 + c] =
                        c == 3 ? 1.0f
                               : static_cast<float>(0.5 +
                                                    0.4 * std::sin(0.2 * x + 0.13 * y + c + seed));
                }
            }
        }
        ASSERT_EQ(lentora::test::WriteImageFile(path, spec, data.data()), "") << path;
    }

    /// A fresh copy of the fixture folder.
    fs::path Fresh() {
        // Folders are numbered in the order of the calls. Tests that later open a folder by its
        // number rely on one call per table row, so an extra call before or between the rows would
        // shift them.
        const fs::path folder = root_ / ("case" + std::to_string(cases_++));
        // The copy is taken from fixture_ as it is now, so a file that a test adds to fixture_
        // before its table runs is there in each of its cases.
        fs::copy(fixture_, folder, fs::copy_options::recursive);
        return folder;
    }

    RunResult Run(const fs::path& folder, std::vector<std::string> args) {
        // Most cases copy frames without a lens: --quiet keeps the note that says so (tested in
        // cli_test) off their standard error, which must hold nothing else.
        if (!args.empty() && (args[0] == "render" || args[0] == "stmap")) args.push_back("--quiet");
        args.push_back("--module=" + std::string(kModule));
        // Every command takes the module after its other arguments.
        lentora::test::ChildOptions options;
        options.unset = {"LENTORA_MODULE"};
        options.working_directory = folder;
        lentora::test::Child child(kProgram, args, root_ / ".stdout", root_ / ".stderr", options);
        const lentora::test::ChildResult r = child.Wait();
        return {r.Status(), r.out, r.err};
    }

    /// Runs every case in a fresh folder; checks the files of the fixture that no case may
    /// change, and returns each case's output for further checks.
    std::vector<RunResult> RunTable(const std::vector<Case>& cases) {
        // Holds one entry per row in the table's order, whatever fails, since the checks below are
        // non-fatal. Callers pick results by the row's index.
        std::vector<RunResult> results;
        // The reference contents are read from the fixture folder, which the program never runs
        // in, so they stay the same for all rows.
        const std::string old = lentora::test::ReadText(fixture_ / "old.exr");
        const std::string done = lentora::test::ReadText(fixture_ / "done.0002.exr");
        for (const Case& c : cases) {
            std::string shown;
            // Joined only to name the row in failure messages; the run itself uses the separate
            // arguments.
            for (const std::string& a : c.args) shown += a + " ";
            SCOPED_TRACE(shown);
            const fs::path folder = Fresh();
            RunResult r = Run(folder, c.args);
            EXPECT_EQ(r.status, c.status) << r.err;
            const std::string& text = c.status == 0 ? r.out : r.err;
            // rfind with position 0 can match only at the very start, so a result of 0 means
            // "starts with".
            EXPECT_EQ(FirstLine(text).rfind(c.first_line, 0), 0u)
                << "got: " << FirstLine(text) << "\nwant: " << c.first_line;
            if (c.status == 0) {
                // A successful run must also be silent on standard error, so a warning printed
                // there fails the row even when the files are right.
                EXPECT_EQ(r.err, "");
            } else {
                // A failure is reported in exactly one line; a second line, such as a usage text
                // after the message, fails the row.
                EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
            }
            for (const std::string& name : c.present) {
                EXPECT_TRUE(fs::exists(folder / name)) << name;
            }
            for (const std::string& name : c.absent) {
                EXPECT_FALSE(fs::exists(folder / name)) << name;
            }
            // Checked after successful rows as well as failing ones. This is what shows that
            // --no-clobber and --skip-existing left the existing files alone byte for byte, not
            // merely in place.
            EXPECT_EQ(lentora::test::ReadText(folder / "old.exr"), old);
            EXPECT_EQ(lentora::test::ReadText(folder / "done.0002.exr"), done);
            // No name containing ".tmp-" may remain, also after a run that failed part way. Only
            // the case folder's top level is looked at.
            for (const auto& entry : fs::directory_iterator(folder)) {
                EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos)
                    << entry.path();
            }
            // The move comes last because text above refers to a string inside r.
            results.push_back(std::move(r));
        }
        return results;
    }

    fs::path root_;
    // The master copy: cases run in copies made by Fresh, never in this folder itself.
    fs::path fixture_;
    // The number the next call of Fresh uses, and so the count of folders made so far.
    int cases_ = 0;
};

// Lens arguments that make the output larger than the 40 x 30 input, so that tests of sizes and
// origins see values that differ from the input's.
const std::vector<std::string> kGrow = {"--fov", "60", "--reverse", "--resize", "max2x"};

// Works on a copy, so one base list can serve several rows. The extra arguments go at the end,
// after the command and its file names.
std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// ---------------------------------------------------------------------------------------------
// --no-clobber and --dry-run

TEST_F(LentoraConventions, NoClobberRefusesBeforeAnyWorkAndDryRunWritesNothing) {
    // A refusal has to come before any work: in the sequence row only frame 2's output exists, yet
    // done.0001.exr must be absent. With --skip-existing the same command succeeds and writes
    // frame 1, while RunTable checks that done.0002.exr is unchanged.
    const std::vector<Case> cases = {
        {{"render", "in.exr", "old.exr", "--no-clobber"},
         4,
         "lentora: the output \"old.exr\" exists and --no-clobber keeps it; nothing was written"},
        {{"render", "in.exr", "new.exr", "--no-clobber"}, 0, "", {"new.exr"}},
        // The second frame's output exists: the first is not rendered either.
        {{"render", "in.####.exr", "done.####.exr", "--frames", "1-2", "--no-clobber"},
         4,
         "lentora: the output \"done.0002.exr\" exists",
         {},
         {"done.0001.exr"}},
        // Frames left alone by --skip-existing are not replaced, so there is nothing to refuse.
        {{"render", "in.####.exr", "done.####.exr", "--frames", "1-2", "--no-clobber",
          "--skip-existing"},
         0,
         "",
         {"done.0001.exr"}},
        {{"stmap", "old.exr", "--size", "8x6", "--no-clobber"},
         4,
         "lentora: the output \"old.exr\" exists"},
        {With({"render", "in.exr", "x.exr", "--dry-run"}, kGrow),
         0,
         "dry run: 1 frame to render; nothing is rendered or written",
         {},
         {"x.exr"}},
        {{"render", "in.####.exr", "x.####.exr", "--frames", "1-4", "--missing", "skip",
          "--dry-run"},
         0,
         "dry run: 3 frames to render, 1 left out; nothing is rendered or written",
         {},
         {"x.0001.exr", "x.0004.exr"}},
        // A dry run fails where the run would: the gap at frame 3, the existing output.
        {{"render", "in.####.exr", "x.####.exr", "--frames", "1-4", "--dry-run"},
         3,
         "lentora: frame 3: cannot read \"in.0003.exr\": no such file",
         {},
         {"x.0001.exr"}},
        {{"render", "in.exr", "old.exr", "--dry-run", "--no-clobber"},
         4,
         "lentora: the output \"old.exr\" exists"},
        {{"render", "missing.exr", "x.exr", "--dry-run"},
         3,
         "lentora: cannot read \"missing.exr\": no such file",
         {},
         {"x.exr"}},
        {{"stmap", "m.####.exr", "--size", "8x6", "--frames", "1-3", "--dry-run"},
         0,
         "dry run: 3 frames to render",
         {},
         {"m.0001.exr"}},
        {{"info", "--dry-run"}, 2, "lentora: --dry-run is not an option of lentora info"},
    };
    // The results are not needed; the rows and RunTable's own checks are the whole test.
    RunTable(cases);
}

TEST_F(LentoraConventions, DryRunGivesTheSizeAndOriginTheRenderHas) {
    // The field of view goes from 20 at frame 1 to 70 at frame 2 and the output may grow without
    // limit, so the two frames get different sizes.
    const std::vector<std::string> sequence = {"render",   "in.####.exr", "o.####.exr", "--frames",
                                               "1-2",      "--fov",       "20@1,70@2",  "--reverse",
                                               "--resize", "unlimited"};
    // Each row runs in its own folder, so the render does not find anything the dry run might have
    // left behind.
    const std::vector<RunResult> r = RunTable({
        {With(sequence, {"--dry-run"}), 0, "dry run: 2 frames to render", {}, {"o.0001.exr"}},
        {With(sequence, {"--stats"}), 0, "frame 1: read", {"o.0001.exr", "o.0002.exr"}},
    });
    // The size checks are fatal because the lines below index into these vectors.
    ASSERT_EQ(r.size(), 2u);
    const std::vector<std::string> dry = Lines(r[0].out);
    const std::vector<std::string> stats = Lines(r[1].out);
    // The dry run prints a summary and then one line per frame, the stats one line per frame only.
    // Line i of the stats therefore belongs to line i + 1 of the dry run.
    ASSERT_EQ(dry.size(), 3u) << r[0].out;
    ASSERT_EQ(stats.size(), 2u) << r[1].out;
    for (size_t i = 0; i < 2; ++i) {
        // The stats line goes on to name the filter, which a dry run does not use.
        const size_t from = stats[i].find("output ");
        // Cuts from "output " up to "; filter": "output A; filter B" gives "output A". The second
        // argument of substr is a length, hence the subtraction.
        const std::string geometry = stats[i].substr(from, stats[i].find("; filter") - from);
        EXPECT_NE(dry[i + 1].find("read \"in.000" + std::to_string(i + 1) + ".exr\""),
                  std::string::npos)
            << dry[i + 1];
        // The dry run's line is taken to its end, so it may say nothing after the geometry.
        EXPECT_EQ(dry[i + 1].substr(dry[i + 1].find("output ")), geometry);
    }
    // Keeps the loop above meaningful: if both frames had the same geometry, a dry run that
    // ignored the animation could still match.
    EXPECT_NE(stats[0].substr(stats[0].find("output ")), stats[1].substr(stats[1].find("output ")))
        << "the animated field of view grows the second frame more";
}

// ---------------------------------------------------------------------------------------------
// Machine-readable output

TEST_F(LentoraConventions, InfoJsonHoldsWhatTheTextShows) {
    // The same command in both forms, so the text serves as the reference for the values in the
    // JSON.
    const std::vector<RunResult> r = RunTable({
        {{"info", "--json"}, 0, "{"},
        {{"info"}, 0, "Module: "},
    });
    ASSERT_EQ(r.size(), 2u);
    // Malformed JSON makes parse throw, which GoogleTest reports as a failure of this test.
    const Json info = Json::parse(r[0].out);
    const std::string& text = r[1].out;
    EXPECT_NE(text.find("Module: " + info["module"].get<std::string>()), std::string::npos);
    // Fatal, since element 0 is used next.
    ASSERT_EQ(info["effects"].size(), 1u);
    const Json& effect = info["effects"][0];
    for (const char* key : {"display_name", "unique_name", "display_category", "entry_point"}) {
        EXPECT_NE(text.find(effect[key].get<std::string>()), std::string::npos) << key;
    }
    EXPECT_NE(info["about"].get<std::string>().find("Introduce or remove lens distortion."),
              std::string::npos);
    ASSERT_EQ(info["controls"].size(), 6u);
    std::vector<std::string> options;
    for (const Json& c : info["controls"]) {
        // The heading the text is expected to give a control: its index, a full stop, a space and
        // its name.
        const std::string title =
            std::to_string(c["index"].get<int>()) + ". " + c["display_name"].get<std::string>();
        EXPECT_NE(text.find(title), std::string::npos) << title;
        options.push_back(c["option"].get<std::string>());
        EXPECT_NE(text.find("option: " + options.back()), std::string::npos);
        // Only a popup has choices to look up, and its default is compared as text, the name of a
        // choice.
        if (c["kind"] == "popup") {
            EXPECT_NE(text.find("default " + c["default"].get<std::string>()), std::string::npos);
            for (const Json& choice : c["choices"]) {
                EXPECT_NE(text.find(choice.get<std::string>()), std::string::npos);
            }
        }
    }
    // Compares the order as well as the names; the checks by index below count on --fov first and
    // --reverse second.
    EXPECT_EQ(options, (std::vector<std::string>{"--fov", "--reverse", "--orientation", "--center",
                                                 "--optimal", "--resize"}));
    const Json& fov = info["controls"][0];
    EXPECT_EQ(fov["kind"], "slider");
    // The JSON library compares integers and floating-point numbers by value, so a 0 printed
    // without a decimal point is equal too.
    EXPECT_EQ(fov["range"]["min"], 0.0);
    // Anything from 179.99988 to 180.00008 is accepted, so the number of digits printed does not
    // matter.
    EXPECT_NEAR(fov["range"]["max"].get<double>(), 179.99998, 1e-4);
    EXPECT_EQ(fov["default"], 0.0);
    // Must be a JSON boolean: the library does not count the number 0 as equal to false.
    EXPECT_EQ(info["controls"][1]["default"], false);
}

TEST_F(LentoraConventions, StatsJsonIsOneObjectPerFrameWithHeldAndSkippedFrames) {
    // Starts at frame 0, for which the fixture has no input, so with "hold" there is nothing
    // earlier to take and the run must fail.
    const std::vector<std::string> sequence =
        With({"render", "in.####.exr", "o.####.exr", "--frames", "0-4", "--stats=json", "--missing",
              "hold", "--skip-existing"},
             kGrow);
    // The checks below read rows 2 and 3 by index, so a row added before them moves those numbers.
    const std::vector<RunResult> r = RunTable({
        {{"render", "in.exr", "o.exr", "--stats=xml"},
         2,
         "lentora: --stats: \"xml\" is not one of text, json"},
        // Frame 0 has no earlier frame to hold.
        {sequence, 3, "lentora: frame 0: the input \"in.0000.exr\" is missing and no earlier"},
        {With({"render", "in.####.exr", "o.####.exr", "--frames", "1-4", "--stats=json",
               "--missing", "hold"},
              kGrow),
         0,
         "{\"frame\":1,",
         {"o.0001.exr", "o.0002.exr", "o.0003.exr", "o.0004.exr"}},
        {With({"render", "in.####.exr", "done.####.exr", "--frames", "1-4", "--stats=json",
               "--missing", "skip", "--skip-existing"},
              kGrow),
         0,
         "{\"frame\":1,",
         {"done.0001.exr", "done.0004.exr"},
         {"done.0003.exr"}},
    });
    ASSERT_EQ(r.size(), 4u);
    const std::vector<std::string> held = Lines(r[2].out);
    ASSERT_EQ(held.size(), 4u) << r[2].out;
    // Line i describes frame i + 1, so i == 2 is frame 3, the gap in the input.
    for (size_t i = 0; i < held.size(); ++i) {
        const Json o = Json::parse(held[i]);
        EXPECT_EQ(o["frame"], static_cast<int>(i) + 1);
        EXPECT_EQ(o["output"], Name("o.", static_cast<int>(i) + 1, ".exr"));
        EXPECT_EQ(o["skipped"], false);
        EXPECT_EQ(o["held"], i == 2);
        // A held frame reports the file that was really read: frame 3 names in.0002.exr as its
        // input, though its output is still o.0003.exr.
        EXPECT_EQ(o["input"], Name("in.", i == 2 ? 2 : static_cast<int>(i) + 1, ".exr"));
        // Zero is allowed, as a short step may not register on the clock.
        for (const char* key : {"read_seconds", "render_seconds", "write_seconds"}) {
            EXPECT_GE(o[key].get<double>(), 0.0) << key;
        }
        // 40 x 30 grown by removing distortion; the origin is where the input's corner lies.
        EXPECT_GT(o["width"].get<int>(), 40);
        EXPECT_GT(o["height"].get<int>(), 30);
        EXPECT_GT(o["origin_x"].get<int>(), 0);
        EXPECT_GT(o["origin_y"].get<int>(), 0);
    }
    // The input field names the file used in its place, so the reason is where the missing one
    // appears.
    EXPECT_TRUE(Json::parse(held[2])["reason"].get<std::string>().find("in.0003.exr") !=
                std::string::npos);
    EXPECT_TRUE(Json::parse(held[1])["reason"].is_null());

    const std::vector<std::string> skipped = Lines(r[3].out);
    // Frames left out still get their own object, so there are four lines although only frames 1
    // and 4 are rendered.
    ASSERT_EQ(skipped.size(), 4u) << r[3].out;
    for (size_t i = 0; i < skipped.size(); ++i) {
        const Json o = Json::parse(skipped[i]);
        EXPECT_EQ(o["frame"], static_cast<int>(i) + 1);
        const bool left_out = i == 1 || i == 2;  // frame 2 exists, frame 3's input is missing
        EXPECT_EQ(o["skipped"], left_out);
        // Values that were never measured are null, not 0, and the reason is the reverse: present
        // exactly when the frame was left out.
        EXPECT_EQ(o["width"].is_null(), left_out);
        EXPECT_EQ(o["write_seconds"].is_null(), left_out);
        EXPECT_EQ(o["reason"].is_null(), !left_out);
    }
    EXPECT_EQ(Json::parse(skipped[1])["reason"], "the output exists");
}

TEST_F(LentoraConventions, StmapStatsJsonReplacesTheLinesNamingTheMaps) {
    // 1-3x2 means frames 1 and 3, so frame 2 must not appear on disk or in the output.
    const std::vector<RunResult> r = RunTable({
        {{"stmap", "m.####.exr", "--size", "16x12", "--frames", "1-3x2", "--stats=json", "--fov",
          "40"},
         0,
         "{\"frame\":1,",
         {"m.0001.exr", "m.0003.exr"},
         {"m.0002.exr"}},
    });
    ASSERT_EQ(r.size(), 1u);
    const std::vector<std::string> lines = Lines(r[0].out);
    // Exactly two lines, one object per map: a line naming a file beside them would raise the
    // count.
    ASSERT_EQ(lines.size(), 2u) << r[0].out;
    const Json second = Json::parse(lines[1]);
    EXPECT_EQ(second["frame"], 3);
    // A map is made from --size and the lens alone, so nothing is read and there is no time for
    // reading.
    EXPECT_TRUE(second["input"].is_null());
    EXPECT_TRUE(second["read_seconds"].is_null());
    EXPECT_EQ(second["width"], 16);
    EXPECT_EQ(second["height"], 12);
}

// ---------------------------------------------------------------------------------------------
// Frame steps, lists and gaps

TEST_F(LentoraConventions, FrameStepsListsAndGapsInTheInput) {
    // Steps count from the first frame: 1-9x4 is 1, 5, 9. Chunks divide the resulting list and not
    // the range: 1-10x3 is 1, 4, 7, 10, and chunk 2/2 takes 7 and 10. By default a gap ends the
    // run there, so frames 1 and 2 stay written and frame 4 is not reached.
    const std::vector<Case> cases = {
        {{"render", "in.exr", "s.####.exr", "--frames", "1-9x4"},
         0,
         "",
         {"s.0001.exr", "s.0005.exr", "s.0009.exr"},
         {"s.0002.exr", "s.0004.exr"}},
        {{"render", "in.exr", "s.####.exr", "--frames", "1,5,9-10"},
         0,
         "",
         {"s.0001.exr", "s.0005.exr", "s.0009.exr", "s.0010.exr"},
         {"s.0002.exr", "s.0008.exr"}},
        {{"render", "in.exr", "s.####.exr", "--frames", "5,1"},
         2,
         "lentora: --frames: \"1\" does not start after the frames before it (5)"},
        {{"render", "in.exr", "s.####.exr", "--frames", "1-9x0"},
         2,
         "lentora: --frames: \"1-9x0\": the step after 'x' is not a whole number"},
        {{"render", "in.exr", "s.####.exr", "--frames", "1,,3"},
         2,
         "lentora: --frames: \"\" is not FRAME, FIRST-LAST or FIRST-LASTxSTEP"},
        {{"render", "in.exr", "s.####.exr", "--frames", "9-1"},
         2,
         "lentora: --frames: the range \"9-1\" ends before it starts"},
        // A chunk of a stepped list is a stretch of its frames.
        {{"render", "in.exr", "s.####.exr", "--frames", "1-10x3", "--chunk", "2/2", "--stats"},
         0,
         "chunk 2/2: frames 7-10x3",
         {"s.0007.exr", "s.0010.exr"},
         {"s.0001.exr", "s.0004.exr"}},
        // The gap at frame 3: an error by default, after the frames before it.
        {{"render", "in.####.exr", "g.####.exr", "--frames", "1-4"},
         3,
         "lentora: frame 3: cannot read \"in.0003.exr\": no such file",
         {"g.0001.exr", "g.0002.exr"},
         {"g.0003.exr", "g.0004.exr"}},
        {{"render", "in.####.exr", "g.####.exr", "--frames", "1-4", "--missing", "skip", "--stats"},
         0,
         "frame 1: read",
         {"g.0001.exr", "g.0002.exr", "g.0004.exr"},
         {"g.0003.exr"}},
        {{"render", "in.####.exr", "g.####.exr", "--frames", "1-4x3", "--missing", "hold"},
         0,
         "",
         {"g.0001.exr", "g.0004.exr"}},
        {{"render", "in.####.exr", "g.####.exr", "--frames", "2-4", "--missing", "hold"},
         0,
         "",
         {"g.0002.exr", "g.0003.exr", "g.0004.exr"}},
        {{"render", "in.exr", "g.exr", "--missing", "hold"},
         2,
         "lentora: --missing applies to an INPUT with a frame pattern"},
        {{"render", "in.exr", "g.exr", "--missing", "later"},
         2,
         "lentora: --missing: \"later\" is not one of error, skip, hold"},
        {{"preview", "in.####.exr", "--frames", "1-4x2"},
         2,
         "lentora: --frames: the preview takes FIRST-LAST"},
        {{"submit", "--", "render", "in.exr", "s.####.exr", "--frames", "1-9x2"},
         2,
         "lentora: --frames: lentora submit takes FIRST-LAST",
         {},
         {"lentora-s.sbatch"}},
    };
    // Row 8, the one with "skip" and --stats, is read again by its index below; a row put in
    // before it shifts that index.
    const std::vector<RunResult> r = RunTable(cases);
    ASSERT_EQ(r.size(), cases.size());
    // --missing skip reports the frame it leaves out, in frame order.
    const std::vector<std::string> skip = Lines(r[8].out);
    // Three frames rendered and one left out make four lines, and index 2 is frame 3.
    ASSERT_EQ(skip.size(), 4u) << r[8].out;
    EXPECT_EQ(skip[2], "frame 3: skipped: the input \"in.0003.exr\" is missing");
}

TEST_F(LentoraConventions, HeldFrameIsTheNearestEarlierFrameOfTheSequence) {
    // 1-4x3 renders frames 1 and 4 only; in a list 2-4 frame 3 is held from frame 2, and in
    // --chunk 2/2 of 1-4 (frames 3 and 4) from frame 2 as well, outside the chunk.
    const std::vector<std::string> base = {"render", "in.####.exr", "h.####.exr", "--frames",
                                           "1-4"};
    // The first RunTable call of this test, so its only row runs in case0; the second call below
    // gets case1.
    RunTable({
        {With(base, {"--missing", "hold"}), 0, "", {"h.0003.exr"}},
    });
    // The folder must be named by number here because RunTable returns the output of a run and not
    // its folder.
    const fs::path whole = root_ / "case0";
    RunTable({
        {With(base, {"--missing", "hold", "--chunk", "2/2"}), 0, "", {"h.0003.exr"}},
    });
    const fs::path chunk = root_ / "case1";
    const std::vector<float> held = PixelsOf(whole / "h.0003.exr");
    // Exact equality is right: both frames come from the same input with the same settings.
    EXPECT_EQ(held, PixelsOf(whole / "h.0002.exr"));
    // Frames 1 and 4 are different pictures, so these two lines rule out holding the first frame
    // or the next one after the gap.
    EXPECT_NE(held, PixelsOf(whole / "h.0001.exr"));
    EXPECT_NE(held, PixelsOf(whole / "h.0004.exr"));
    // Chunk 2/2 does not render frame 2, so this passes only if the input of a frame outside the
    // chunk is looked up.
    EXPECT_EQ(PixelsOf(chunk / "h.0003.exr"), held);
    // No --resize is given, so the held frame keeps the input's size.
    EXPECT_EQ(SizeOf(whole / "h.0003.exr"), std::make_pair(40, 30));
}

// ---------------------------------------------------------------------------------------------
// Output compression

/// The compression a file records, as OpenImageIO reads it.
std::string CompressionOf(const fs::path& path) {
    // An unreadable file gives a text that is no compression's name, so the caller's comparison
    // fails and shows it.
    auto input = OIIO::ImageInput::open(path.string());
    if (!input) return "(unreadable)";
    std::string name = input->spec().get_string_attribute("compression");
    // The level is added only where the file records one: "dwaa:45" against plain "piz". Other
    // files have no such attribute and fall back to 0.
    const float dwa = input->spec().get_float_attribute("openexr:dwaCompressionLevel", 0.0f);
    // Rounded to a whole number first, as to_string of a float would give "45.000000".
    if (dwa > 0.0f) name += ":" + std::to_string(static_cast<int>(std::lround(dwa)));
    return name;
}

TEST_F(LentoraConventions, CompressionIsTheOnesGivenElseTheInputsElseTheFormatsDefault) {
    // An input of the same format gives its compression; a JPEG its quality.
    for (const auto& [name, compression] :
         std::vector<std::pair<std::string, std::string>>{{"piz.exr", "piz"},
                                                          {"q30.jpg", "jpeg:30"},
                                                          {"q90.jpg", "jpeg:90"},
                                                          {"lzw.tif", "lzw"}}) {
        OIIO::ImageSpec spec(64, 48, 3,
                             name.ends_with(".exr") ? OIIO::TypeDesc::HALF : OIIO::TypeDesc::UINT8);
        spec.attribute("compression", compression);
        std::vector<float> data(64 * 48 * 3);
        for (size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<float>(0.5 + 0.4 * std::sin(0.05 * static_cast<double>(i)));
        }
        ASSERT_EQ(lentora::test::WriteImageFile(fixture_ / name, spec, data.data()), "");
    }
    const std::vector<Case> cases = {
        {{"render", "in.exr", "o.exr", "--compression", "dwaa:45"}, 0, "", {"o.exr"}},
        {{"render", "in.exr", "o.tif", "--compression", "zip:9"}, 0, "", {"o.tif"}},
        {{"render", "piz.exr", "o.exr"}, 0, "", {"o.exr"}},
        {{"render", "lzw.tif", "o.exr"}, 0, "", {"o.exr"}},
        {{"render", "q30.jpg", "o.jpg"}, 0, "", {"o.jpg"}},
        {{"render", "q90.jpg", "o.jpg"}, 0, "", {"o.jpg"}},
        {{"render", "q90.jpg", "o.jpg", "--compression", "jpeg:20"}, 0, "", {"o.jpg"}},
        {{"stmap", "o.exr", "--size", "8x6", "--compression", "b44"}, 0, "o.exr", {"o.exr"}},
        {{"render", "in.exr", "o.exr", "--compression", "bogus"},
         2,
         "lentora: --compression \"bogus\": openexr takes none, rle, zips, zip, piz, pxr24, b44, "
         "b44a, dwaa[:1-1000], dwab[:1-1000]",
         {},
         {"o.exr"}},
        {{"render", "in.exr", "o.jpg", "--compression", "jpeg:0"},
         2,
         "lentora: --compression \"jpeg:0\": the quality of jpeg is a whole number from 1 to 100",
         {},
         {"o.jpg"}},
        {{"render", "in.exr", "o.exr", "--compression", "piz:3"},
         2,
         "lentora: --compression \"piz:3\": piz takes no quality",
         {},
         {"o.exr"}},
        {{"render", "in.exr", "o.bmp", "--compression", "zip"},
         2,
         "lentora: --compression \"zip\": the program sets the compression of OpenEXR, TIFF, "
         "JPEG and PNG files only, not of bmp",
         {},
         {"o.bmp"}},
        {{"render", "in.exr", "o.exr", "--compression", "Zip"},
         2,
         "lentora: --compression: give NAME[:QUALITY]"},
        // PNG: zlib's level, 0 to 9.
        {{"render", "in.exr", "o.png", "--compression", "png:9"}, 0, "", {"o.png"}},
        {{"render", "in.exr", "o.png", "--compression", "png:0"}, 0, "", {"o.png"}},
        {{"render", "in.exr", "o.png", "--compression", "png:10"},
         2,
         "lentora: --compression \"png:10\": the quality of png is a whole number from 0 to 9",
         {},
         {"o.png"}},
        {{"render", "in.exr", "o.png", "--compression", "lzw"},
         2,
         "lentora: --compression \"lzw\": png takes png[:0-9], zip[:0-9]",
         {},
         {"o.png"}},
    };
    RunTable(cases);
    auto folder = [this](int i) { return root_ / ("case" + std::to_string(i)); };
    EXPECT_EQ(CompressionOf(folder(0) / "o.exr"), "dwaa:45");
    EXPECT_EQ(CompressionOf(folder(1) / "o.tif"), "zip");
    EXPECT_EQ(CompressionOf(folder(2) / "o.exr"), "piz");
    EXPECT_EQ(CompressionOf(folder(3) / "o.exr"), "zip") << "OpenEXR's default, not TIFF's lzw";
    EXPECT_EQ(CompressionOf(folder(7) / "o.exr"), "b44");
    // The PNG levels: stored is larger, and the pixels are the same.
    EXPECT_GT(fs::file_size(folder(14) / "o.png"), fs::file_size(folder(13) / "o.png"));
    EXPECT_EQ(lentora::test::ReadImageFile(folder(13) / "o.png", true)->data,
              lentora::test::ReadImageFile(folder(14) / "o.png", true)->data);
    // JPEG: the quality read back from the files' tables, input and output.
    using lentora::cli::JpegQuality;
    EXPECT_NEAR(JpegQuality((fixture_ / "q30.jpg").string()).value_or(0), 30, 2);
    EXPECT_NEAR(JpegQuality((fixture_ / "q90.jpg").string()).value_or(0), 90, 2);
    EXPECT_NEAR(JpegQuality((folder(4) / "o.jpg").string()).value_or(0), 30, 2);
    EXPECT_NEAR(JpegQuality((folder(5) / "o.jpg").string()).value_or(0), 90, 2);
    EXPECT_NEAR(JpegQuality((folder(6) / "o.jpg").string()).value_or(0), 20, 2);
    EXPECT_FALSE(JpegQuality((fixture_ / "in.exr").string()).has_value());
}

// ---------------------------------------------------------------------------------------------
// Standard input and output

TEST_F(LentoraConventions, PipesGiveThePixelsFilesGiveAndRefuseSequences) {
    // Each script runs in the case's folder with $0 the program and $1 the module; temporary
    // files go to the case's tmp folder, which must be empty afterwards.
    struct PipeCase {
        // Run by /bin/sh, so it can hold pipes and redirects, which the plain argument lists of
        // Case cannot.
        std::string script;
        int status;
        std::string first_line;  ///< of standard error when the status is not 0
        std::vector<std::string> present = {};
    };
    // Put into each script after the file names and before any redirect or pipe, so it always
    // belongs to lentora. The quotes keep a module path with spaces in one piece.
    const std::string lens = " --fov 60 --reverse --resize max2x --module=\"$1\"";
    // The first four rows make the same picture through files, redirects and pipes, and the next
    // three do so for PNG. They are compared by index after the loop, so their order matters.
    const std::vector<PipeCase> cases = {
        {"\"$0\" render in.exr file.exr" + lens, 0, "", {"file.exr"}},
        {"\"$0\" render - - --format exr" + lens + " < in.exr > piped.exr", 0, "", {"piped.exr"}},
        {"cat in.exr | \"$0\" render - from.exr --format .exr" + lens, 0, "", {"from.exr"}},
        {"\"$0\" render in.exr - --format exr" + lens + " | cat > to.exr", 0, "", {"to.exr"}},
        // ffmpeg's image2pipe, from and to lentora, as PNG.
        {"\"$0\" render in.png file.png" + lens, 0, "", {"file.png"}},
        {"ffmpeg -loglevel error -i in.png -f image2pipe -vcodec png - | \"$0\" render - "
         "ff.png --format png" +
             lens,
         0,
         "",
         {"ff.png"}},
        {"\"$0\" render in.png - --format png" + lens +
             " | ffmpeg -loglevel error -f image2pipe -vcodec png -i - back.png",
         0,
         "",
         {"back.png"}},
        {"\"$0\" render - o.exr" + lens + " < in.exr", 2,
         "lentora: INPUT - and OUTPUT - need --format EXT"},
        {"\"$0\" render in.exr o.exr --format exr" + lens, 2,
         "lentora: --format names the format of INPUT - or OUTPUT -"},
        {"\"$0\" render - o.####.exr --format exr --frames 1-2" + lens + " < in.exr", 2,
         "lentora: INPUT - and OUTPUT - are for a single image"},
        {"\"$0\" render - o.exr --format exr" + lens + " < /dev/null", 3,
         "lentora: cannot read standard input: it is empty"},
        {"\"$0\" render - o.exr --format exr" + lens + " < old.exr", 3,
         "lentora: cannot read standard input: "},
        {"\"$0\" render in.exr - --format exr --stats" + lens + " > o.exr", 2,
         "lentora: --stats prints on standard output, which OUTPUT - takes"},
        {"\"$0\" render in.exr - --format nonesuch" + lens + " > o.exr", 4,
         "lentora: cannot write standard output: no image format is known"},
    };
    // Keeps the folder of each row, so that the comparisons after the loop can use the row's
    // index.
    std::vector<fs::path> folders;
    for (const PipeCase& c : cases) {
        SCOPED_TRACE(c.script);
        const fs::path folder = Fresh();
        folders.push_back(folder);
        // Has to exist before the run, since TMPDIR points to it.
        fs::create_directory(folder / "tmp");
        lentora::test::ChildOptions options;
        options.unset = {"LENTORA_MODULE"};
        options.environment = {"TMPDIR=" + (folder / "tmp").string()};
        options.working_directory = folder;
        // After -c and the script, the shell takes the next argument as $0 and the one after it as
        // $1.
        lentora::test::Child child("/bin/sh", {"-c", c.script, kProgram, kModule},
                                   root_ / ".stdout", root_ / ".stderr", options);
        const lentora::test::ChildResult r = child.Wait();
        // For a pipeline this is the status of its last command. When lentora stands first, its
        // own failure shows in the standard error check and in the pixels compared later.
        EXPECT_EQ(r.Status(), c.status) << r.err;
        if (c.status != 0) {
            EXPECT_EQ(FirstLine(r.err).rfind(c.first_line, 0), 0u) << r.err;
            EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
            // The shell creates o.exr for "> o.exr" before the program starts, so the file can
            // exist after a failure. What counts is that it has no bytes.
            const bool wrote = fs::exists(folder / "o.exr") && fs::file_size(folder / "o.exr") > 0;
            EXPECT_FALSE(wrote) << "no image on standard output after a failure";
        } else {
            // This covers each command of a pipeline, so a complaint from ffmpeg fails the row
            // too.
            EXPECT_EQ(r.err, "");
        }
        for (const std::string& name : c.present) EXPECT_TRUE(fs::exists(folder / name)) << name;
        EXPECT_TRUE(fs::is_empty(folder / "tmp")) << "temporary files are removed";
    }
    // Through a pipe or a redirect, the pixels and the grown windows are those of the files.
    const std::vector<float> file = PixelsOf(folders[0] / "file.exr");
    // PixelsOf gives an empty vector for an unreadable file, and two empty vectors would be equal.
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(PixelsOf(folders[1] / "piped.exr"), file);
    EXPECT_EQ(PixelsOf(folders[2] / "from.exr"), file);
    EXPECT_EQ(PixelsOf(folders[3] / "to.exr"), file);
    // PNG has its own reference, since in.png is a different picture from in.exr.
    const std::vector<float> png = PixelsOf(folders[4] / "file.png");
    ASSERT_FALSE(png.empty());
    // PNG is lossless, so passing through ffmpeg must leave the pixels exactly equal.
    EXPECT_EQ(PixelsOf(folders[5] / "ff.png"), png);
    EXPECT_EQ(PixelsOf(folders[6] / "back.png"), png);
    // Pairs the display window's width with the data window's left edge, which pixel values alone
    // do not show.
    auto display = [](const fs::path& path) {
        auto image = lentora::test::ReadImageFile(path, true, nullptr);
        return image ? std::make_pair(image->spec.full_width, image->spec.x) : std::make_pair(0, 0);
    };
    EXPECT_EQ(display(folders[1] / "piped.exr"), display(folders[0] / "file.exr"));
    // The display window keeps the input's width of 40 while the data window starts left of 0, so
    // growth goes into the data window only.
    EXPECT_EQ(display(folders[0] / "file.exr").first, 40);
    EXPECT_LT(display(folders[0] / "file.exr").second, 0) << "the data window reaches beyond";
}

// ---------------------------------------------------------------------------------------------
// Suggestions for mistyped options

// A warning about the output of a pipe names standard output, not the private file that
// stands for it.
TEST_F(LentoraConventions, WarningsAboutAPipeNameThePipe) {
    const RunResult r = Run(Fresh(), {"render", "in.exr", "-", "--format", "jpg", "--fov", "20"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "lentora: warning: this format (jpeg) holds no alpha; standard output is written "
              "without it\n");
}

TEST_F(LentoraConventions, MistypedOptionsAndCommandsSuggestTheNearestKnownOne) {
    // The slips are swapped letters, a single dash, a left-out hyphen and a left-out letter. An
    // option that exists but belongs to other commands gets no guess; the message names those
    // commands instead.
    RunTable({
        {{"render", "in.exr", "o.exr", "--fvo", "30"},
         2,
         "lentora: unknown option --fvo (did you mean --fov?)",
         {},
         {"o.exr"}},
        {{"render", "in.exr", "o.exr", "-fov", "30"},
         2,
         "lentora: unknown option -fov (did you mean --fov?)",
         {},
         {"o.exr"}},
        {{"render", "in.exr", "o.exr", "--dryrun"},
         2,
         "lentora: unknown option --dryrun (did you mean --dry-run?)",
         {},
         {"o.exr"}},
        {{"info", "--fov", "3"},
         2,
         "lentora: --fov is not an option of lentora info (it is one of lentora render, stmap "
         "and explain)"},
        {{"rendr", "in.exr", "o.exr"},
         2,
         "lentora: unknown command \"rendr\" (did you mean "
         "render?)"},
    });
}

/// True when text is valid UTF-8 without C0 or C1 control characters or DEL.
bool PrintableUtf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            if (lead < 0x20 || lead == 0x7f) return false;
            ++i;
            continue;
        }
        const size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc2 ? 2 : 0;
        if (length == 0 || lead >= 0xf5 || i + length > text.size()) return false;
        uint32_t code = lead & (0xffu >> (length + 1));
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            code = (code << 6) | (next & 0x3fu);
        }
        if (code <= 0x9f) return false;  // C1 controls, and overlong forms of ASCII
        i += length;
    }
    return true;
}

TEST_F(LentoraConventions, EveryMessageIsOnePrintableLineWhateverTheUserTyped) {
    // Each command line puts the odd text where a message quotes it back: a file name, a folder,
    // an option's value, an option, a command.
    const std::vector<std::vector<std::string>> lines = {
        {"render", "@.exr", "o.exr"},
        {"render", "in.exr", "@/o.exr"},
        {"render", "in.exr", "o.@"},
        {"render", "in.exr", "o.exr", "--compression", "dwaa:4@5"},
        {"render", "in.exr", "o.tif", "--compression", "zip@"},
        {"render", "in.exr", "o.exr", "--frames", "1-@"},
        {"render", "in.exr", "o.exr", "--center", "1@,2"},
        {"render", "in.exr", "o.exr", "--fov", "3@"},
        {"render", "in.exr", "o.exr", "--@"},
        {"rend@"},
        {"fit", "--size", "100x100", "--opencv", "@.yml"},
    };
    for (const std::string& odd : {std::string("\n2"), std::string("\x1b[31m"),
                                   std::string("\xff\xfe"), std::string("\t\r\x7f")}) {
        for (const std::vector<std::string>& line : lines) {
            std::vector<std::string> args;
            std::string shown;
            for (std::string a : line) {
                if (const size_t at = a.find('@'); at != std::string::npos) a.replace(at, 1, odd);
                args.push_back(a);
                shown += a + " ";
            }
            SCOPED_TRACE(shown);
            const RunResult r = Run(Fresh(), args);
            EXPECT_NE(r.status, 0);
            ASSERT_FALSE(r.err.empty());
            EXPECT_EQ(r.err.back(), '\n');
            const std::string message = r.err.substr(0, r.err.size() - 1);
            EXPECT_EQ(message.find('\n'), std::string::npos) << r.err;
            EXPECT_TRUE(PrintableUtf8(message)) << r.err;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Man page and bash completion, generated in the build

/// The words "--name" of a text.
std::set<std::string> OptionWords(const std::string& text) {
    std::set<std::string> words;
    // The search goes on two characters after at, and the end of the body sets at to end - 2, so
    // it resumes right behind the word just read.
    for (size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 2)) {
        size_t end = at + 2;
        // A hyphen counts only after the first letter, so a ruler such as "-----" gives no word.
        // The cast is needed because islower is undefined for negative char values.
        while (end < text.size() && (std::islower(static_cast<unsigned char>(text[end])) ||
                                     (text[end] == '-' && end > at + 2))) {
            ++end;
        }
        // Takes names of at least two characters that do not end in a hyphen: "--fov" is kept,
        // while "--x" and a "--no-" cut off at a line's end are dropped.
        if (end > at + 3 && text[end - 1] != '-') words.insert(text.substr(at, end - at));
        at = end - 2;
    }
    return words;
}

TEST_F(LentoraConventions, ManPageAndCompletionListEveryOptionOfTheHelp) {
    const std::string man = lentora::test::ReadText(kManPage);
    const std::string completion = lentora::test::ReadText(kBashCompletion);
    ASSERT_EQ(man.rfind(".TH LENTORA 1 ", 0), 0u);
    ASSERT_NE(completion.find("complete "), std::string::npos);
    const fs::path folder = Fresh();
    for (const char* command : {"render", "info", "stmap", "demo", "fit", "explain", "preview"}) {
        SCOPED_TRACE(command);
        const RunResult help = Run(folder, {command, "--help"});
        ASSERT_EQ(help.status, 0);
        const std::set<std::string> words = OptionWords(help.out);
        EXPECT_GT(words.size(), 2u);
        // The command's own options are offered after it; every option the help names is in
        // the man page.
        std::string line = completion.substr(
            completion.find("            " + std::string(command) + ") options="));
        line = line.substr(0, line.find('\n'));
        for (const std::string& word : words) {
            std::string escaped;
            for (char c : word) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
            EXPECT_NE(man.find(escaped), std::string::npos) << word;
            EXPECT_NE(completion.find(word), std::string::npos) << word;
        }
        for (const char* own : {"--help", "--module"}) {
            EXPECT_NE(line.find(std::string(own) + " "), std::string::npos) << line;
        }
    }

    // Completing in bash: commands, a command's options, and the choices of an option.
    struct Completion {
        std::vector<std::string> words;  ///< the line, the last word being completed
        std::string expected;            ///< COMPREPLY, one per line
    };
    const std::vector<Completion> cases = {
        {{"lentora", "ren"}, "render\n"},
        {{"lentora", "render", "in.exr", "--orie"}, "--orientation\n"},
        {{"lentora", "render", "a", "b", "--resize", ""}, "off\nmax2x\nmax4x\nunlimited\n"},
        {{"lentora", "render", "a", "b", "--missing", "h"}, "hold\n"},
        {{"lentora", "render", "a", "b", "--stats", "=", "j"}, "json\n"},
        {{"lentora", "info", "--j"}, "--json\n"},
        {{"lentora", "info", "--fo"}, ""},
        {{"lentora", "stmap", "m.exr", "--dry"}, "--dry-run\n"},
        {{"lentora", "render", "a", "b", "--compression", "dw"}, "dwaa\ndwab\n"},
        {{"lentora", "render", "a", "b", "--compression", "p"}, "piz\npxr24\npackbits\npng\n"},
        {{"lentora", "stmap", "m.exr", "--compression", "=", "b4"}, "b44\nb44a\n"},
    };
    for (const Completion& c : cases) {
        std::string words;
        for (const std::string& w : c.words) words += " '" + w + "'";
        SCOPED_TRACE(words);
        const std::string script = "source \"$0\"; COMP_WORDS=(" + words +
                                   "); COMP_CWORD=" + std::to_string(c.words.size() - 1) +
                                   "; _lentora; if ((${#COMPREPLY[@]})); then printf '%s\\n' "
                                   "\"${COMPREPLY[@]}\"; fi";
        lentora::test::ChildOptions options;
        options.working_directory = folder;
        lentora::test::Child child("/bin/bash", {"-c", script, kBashCompletion}, root_ / ".stdout",
                                   root_ / ".stderr", options);
        const lentora::test::ChildResult r = child.Wait();
        EXPECT_EQ(r.Status(), 0) << r.err;
        EXPECT_EQ(r.out, c.expected) << r.err;
    }
}

}  // namespace
