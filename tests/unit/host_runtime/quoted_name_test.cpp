// How messages show file names: one line, nothing a terminal acts on, printable text kept.
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace lentora::host
