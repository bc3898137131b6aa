// SPDX-License-Identifier: Apache-2.0
// Frame parts for farm tasks, the Slurm array environment, the quoting of job-script words, and
// the command lines of render --chunk and submit.
#include "programs/lentora/chunk.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "programs/lentora/args.h"

namespace lentora::cli {
namespace {

// Every frame of the range lies in exactly one part, in order, and part sizes differ by at most
// one, for ranges that are short, negative, a single frame, fewer than the parts, or the whole
// of int32.
TEST(Chunks, EveryFrameExactlyOnce) {
    // The two ends of int32, where adding 1 to a frame or counting the frames in 32 bits would
    // overflow.
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    struct Case {
        FrameRange range;
        int64_t parts;
    };
    // Besides plain splits, the cases hold ranges shorter than the number of parts (3 frames in
    // 7), ranges across zero, ranges touching either end of int32, and the largest part count
    // allowed.
    const Case cases[] = {
        {{1001, 1040}, 4},     {{1001, 1040}, 3},
        {{1, 10}, 10},         {{1, 10}, 1},
        {{1, 3}, 7},           {{5, 5}, 1},
        {{5, 5}, 4},           {{-10, -1}, 3},
        {{-5, 4}, 4},          {{-1, 1}, 2},
        {{0, 999}, 7},         {{kMin, kMin + 9}, 4},
        {{kMax - 9, kMax}, 3}, {{1, 1000}, kMaxChunks},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.range.first) + "-" + std::to_string(c.range.last) + " in " +
                     std::to_string(c.parts));
        // The frame the next part must start with. It is 64 bits wide because after a range that
        // ends at kMax it becomes 2147483648, which int32 cannot hold.
        int64_t next = c.range.first;
        int64_t smallest = std::numeric_limits<int64_t>::max();
        int64_t largest = 0;
        bool empty_seen = false;
        for (int64_t i = 1; i <= c.parts; ++i) {
            // Parts are numbered from 1. A part without frames comes back as nullopt, since a
            // FrameRange includes both its ends and cannot be empty.
            const std::optional<FrameRange> part = ChunkOf(c.range, i, c.parts);
            if (!part) {
                empty_seen = true;
                // An empty part counts as size 0, so the final check then allows no part above one
                // frame. With 3 frames in 7 parts, parts 1 to 3 hold one each and 4 to 7 none: 1 -
                // 0 is within the limit.
                smallest = 0;
                continue;
            }
            // Empty parts may only come at the end; a filled one after them would mean the frames
            // were not dealt out in order.
            ASSERT_FALSE(empty_seen) << "part " << i << " follows an empty part";
            // Starting exactly at `next` rules out both a gap and an overlap with the part before.
            ASSERT_EQ(part->first, next) << "part " << i;
            ASSERT_LE(part->first, part->last);
            // Widened before the subtraction, so the size is right even for a part longer than
            // int32 can count.
            const int64_t size = int64_t{part->last} - part->first + 1;
            smallest = std::min(smallest, size);
            largest = std::max(largest, size);
            next = int64_t{part->last} + 1;
        }
        // Together with the check on each part's first frame, this proves that the parts cover the
        // range up to its last frame.
        EXPECT_EQ(next, int64_t{c.range.last} + 1) << "frames left over";
        EXPECT_LE(largest - smallest, 1);
    }
    // The whole of int32 in a few parts: no overflow at either end.
    const FrameRange all{kMin, kMax};
    // The range holds 4294967296 frames, which is 3 x 1431655765 + 1, so neither the total nor the
    // end of the range plus one fits in 32 bits.
    EXPECT_EQ(ChunkOf(all, 1, 3)->first, kMin);
    EXPECT_EQ(ChunkOf(all, 3, 3)->last, kMax);
    EXPECT_EQ(int64_t{ChunkOf(all, 2, 3)->first}, int64_t{ChunkOf(all, 1, 3)->last} + 1);
}

TEST(Chunks, Examples) {
    // 12 frames in 5 parts are 2 each with 2 left over, and the first parts take the extra ones:
    // 1-3, 4-6, 7-8, 9-10, 11-12.
    EXPECT_EQ(ChunkOf({1, 12}, 1, 5), (FrameRange{1, 3}));
    EXPECT_EQ(ChunkOf({1, 12}, 3, 5), (FrameRange{7, 8}));
    EXPECT_EQ(ChunkOf({1, 12}, 5, 5), (FrameRange{11, 12}));
    EXPECT_EQ(ChunkOf({1, 3}, 3, 7), (FrameRange{3, 3}));
    // Part 4 of 7 is a valid number with no frames left for it. Numbers 0 and 8 lie outside the
    // parts and give the same empty result, so a caller cannot tell these cases apart from the
    // result alone.
    EXPECT_FALSE(ChunkOf({1, 3}, 4, 7));
    EXPECT_FALSE(ChunkOf({1, 3}, 0, 7));
    EXPECT_FALSE(ChunkOf({1, 3}, 8, 7));
}

TEST(Chunks, ParseChunk) {
    EXPECT_EQ(ParseChunk("2/5").value, (ChunkSpec{false, 2, 5}));
    EXPECT_EQ(ParseChunk("1/1").value, (ChunkSpec{false, 1, 1}));
    // The word marks the part as coming from the environment; ChunkFromSlurm, tested below, works
    // out the numbers.
    EXPECT_TRUE(ParseChunk("slurm").value.from_slurm);
    // Part numbers run from 1 to the count, so 0/4 and 5/4 are refused. Nothing may follow the
    // second number, the word is case-sensitive, and a count of 1000001 is too large.
    for (const char* bad : {"", "3", "0/4", "5/4", "-1/4", "1/0", "1/-2", "a/b", "1/4x", "1//4",
                            "/4", "1/", "1/1000001", "SLURM", "1.5/4"}) {
        EXPECT_FALSE(ParseChunk(bad).ok()) << bad;
    }
}

TEST(Chunks, FromSlurmEnvironment) {
    using Env = std::map<std::string, std::string>;
    auto from = [](const Env& env) {
        return ChunkFromSlurm([&env](const char* name) -> std::optional<std::string> {
            const auto it = env.find(name);
            if (it == env.end()) return std::nullopt;
            return it->second;
        });
    };
    const Env base = {{"SLURM_ARRAY_TASK_ID", "3"},
                      {"SLURM_ARRAY_TASK_MIN", "1"},
                      {"SLURM_ARRAY_TASK_COUNT", "4"}};
    EXPECT_EQ(from(base).value, (ChunkSpec{false, 3, 4}));
    // Arrays that start elsewhere, or step: the tasks in order are parts 1 to N.
    EXPECT_EQ(from({{"SLURM_ARRAY_TASK_ID", "0"},
                    {"SLURM_ARRAY_TASK_MIN", "0"},
                    {"SLURM_ARRAY_TASK_COUNT", "10"}})
                  .value,
              (ChunkSpec{false, 1, 10}));
    // The largest ids Slurm gives, and its largest array.
    EXPECT_EQ(from({{"SLURM_ARRAY_TASK_ID", "4294967294"},
                    {"SLURM_ARRAY_TASK_MIN", "4293967295"},
                    {"SLURM_ARRAY_TASK_COUNT", "1000000"},
                    {"SLURM_ARRAY_TASK_MAX", "4294967294"}})
                  .value,
              (ChunkSpec{false, 1000000, 1000000}));
    EXPECT_EQ(from({{"SLURM_ARRAY_TASK_ID", "25"},
                    {"SLURM_ARRAY_TASK_MIN", "5"},
                    {"SLURM_ARRAY_TASK_COUNT", "4"},
                    {"SLURM_ARRAY_TASK_STEP", "10"}})
                  .value,
              (ChunkSpec{false, 3, 4}));

    struct Refused {
        Env env;
        const char* names;
    };
    const Refused refused[] = {
        {{}, "SLURM_ARRAY_TASK_ID is not set"},
        {{{"SLURM_ARRAY_TASK_ID", "3"}, {"SLURM_ARRAY_TASK_COUNT", "4"}},
         "SLURM_ARRAY_TASK_MIN is not set"},
        {{{"SLURM_ARRAY_TASK_ID", "x"},
          {"SLURM_ARRAY_TASK_MIN", "1"},
          {"SLURM_ARRAY_TASK_COUNT", "4"}},
         "not a whole number"},
        // A task beyond the count: an array of ids that are not 1-N (resubmitted by hand with a
        // list) would otherwise render the wrong part.
        {{{"SLURM_ARRAY_TASK_ID", "7"},
          {"SLURM_ARRAY_TASK_MIN", "3"},
          {"SLURM_ARRAY_TASK_COUNT", "2"}},
         "is not one of 2"},
        {{{"SLURM_ARRAY_TASK_ID", "0"},
          {"SLURM_ARRAY_TASK_MIN", "1"},
          {"SLURM_ARRAY_TASK_COUNT", "4"}},
         "is not one of 4"},
        {{{"SLURM_ARRAY_TASK_ID", "1"},
          {"SLURM_ARRAY_TASK_MIN", "1"},
          {"SLURM_ARRAY_TASK_COUNT", "0"}},
         "out of range"},
        // Lying values whose differences overflowed int64_t: ID - MIN wrapped around to a part
        // -2^63, which rendered nothing and ended with exit 0.
        {{{"SLURM_ARRAY_TASK_ID", "-9223372036854775806"},
          {"SLURM_ARRAY_TASK_MIN", "3"},
          {"SLURM_ARRAY_TASK_COUNT", "4"}},
         "SLURM_ARRAY_TASK_ID -9223372036854775806 is out of range (0 to 4294967294)"},
        {{{"SLURM_ARRAY_TASK_ID", "9223372036854775807"},
          {"SLURM_ARRAY_TASK_MIN", "-1"},
          {"SLURM_ARRAY_TASK_COUNT", "4"}},
         "SLURM_ARRAY_TASK_ID 9223372036854775807 is out of range"},
        {{{"SLURM_ARRAY_TASK_ID", "1"},
          {"SLURM_ARRAY_TASK_MIN", "-9223372036854775807"},
          {"SLURM_ARRAY_TASK_COUNT", "4"},
          {"SLURM_ARRAY_TASK_STEP", "9223372036854775807"}},
         "SLURM_ARRAY_TASK_MIN -9223372036854775807 is out of range (0 to 4294967294)"},
        {{{"SLURM_ARRAY_TASK_ID", "1"},
          {"SLURM_ARRAY_TASK_MIN", "1"},
          {"SLURM_ARRAY_TASK_COUNT", "4"},
          {"SLURM_ARRAY_TASK_STEP", "0"}},
         "SLURM_ARRAY_TASK_STEP 0 is out of range (1 to 4294967294)"},
        {{{"SLURM_ARRAY_TASK_ID", "99999999999999999999"},
          {"SLURM_ARRAY_TASK_MIN", "1"},
          {"SLURM_ARRAY_TASK_COUNT", "4"}},
         "SLURM_ARRAY_TASK_ID \"99999999999999999999\" is out of range"},
        {{{"SLURM_ARRAY_TASK_ID", "2"},
          {"SLURM_ARRAY_TASK_MIN", "1"},
          {"SLURM_ARRAY_TASK_COUNT", "1000001"}},
         "SLURM_ARRAY_TASK_COUNT 1000001 is out of range (1 to 1000000)"},
        // A task beyond the array's largest id.
        {{{"SLURM_ARRAY_TASK_ID", "5"},
          {"SLURM_ARRAY_TASK_MIN", "1"},
          {"SLURM_ARRAY_TASK_COUNT", "10"},
          {"SLURM_ARRAY_TASK_MAX", "3"}},
         "array task 5 is not one of 10 evenly spaced tasks from 1 to 3"},
    };
    for (const Refused& r : refused) {
        const Parsed<ChunkSpec> p = from(r.env);
        EXPECT_FALSE(p.ok()) << r.names;
        EXPECT_NE(p.error.find(r.names), std::string::npos) << p.error;
    }
}

TEST(Quoting, SbatchDirectiveWords) {
    EXPECT_EQ(SbatchQuote("--partition=render"), "'--partition=render'");
    // These rules differ from the shell's: inside the single quotes a quote becomes \' and a
    // backslash is doubled. A word quoted this way is not meant for sh, where the quote after the
    // backslash would end the string.
    EXPECT_EQ(SbatchQuote("it's a\\b"), "'it\\'s a\\\\b'");
    // A directive is a single line of the script, so a line break in a word cannot be written
    // there. The result is empty for it, as it is for another control character, the bell.
    EXPECT_FALSE(SbatchQuote("two\nlines"));
    EXPECT_FALSE(SbatchQuote("bell\a"));
}

TEST(Quoting, SbatchFileNamePatterns) {
    // A '%' in a folder's name started a replacement symbol ("a%j" became "a123"), so the logs
    // went to a folder that does not exist and no task started.
    EXPECT_EQ(SbatchPatternText("/farm/out/lentora-out-"), "/farm/out/lentora-out-");
    EXPECT_EQ(SbatchPatternText("/farm/50%/a%j%%-"), "/farm/50%%/a%%j%%%%-");
    EXPECT_FALSE(SbatchPatternText("/farm/back\\slash/lentora-out-"));
}

TEST(Quoting, DescribeFrames) {
    EXPECT_EQ(DescribeFrames({}), "");
    // Neighbouring frames are joined into runs, and a frame on its own is written once: 1007, not
    // 1007-1007.
    EXPECT_EQ(DescribeFrames({1001, 1002, 1003, 1007, 1010, 1011}), "1001-1003, 1007, 1010-1011");
    // The middle dash of "-3--2" joins the run and the other two are signs.
    EXPECT_EQ(DescribeFrames({-3, -2, 0}), "-3--2, 0");
    // The second argument limits how much is listed; what is left out is shown as "...".
    EXPECT_EQ(DescribeFrames({1, 3, 5, 7}, 2), "1, 3, ...");
}

Parsed<CommandLine> Parse(std::vector<std::string_view> args) { return ParseCommandLine(args); }

TEST(FarmCommandLine, RenderOptions) {
    const Parsed<CommandLine> p = Parse({"render", "in.####.exr", "out.####.exr", "--frames",
                                         "1-40", "--chunk=2/4", "--skip-existing"});
    ASSERT_TRUE(p.ok()) << p.error;
    EXPECT_EQ(p.value.chunk, (ChunkSpec{false, 2, 4}));
    EXPECT_TRUE(p.value.skip_existing);
    // Part 5 of 4 is refused on the command line as it is by ParseChunk, and the message names the
    // option it belongs to.
    EXPECT_NE(Parse({"render", "a.exr", "b.exr", "--chunk", "5/4"}).error.find("--chunk"),
              std::string::npos);
    EXPECT_NE(
        Parse({"stmap", "m.exr", "--size", "4x4", "--chunk", "1/2"}).error.find("not an option"),
        std::string::npos);
    // A value with control characters is quoted back printably, as every other refusal is.
    EXPECT_NE(Parse({"render", "a.exr", "b.exr", "--chunk", "$z\x01\x1b[2J"})
                  .error.find("\"$z??[2J\" is not I/N"),
              std::string::npos);
}

TEST(FarmCommandLine, Submit) {
    const Parsed<CommandLine> p =
        Parse({"--module", "/m/Lentora.so", "submit", "--tasks", "4", "--wait", "-p", "render",
               "--time=1:00:00", "--", "render", "in.####.exr", "out.####.exr", "--frames", "1-40",
               "--skip-existing"});
    ASSERT_TRUE(p.ok()) << p.error;
    const CommandLine& l = p.value;
    EXPECT_EQ(l.command, Command::kSubmit);
    EXPECT_EQ(l.tasks, 4);
    EXPECT_TRUE(l.wait);
    EXPECT_EQ(l.sbatch_options, (std::vector<std::string>{"-p", "render", "--time=1:00:00"}));
    // The module named before the command reaches the tasks.
    EXPECT_EQ(l.render_args,
              (std::vector<std::string>{"render", "--module=/m/Lentora.so", "in.####.exr",
                                        "out.####.exr", "--frames", "1-40", "--skip-existing"}));
    EXPECT_TRUE(Parse({"submit", "--help"}).value.help);
    // The rest of a cluster after an option that takes a value is that value: "-Jvideo" names
    // the job "video" and "-vpdemo" asks for partition "demo"; neither holds -o, -D or -e.
    const Parsed<CommandLine> values = Parse(
        {"submit", "-Jvideo", "-vpdemo", "-c8", "--", "render", "in.####.exr", "out.####.exr"});
    ASSERT_TRUE(values.ok()) << values.error;
    EXPECT_EQ(values.value.sbatch_options, (std::vector<std::string>{"-Jvideo", "-vpdemo", "-c8"}));

    struct Refused {
        std::vector<std::string_view> args;
        const char* says;
    };
    const Refused refused[] = {
        {{"submit"}, "render command is missing"},
        {{"submit", "--tasks", "4"}, "render command is missing"},
        {{"submit", "--", "info"}, "render command is missing"},
        {{"submit", "--tasks", "0", "--", "render", "a.exr", "b.exr"}, "--tasks"},
        {{"submit", "--tasks"}, "--tasks: a value is missing"},
        {{"submit", "--array=1-9", "--", "render", "a.exr", "b.exr"}, "set by lentora submit"},
        {{"submit", "-o", "x.log", "--", "render", "a.exr", "b.exr"}, "set by lentora submit"},
        {{"submit", "--wrap=id", "--", "render", "a.exr", "b.exr"}, "set by lentora submit"},
        {{"submit", "--arr=1-9", "--", "render", "a.exr", "b.exr"},
         "--array (in --arr=1-9) is set"},
        {{"submit", "-W", "--", "render", "a.exr", "b.exr"}, "set by lentora submit"},
        // Behind other short options, as getopt reads a cluster: these reached sbatch.
        {{"submit", "-vD/", "--", "render", "a.exr", "b.exr"},
         "the sbatch option -D (in -vD/) is set by lentora"},
        {{"submit", "-vo", "x.log", "--", "render", "a.exr", "b.exr"}, "-o (in -vo) is set"},
        {{"submit", "-va1-9", "--", "render", "a.exr", "b.exr"}, "-a (in -va1-9) is set"},
        {{"submit", "-vW", "--", "render", "a.exr", "b.exr"}, "-W (in -vW) is set"},
        {{"submit", "-HvQe", "e.log", "--", "render", "a.exr", "b.exr"}, "-e (in -HvQe) is set"},
        {{"submit", "--", "render", "a.exr"}, "render: too few arguments"},
        {{"submit", "--", "render", "a.exr", "b.exr", "--chunk", "1/2"}, "--chunk is set"},
        {{"submit", "--", "render", "a.exr", "b.exr", "--help"}, "--help and --version"},
    };
    for (const Refused& r : refused) {
        const Parsed<CommandLine> q = Parse(r.args);
        EXPECT_FALSE(q.ok()) << r.says;
        EXPECT_NE(q.error.find(r.says), std::string::npos) << q.error;
    }
}

}  // namespace
}  // namespace lentora::cli
