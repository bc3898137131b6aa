// SPDX-License-Identifier: Apache-2.0
// The program's text parsers: accepted forms give the values they spell, refused forms give a
// message, and no text makes a parser crash or throw.
#include "programs/lentora/parse.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace lentora::cli {
namespace {

// Values are compared as exact doubles, so the parser must round a decimal text such as 179.99998,
// which binary cannot hold exactly, to the same double as the compiler does.
TEST(ParseNumber, AcceptsDecimalFormsAndRefusesTheRest) {
    struct Case {
        const char* text;
        bool ok;
        // Read just for accepted rows; in refused rows the 0 is a filler that nothing checks.
        double value;
    };
    // One leading plus is accepted, so "+.5e1" is 0.5 times 10, or 5, but a second sign after it
    // is refused. "1e999" is well formed yet too large for a double, and must be refused, not
    // turned into infinity.
    const Case cases[] = {
        {"0", true, 0.0},
        {"90", true, 90.0},
        {"-0.5", true, -0.5},
        {"1e2", true, 100.0},
        {"179.99998", true, 179.99998},
        {"+60", true, 60.0},
        {"+.5e1", true, 5.0},
        {"1e+2", true, 100.0},
        {"+", false, 0},
        {"+-5", false, 0},
        {"++5", false, 0},
        {"-+5", false, 0},
        {"", false, 0},
        {"nan", false, 0},
        {"inf", false, 0},
        {"-inf", false, 0},
        {"1,5", false, 0},
        {"12abc", false, 0},
        {" 1", false, 0},
        {"1e999", false, 0},
        {"0x10", false, 0},
        {"+", false, 0},
        {".", false, 0},
    };
    for (const Case& c : cases) {
        const Parsed<double> p = ParseNumber(c.text);
        // Streaming the parser's own message makes an unexpected refusal show its reason in the
        // test log.
        EXPECT_EQ(p.ok(), c.ok) << c.text << ": " << p.error;
        if (c.ok) {
            EXPECT_EQ(p.value, c.value) << c.text;
        } else {
            EXPECT_FALSE(p.error.empty()) << c.text;
        }
    }
}

TEST(ParseInteger, RangeAndForm) {
    // The two numbers are the lowest and highest values the caller allows; 0 and 17 below lie one
    // step outside them.
    EXPECT_EQ(ParseInteger("8", 1, 16).value, 8);
    EXPECT_FALSE(ParseInteger("0", 1, 16).ok());
    EXPECT_FALSE(ParseInteger("17", 1, 16).ok());
    EXPECT_FALSE(ParseInteger("2.5", 1, 16).ok());
    // This does not fit even 64 bits, so it must be refused, not wrapped into some value between 1
    // and 16.
    EXPECT_FALSE(ParseInteger("99999999999999999999999", 1, 16).ok());
    // The message has to carry the caller's limits, so that a user sees which values would be
    // accepted.
    EXPECT_NE(ParseInteger("0", 1, 16).error.find("out of range (1 to 16)"), std::string::npos);
}

TEST(ParseSwitchAndChoice, NamesAndPositions) {
    EXPECT_TRUE(ParseSwitch("on").value);
    EXPECT_TRUE(ParseSwitch("1").value);
    EXPECT_FALSE(ParseSwitch("false").value);
    EXPECT_FALSE(ParseSwitch("yes").ok());
    const std::vector<std::string_view> choices = {"off", "max2x", "max4x", "unlimited"};
    // Positions count from 1, so the first name gives 1 and the last of the four gives 4.
    EXPECT_EQ(ParseChoice("off", choices).value, 1);
    EXPECT_EQ(ParseChoice("unlimited", choices).value, 4);
    // Names match by exact case: this differs from "max2x" in nothing but its capitals and is
    // still refused.
    const Parsed<int32_t> bad = ParseChoice("Max2X", choices);
    EXPECT_FALSE(bad.ok());
    // The refusal lists the names in the order they were passed, joined by a comma and a space.
    EXPECT_NE(bad.error.find("off, max2x, max4x, unlimited"), std::string::npos) << bad.error;
}

TEST(ParsePointRatioSizeRange, AcceptedAndRefusedForms) {
    EXPECT_EQ(ParsePoint("960,540").value, (PointValue{960, 540}));
    EXPECT_EQ(ParsePoint("-1.5,2e3").value, (PointValue{-1.5, 2000}));
    // Percent of the frame, both coordinates or neither.
    EXPECT_EQ(ParsePoint("50%,50%").value, (PointValue{50, 50, true}));
    EXPECT_EQ(ParsePoint("-10%,112.5%").value, (PointValue{-10, 112.5, true}));
    EXPECT_EQ(InPixels(PointValue{25, 75, true}, 1920, 1080), (PointValue{480, 810}));
    EXPECT_EQ(InPixels(PointValue{25, 75}, 1920, 1080), (PointValue{25, 75}));
    for (const char* bad : {"960", "960,", ",540", "1,2,3", "a,b", "", "50%,540", "960,50%", "%,%",
                            "50%%,50%%", "%50,%50"}) {
        EXPECT_FALSE(ParsePoint(bad).ok()) << bad;
    }
    EXPECT_NE(ParsePoint("50%,540").error.find("both in percent of the frame (50%,50%)"),
              std::string::npos);

    EXPECT_EQ(ParseRatio("10/11").value, (Ratio{10, 11}));
    EXPECT_EQ(ParseRatio("2").value, (Ratio{2, 1}));
    EXPECT_EQ(ParseRatio("1/4294967295").value, (Ratio{1, 4294967295u}));
    for (const char* bad : {"0/1", "1/0", "-1/2", "1/2/3", "1.5", "/2", "2/", "2147483648/1"}) {
        EXPECT_FALSE(ParseRatio(bad).ok()) << bad;
    }

    EXPECT_EQ(ParseSize("64x48").value, (Size{64, 48}));
    for (const char* bad : {"64", "64x", "x48", "0x48", "64x-1", "64X48", "6.4x48"}) {
        EXPECT_FALSE(ParseSize(bad).ok()) << bad;
    }

    EXPECT_EQ(ParseFrameRange("1001-1100").value, (FrameRange{1001, 1100}));
    EXPECT_EQ(ParseFrameRange("7").value, (FrameRange{7, 7}));
    EXPECT_EQ(ParseFrameRange("-5--1").value, (FrameRange{-5, -1}));
    EXPECT_EQ(ParseFrameRange("-5-3").value, (FrameRange{-5, 3}));
    for (const char* bad :
         {"", "-", "1001-", "-1001-", "1100-1001", "a-b", "1-2-3", "2147483648-2147483649"}) {
        EXPECT_FALSE(ParseFrameRange(bad).ok()) << bad;
    }
}

TEST(ParseFrameList, StepsAndListsInRisingOrder) {
    const Parsed<FrameList> stepped = ParseFrameList("1001-1100x2");
    ASSERT_TRUE(stepped.ok()) << stepped.error;
    // From 1001 to 1100 there are 49 whole steps of 2, and the first frame makes 50. The last
    // index, 49, is therefore frame 1001 + 98 = 1099.
    EXPECT_EQ(stepped.value.Count(), 50);
    EXPECT_EQ(stepped.value.At(49), 1099);
    // The span ends on the last frame reached, 1099, not on the 1100 that was written.
    EXPECT_EQ(stepped.value.Span(), (FrameRange{1001, 1099}));
    EXPECT_FALSE(stepped.value.Contiguous());

    const Parsed<FrameList> list = ParseFrameList("1,5,9-12");
    ASSERT_TRUE(list.ok()) << list.error;
    std::vector<int32_t> frames;
    for (int64_t i = 0; i < list.value.Count(); ++i) frames.push_back(list.value.At(i));
    EXPECT_EQ(frames, (std::vector<int32_t>{1, 5, 9, 10, 11, 12}));
    EXPECT_EQ(list.value.Text(), "1,5,9-12");

    // A step's last frame need not be reached, and the next item may start right after the
    // frame it does reach; frames may be negative and reach the ends of the 32-bit range.
    EXPECT_TRUE(ParseFrameList("1-4x2,4").ok());
    // The frames are -5, -3 and -1, so here the step lands exactly on the written end.
    EXPECT_EQ(ParseFrameList("-5--1x2").value.Span(), (FrameRange{-5, -1}));
    // After 2147483645 the next step would be 2147483650, beyond 32 bits, so finding the last
    // frame must not overflow.
    EXPECT_EQ(ParseFrameList("2147483640-2147483647x5").value.Span(),
              (FrameRange{2147483640, 2147483645}));
    // The full range holds 4294967296 frames, one more than an unsigned 32-bit integer can count,
    // which is why counts and indexes are 64 bits wide.
    EXPECT_EQ(ParseFrameList("-2147483648-2147483647").value.Count(), int64_t{1} << 32);
    EXPECT_TRUE(ParseFrameList("7").value.Contiguous());
    // Items must rise without repeating a frame. "1-5x2,5" is refused because 1, 3, 5 reaches 5,
    // whereas "1-4x2,4" above stops at 3 and leaves 4 free.
    for (const char* bad : {"", ",", "1,", "1-9x", "1-9x0", "1-9x-1", "x2", "5,1", "1-5,5",
                            "1-5x2,5", "1,1", "1-9y2", "1-9x2x2"}) {
        EXPECT_FALSE(ParseFrameList(bad).ok()) << bad;
    }
}

TEST(ParseFramePattern, HashesAndPrintfForms) {
    struct Case {
        const char* text;
        bool has_frame;
        // Two frames tell padding from cutting: the width is a minimum, so "##" turns 7 into 07
        // but keeps all four digits of 1001.
        const char* frame_1001;
        const char* frame_7;
    };
    const Case cases[] = {
        {"plate.####.exr", true, "plate.1001.exr", "plate.0007.exr"},
        {"plate.%04d.exr", true, "plate.1001.exr", "plate.0007.exr"},
        {"plate.%d.exr", true, "plate.1001.exr", "plate.7.exr"},
        {"p.##.tif", true, "p.1001.tif", "p.07.tif"},
        {"#.png", true, "1001.png", "7.png"},
        {"still.exr", false, "still.exr", "still.exr"},
        {"50%.png", false, "50%.png", "50%.png"},  // a '%' that starts no pattern
        {"a%0d.png", false, "a%0d.png", "a%0d.png"},
    };
    for (const Case& c : cases) {
        const Parsed<FramePattern> p = ParseFramePattern(c.text);
        // Stops the test here, because the checks below use a value that means nothing after a
        // refusal.
        ASSERT_TRUE(p.ok()) << c.text << ": " << p.error;
        EXPECT_EQ(p.value.has_frame, c.has_frame) << c.text;
        EXPECT_EQ(p.value.Format(1001), c.frame_1001) << c.text;
        EXPECT_EQ(p.value.Format(7), c.frame_7) << c.text;
    }
    // printf's %04d of a negative frame: the sign counts toward the width.
    EXPECT_EQ(ParseFramePattern("f.%04d.exr").value.Format(-5), "f.-005.exr");
    // The lowest 32-bit value has no positive counterpart of the same type, so the formatter
    // cannot simply negate it; its digits also exceed the width of 4 and must all be kept.
    EXPECT_EQ(ParseFramePattern("f.####.exr").value.Format(std::numeric_limits<int32_t>::min()),
              "f.-2147483648.exr");
    // A text may hold one frame pattern at most. The last two have widths that are too large, one
    // of them too long for any built-in integer.
    for (const char* bad : {"a.####.b.####.exr", "a.%04d.####.exr", "a.%099d.exr",
                            "a.%0999999999999999999999d.exr"}) {
        EXPECT_FALSE(ParseFramePattern(bad).ok()) << bad;
    }
}

TEST(ParseAnimated, ConstantsAndKeys) {
    const Parsed<Animated<double>> constant = ParseAnimatedNumber("30");
    ASSERT_TRUE(constant.ok());
    EXPECT_TRUE(constant.value.constant);
    ASSERT_EQ(constant.value.keys.size(), 1u);
    EXPECT_EQ(constant.value.keys[0].value, 30.0);

    // Keys are sorted by frame whatever order they come in.
    const Parsed<Animated<double>> ramp = ParseAnimatedNumber("90@1100,0@1001,45@1050");
    ASSERT_TRUE(ramp.ok()) << ramp.error;
    EXPECT_FALSE(ramp.value.constant);
    const std::vector<Key<double>> want = {{1001, 0.0}, {1050, 45.0}, {1100, 90.0}};
    EXPECT_EQ(ramp.value.keys, want);

    // A single key with a frame is animated (it holds everywhere, but it is a key).
    EXPECT_FALSE(ParseAnimatedNumber("5@3").value.constant);

    const Parsed<Animated<PointValue>> center = ParseAnimatedPoint("10,20@1,30,40@5");
    ASSERT_TRUE(center.ok()) << center.error;
    const std::vector<Key<PointValue>> want_center = {{1, {10, 20}}, {5, {30, 40}}};
    EXPECT_EQ(center.value.keys, want_center);
    EXPECT_TRUE(ParseAnimatedPoint("960,540").value.constant);
    EXPECT_TRUE(ParseAnimatedPoint("40%,50%@1,60%,50%@9").ok());
    EXPECT_FALSE(ParseAnimatedPoint("40%,50%@1,600,500@9").ok()) << "one unit for every key";

    const Parsed<Animated<bool>> flip = ParseAnimatedSwitch("off@1,on@10");
    ASSERT_TRUE(flip.ok());
    EXPECT_EQ(flip.value.keys[1].value, true);

    const Parsed<Animated<int32_t>> popup =
        ParseAnimatedChoice("vertical@1,diagonal@2", {"horizontal", "vertical", "diagonal"});
    ASSERT_TRUE(popup.ok());
    EXPECT_EQ(popup.value.keys[0].value, 2);
    EXPECT_EQ(popup.value.keys[1].value, 3);
}

TEST(ParseAnimated, RefusedTexts) {
    // A frame must be a whole 32-bit number, each frame may have one key, and a list may not mix
    // keyed and plain values, which is what refuses "1@1,2".
    const char* numbers[] = {"",      "@",     "1@",           "@5",      "1@x",
                             "1@2.5", "1@1,2", "1,2",          "1@1,2@1", "1@1,,2@2",
                             "1@1@2", "nan@1", "1@99999999999"};
    for (const char* text : numbers) {
        const Parsed<Animated<double>> p = ParseAnimatedNumber(text);
        EXPECT_FALSE(p.ok()) << text;
        EXPECT_FALSE(p.error.empty()) << text;
    }
    EXPECT_NE(ParseAnimatedNumber("1@1,2@1").error.find("two keys at frame 1"), std::string::npos);
    // Each key needs exactly two coordinates: "1@1,2@2" gives one to each key, and "1,2@1,3" ends
    // in an unfinished one.
    for (const char* text : {"1", "1,2,3", "1@1,2", "1,2@1,3", "1@1,2@2", "1,2@1,3,4"}) {
        EXPECT_FALSE(ParseAnimatedPoint(text).ok()) << text;
    }
}

// Every byte value, every short string over a small alphabet that reaches every branch: the
// parsers answer without crashing, and a refusal always carries a message.
TEST(ParseRobustness, ShortStringsOverTheParsersAlphabet) {
    // These 15 characters give 15 + 225 + 3375 + 50625 = 54240 strings of one to four characters,
    // besides the empty one.
    const std::string alphabet = "0159-+.,@x/%d#e";
    std::vector<std::string> texts = {""};
    for (int length = 1; length <= 4; ++length) {
        // Collected apart because growing texts inside the loop over it would invalidate that
        // loop's iterators.
        std::vector<std::string> longer;
        for (const std::string& t : texts) {
            // The vector keeps all shorter lengths too; extending any but the latest would add the
            // same strings again.
            if (static_cast<int>(t.size()) != length - 1) continue;
            for (char c : alphabet) longer.push_back(t + c);
        }
        texts.insert(texts.end(), longer.begin(), longer.end());
    }
    // The count-and-character constructor makes a one-character string even for byte 0, which a C
    // string would end at.
    for (int byte = 0; byte < 256; ++byte) texts.emplace_back(1, static_cast<char>(byte));
    for (const std::string& t : texts) {
        // A generic lambda, because the parsers return different instances of Parsed.
        auto check = [&](const auto& parsed) {
            EXPECT_TRUE(parsed.ok() || !parsed.error.empty()) << t;
        };
        check(ParseNumber(t));
        check(ParseRatio(t));
        check(ParseSize(t));
        check(ParseFrameRange(t));
        check(ParseFramePattern(t));
        check(ParseAnimatedNumber(t));
        check(ParseAnimatedPoint(t));
        check(ParseAnimatedSwitch(t));
    }
}

}  // namespace
}  // namespace lentora::cli
