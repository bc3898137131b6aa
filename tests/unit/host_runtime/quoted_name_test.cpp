// SPDX-License-Identifier: Apache-2.0
// How the hosts quote what they show: file names in messages on one line with nothing a terminal
// acts on, words of a command line that the shell reads back unchanged, numbers that read back as
// the same double.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>

#include "lentora_host/errors.h"

namespace lentora::host {
namespace {

TEST(QuotedName, KeepsPrintableTextAndEscapesWhatATerminalWouldActOn) {
    struct Case {
        std::string name;
        std::string shown;
    };
    const Case cases[] = {
        {"plate.0001.exr", "\"plate.0001.exr\""},
        {"", "\"\""},
        {"caf\xc3\xa9/\xe5\xbd\xb1.png", "\"caf\xc3\xa9/\xe5\xbd\xb1.png\""},  // UTF-8 stays
        {"\xf0\x9f\x8e\xac.exr", "\"\xf0\x9f\x8e\xac.exr\""},                  // 4-byte form
        {"a\nb\r\tc", "\"a\\nb\\r\\tc\""},
        {"\x1b[2J\x1b]0;t\x07", "\"\\x1b[2J\\x1b]0;t\\x07\""},
        {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
        {"del\x7f", "\"del\\x7f\""},
        {"\xc2\x9b"
         "31m",
         "\"\\u009b31m\""},                             // C1 control (CSI) as UTF-8
        {"line\xe2\x80\xa8sep", "\"line\\u2028sep\""},  // line separator
        {"\x9b"
         "31m",
         "\"\\x9b31m\""},                                  // a lone continuation byte
        {"\xc0\xaf", "\"\\xc0\\xaf\""},                    // overlong '/'
        {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},           // UTF-16 surrogate
        {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},  // beyond U+10FFFF
        {"cut\xe5\xbd", "\"cut\\xe5\\xbd\""},              // sequence cut at the end
        {std::string("nul\0x", 5), "\"nul\\x00x\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QuotedName(c.name), c.shown) << c.shown;
    }
}

/// What /bin/sh makes of a quoted word: printf '%s' WORD.
std::string ThroughShell(const std::string& quoted) {
    const std::string command = "printf '%s' " + quoted;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "(popen failed)";
    std::string out;
    char buffer[256];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

/// A name the shell would split or expand is quoted, so that pasting a command runs it on that
/// file and nothing else; a plain name stays as it is.
TEST(ShellWord, TheShellReadsBackEveryWordAndPlainWordsStayBare) {
    const std::pair<std::string, std::string> words[] = {
        {"plate.####.exr", "plate.####.exr"},
        {"shots/a-1_v2.exr", "shots/a-1_v2.exr"},
        {"my plate.exr", "'my plate.exr'"},
        {"it's.exr", "'it'\\''s.exr'"},
        {"$(rm -rf ~).exr", "'$(rm -rf ~).exr'"},
        {"a;b|c&d`e`*.exr", "'a;b|c&d`e`*.exr'"},
        {"line\nbreak.exr", "'line\nbreak.exr'"},
        {"", "''"},
        {"#comment", "'#comment'"},
    };
    for (const auto& [word, quoted] : words) EXPECT_EQ(ShellWord(word), quoted) << word;
    for (const std::string& word :
         {std::string("plain"), std::string(""), std::string("it's"), std::string("a b\tc"),
          std::string("$(touch /tmp/never) `id` $HOME"), std::string("\"; rm -rf x; \""),
          std::string("line\nbreak"), std::string("back\\slash"), std::string("*?[a]~#!"),
          std::string("'''"), std::string("\xff\x01")}) {
        EXPECT_EQ(ThroughShell(ShellWord(word)), word) << ShellWord(word);
    }
}

TEST(ShortestNumber, ReadsBackAsTheSameDouble) {
    for (const double value : {0.0, -0.0, 72.5, 0.1, 179.99998474121094, 179.99998, 1e-7, 521.1}) {
        EXPECT_EQ(std::stod(ShortestNumber(value)), value) << ShortestNumber(value);
    }
    EXPECT_EQ(ShortestNumber(72.5), "72.5");
    EXPECT_EQ(ShortestNumber(-0.0), "0");
}

}  // namespace
}  // namespace lentora::host
