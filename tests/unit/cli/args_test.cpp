// SPDX-License-Identifier: Apache-2.0
// The command line: each command with its options, the option forms, and the refusals users meet.
#include "programs/lentora/args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lentora::cli {
namespace {

// Lets the tests write an argument list in braces. The views point at string literals, which live
// as long as the program, so the temporary vector is no danger to them.
Parsed<CommandLine> Parse(std::vector<std::string_view> args) { return ParseCommandLine(args); }

TEST(CommandLine, RenderWithEveryOption) {
    // Mixes the forms on purpose: values as the next argument and after '=', a switch with no
    // value, and --module ahead of the command. Options also follow both file names, which must
    // still be collected in order.
    const Parsed<CommandLine> p = Parse({"--module",
                                         "/m/Lentora.so",
                                         "render",
                                         "in.####.exr",
                                         "out.%04d.exr",
                                         "--fov",
                                         "0@1001,90@1100",
                                         "--reverse",
                                         "--orientation=diagonal",
                                         "--center",
                                         "960,540",
                                         "--optimal=off",
                                         "--resize",
                                         "max4x",
                                         "--frames",
                                         "1001-1100",
                                         "--quality",
                                         "draft",
                                         "--filter",
                                         "lanczos3",
                                         "--path",
                                         "classic",
                                         "--depth",
                                         "16",
                                         "--threads",
                                         "3",
                                         "--pixel-aspect",
                                         "10/11",
                                         "--downsample",
                                         "2",
                                         "--stats"});
    // ASSERT, because the fields below mean nothing after a refusal; the parser's message is
    // printed if that happens.
    ASSERT_TRUE(p.ok()) << p.error;
    const CommandLine& l = p.value;
    EXPECT_EQ(l.command, Command::kRender);
    EXPECT_EQ(l.module, "/m/Lentora.so");
    EXPECT_EQ(l.positional, (std::vector<std::string>{"in.####.exr", "out.%04d.exr"}));
    // The lens options are optionals, so this one is checked before it is dereferenced.
    ASSERT_TRUE(l.lens.fov);
    // Two entries joined by a comma give two keys. The lens options written as one plain value
    // below are read back from keys[0].
    EXPECT_EQ(l.lens.fov->keys.size(), 2u);
    ASSERT_TRUE(l.lens.reverse);
    // The bare switch counts as true; the "off" given to --optimal further down shows that a
    // switch can also take its value in words.
    EXPECT_TRUE(l.lens.reverse->keys[0].value);
    // Named choices are stored as numbers: "diagonal" is 3 here, and "max4x" is 3 in the list of
    // resize modes.
    EXPECT_EQ(l.lens.orientation->keys[0].value, 3);
    EXPECT_EQ(l.lens.center->keys[0].value, (PointValue{960, 540}));
    EXPECT_FALSE(l.lens.optimal->keys[0].value);
    EXPECT_EQ(l.lens.resize->keys[0].value, 3);
    EXPECT_EQ(l.frames, (FrameRange{1001, 1100}));
    EXPECT_EQ(l.quality, Quality::kDraft);
    EXPECT_EQ(l.filter, Filter::kLanczos3);
    EXPECT_EQ(l.path, RenderPath::kClassic);
    EXPECT_EQ(l.depth, Depth::k16);
    EXPECT_EQ(l.threads, 3);
    // The aspect is kept as the two whole numbers given, 10 and 11, and is not divided into a
    // rounded decimal.
    EXPECT_EQ(l.pixel_aspect, (Ratio{10, 11}));
    EXPECT_EQ(l.downsample, 2);
    EXPECT_TRUE(l.stats);
}

// A render command with nothing but its two files shows the defaults; the short commands after it
// show which arguments the others can do without.
TEST(CommandLine, DefaultsAndOtherCommands) {
    const Parsed<CommandLine> render = Parse({"render", "a.png", "b.png"});
    ASSERT_TRUE(render.ok()) << render.error;
    EXPECT_EQ(render.value.quality, Quality::kHigh);
    EXPECT_EQ(render.value.filter, Filter::kBilinear);
    EXPECT_EQ(Parse({"demo", "--filter", "mitchell"}).value.filter, Filter::kMitchell);
    EXPECT_EQ(Parse({"render", "a", "b", "--filter=cubic"}).value.filter, Filter::kCubic);
    EXPECT_EQ(render.value.path, RenderPath::kRegion);
    EXPECT_EQ(render.value.depth, Depth::kInput);
    // 0 means that no thread count was given. It cannot be mistaken for a user's choice, because
    // an explicit --threads 0 is refused.
    EXPECT_EQ(render.value.threads, 0);
    // Left empty, not filled with a default, so later code can tell an option that was not given
    // from one that was.
    EXPECT_FALSE(render.value.lens.fov);
    EXPECT_FALSE(render.value.pixel_aspect);

    EXPECT_EQ(Parse({"info"}).value.command, Command::kInfo);
    // --module is accepted after the command as well as before it.
    EXPECT_EQ(Parse({"info", "--module=x.so"}).value.module, "x.so");
    const Parsed<CommandLine> stmap = Parse({"stmap", "map.exr", "--size", "64x48", "--fov", "60"});
    ASSERT_TRUE(stmap.ok()) << stmap.error;
    EXPECT_EQ(stmap.value.size, (Size{64, 48}));
    // The output name is optional for demo; leaving it out is not an error.
    EXPECT_EQ(Parse({"demo"}).value.positional.size(), 0u);
    EXPECT_EQ(Parse({"demo", "out/d"}).value.positional[0], "out/d");
    // "--" ends the options: a file whose name starts with '-'.
    EXPECT_EQ(Parse({"render", "--", "-in.png", "-out.png"}).value.positional[0], "-in.png");
}

TEST(CommandLine, HelpAndVersion) {
    EXPECT_TRUE(Parse({"--help"}).value.help);
    EXPECT_TRUE(Parse({"-h"}).value.help);
    EXPECT_TRUE(Parse({"--version"}).value.version);
    // Help after a command keeps that command, so the right help text can be chosen, and parsing
    // succeeds although both file names are missing.
    const Parsed<CommandLine> command_help = Parse({"render", "--help"});
    ASSERT_TRUE(command_help.ok());
    EXPECT_TRUE(command_help.value.help);
    EXPECT_EQ(command_help.value.command, Command::kRender);
    // A command's help needs none of its arguments.
    EXPECT_TRUE(Parse({"stmap", "--help"}).ok());
}

// Each case has to fail, and its message has to contain the given text. Rewording a message in the
// parser means changing the matching case here.
TEST(CommandLine, Refusals) {
    struct Case {
        std::vector<std::string_view> args;
        // A part of the message, not the whole, so a case can leave out wording it does not care
        // about.
        const char* message_part;
    };
    // An option of the render command is unknown while it stands before the command, as "--fov 3
    // render" shows. A known option on the wrong command gets a different message from an unknown
    // one, and in one case also the list of commands that take it. Values are quoted back as
    // typed. Limits are tried one step outside: 21474837 for frames, 1000001 for aspects, 65536
    // for sizes.
    const Case cases[] = {
        {{}, "a command is missing"},
        {{"paint"}, "unknown command \"paint\""},
        {{"--fov", "3", "render"}, "unknown option --fov"},
        {{"render", "a", "b", "--bogus"}, "unknown option --bogus"},
        {{"render", "a", "b", "-x"}, "unknown option -x"},
        {{"render", "a", "b", "--fov"}, "--fov: a value is missing"},
        {{"render", "a", "b", "--fov", "wide"}, "--fov: \"wide\" is not a number"},
        {{"render", "a", "b", "--orientation", "sideways"},
         "--orientation: \"sideways\" is not one of"},
        {{"render", "a", "b", "--resize", "max3x"}, "--resize: \"max3x\" is not one of"},
        {{"render", "a", "b", "--depth", "32"}, "--depth: \"32\" is not one of 8, 16, float"},
        {{"render", "a", "b", "--filter", "sinc"},
         "--filter: \"sinc\" is not one of bilinear, cubic, lanczos3, mitchell"},
        {{"stmap", "m.exr", "--size", "4x4", "--filter", "cubic"},
         "--filter is not an option of lentora stmap"},
        {{"render", "a", "b", "--threads", "0"}, "--threads: \"0\" is out of range"},
        {{"render", "a", "b", "--downsample", "x"}, "--downsample: \"x\" is not a whole number"},
        {{"render", "a", "b", "--center", "1"}, "--center: \"1\" is not X,Y"},
        {{"render", "a", "b", "--pixel-aspect", "1/0"}, "--pixel-aspect:"},
        {{"render", "a", "b", "--frames", "9-1"}, "--frames: the range \"9-1\" ends before"},
        // The host's time holds frames within +-21474836; OpenEXR, pixel aspects within
        // 1e-6..1e6; the host's positions, images up to 65535 pixels across.
        {{"render", "a", "b", "--frames", "0-21474837"}, "--frames: frames lie from -21474836 to"},
        {{"render", "a", "b", "--frames", "-21474837"}, "--frames: frames lie from"},
        {{"stmap", "m.exr", "--size", "8x8", "--frames", "-2147483648-0"}, "--frames: frames lie"},
        {{"render", "a", "b", "--pixel-aspect", "1/1000001"},
         "--pixel-aspect: a pixel aspect lies"},
        {{"render", "a", "b", "--pixel-aspect", "1000001"}, "--pixel-aspect: a pixel aspect lies"},
        {{"stmap", "m.exr", "--size", "65536x8"}, "--size: images may be at most 65535 pixels"},
        {{"render", "a", "b", "--verify=yes"}, "--verify takes no value"},
        {{"render", "a", "b", "--stats=yes"}, "--stats: \"yes\" is not one of text, json"},
        {{"render", "a", "b", "--reverse=maybe"}, "--reverse: \"maybe\" is not one of"},
        {{"render", "a"}, "too few arguments; usage: lentora render INPUT OUTPUT"},
        {{"render", "a", "b", "c"}, "too many arguments"},
        {{"info", "extra"}, "too many arguments"},
        {{"info", "--fov", "3"}, "--fov is not an option of lentora info"},
        {{"demo", "--size", "3x3"}, "--size is not an option of lentora demo"},
        {{"stmap", "m.exr"}, "--size WxH is missing"},
        {{"stmap", "m.exr", "--size", "0x5"}, "--size:"},
        {{"--module"}, "--module: a path is missing"},
        {{"render", "a", "b", "--module="}, "--module: the path is empty"},
        // Mistyped, abbreviated, single-dash and misplaced options, and mistyped commands.
        {{"render", "a", "b", "--fvo", "3"}, "unknown option --fvo (did you mean --fov?)"},
        {{"render", "a", "b", "--revrese"}, "unknown option --revrese (did you mean --reverse?)"},
        {{"render", "a", "b", "--orient", "vertical"}, "(did you mean --orientation?)"},
        {{"render", "a", "b", "--skip-exisitng"}, "(did you mean --skip-existing?)"},
        {{"render", "a", "b", "--noclobber"}, "(did you mean --no-clobber?)"},
        {{"render", "a", "b", "-fov", "3"}, "unknown option -fov (did you mean --fov?)"},
        {{"render", "a", "b", "-threads=4"}, "unknown option -threads=4 (did you mean --threads?)"},
        {{"info", "--jsno"}, "unknown option --jsno (did you mean --json?)"},
        {{"info", "--size", "3x3"},
         "--size is not an option of lentora info (it is one of "
         "lentora stmap, fit and explain)"},
        {{"rendr", "a", "b"}, "unknown command \"rendr\" (did you mean render?)"},
    };
    for (const Case& c : cases) {
        const Parsed<CommandLine> p = Parse(c.args);
        // Names the expected text in failures, since many cases share the same first arguments.
        SCOPED_TRACE(c.message_part);
        std::string shown;
        // Rebuilds the command line for the failure output, because the vector of views would not
        // print readably.
        for (std::string_view a : c.args) shown += std::string(a) + " ";
        EXPECT_FALSE(p.ok()) << shown;
        // find() returns npos when the text is absent, so anything else means the message contains
        // it.
        EXPECT_NE(p.error.find(c.message_part), std::string::npos)
            << shown << "\n  got: " << p.error << "\n  want: " << c.message_part;
    }
}

// The other side of the suggestion cases in Refusals: a wrong hint would be worse than none, so
// distant names must be refused without one. An unknown command, "paint", follows the same rule.
TEST(CommandLine, FarOffNamesGetNoSuggestion) {
    // Nothing is suggested where no option is a slip away: "--o" is oiiotool's output flag, and
    // "-i" ffmpeg's input; neither is near an option of render.
    for (std::vector<std::string_view> args :
         {std::vector<std::string_view>{"render", "a", "b", "--bogus"},
          {"render", "a", "b", "-o", "c"},
          {"render", "a", "b", "-i"},
          {"render", "a", "b", "--x"},
          {"paint"}}) {
        const Parsed<CommandLine> p = Parse(args);
        // Checked as well, since an accepted command line has no hint either and would pass the
        // next check for the wrong reason.
        EXPECT_FALSE(p.ok());
        EXPECT_EQ(p.error.find("did you mean"), std::string::npos) << p.error;
    }
}

}  // namespace
// The accepted side of the limits in Refusals: 21474836 passes where 21474837 is refused,
// 1/1000000 where 1/1000001 is, and 65535 pixels where 65536 are. If a limit moves, both tests
// have to move with it.
TEST(CommandLine, FramesAndPixelAspectsAtTheEdgesOfWhatFilesAndTheHostHoldAreAccepted) {
    // In "-21474836-21474836" the first dash is a sign and the second separates the ends, so the
    // range runs from the negative to the positive limit.
    const Parsed<CommandLine> p = Parse({"render", "a.#.exr", "b.#.exr", "--frames",
                                         "-21474836-21474836", "--pixel-aspect", "1/1000000"});
    ASSERT_TRUE(p.ok()) << p.error;
    EXPECT_EQ(p.value.frames, (FrameRange{-21474836, 21474836}));
    const Parsed<CommandLine> q =
        Parse({"stmap", "m.exr", "--size", "65535x1", "--pixel-aspect", "1000000", "--fov", "+60"});
    ASSERT_TRUE(q.ok()) << q.error;
    // An aspect written as one whole number becomes a ratio over 1.
    EXPECT_EQ(q.value.pixel_aspect, (Ratio{1000000, 1}));
    // A leading plus sign is accepted and changes nothing: "+60" is 60.
    EXPECT_EQ(q.value.lens.fov->keys.front().value, 60.0);
}

}  // namespace lentora::cli
