// SPDX-License-Identifier: Apache-2.0
// The static string table: descriptor, entries and the texts as stored.
#include "host/strings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace lentora {
namespace {

// Checks the string table as it is stored, without a host: a descriptor with a name and a count,
// then entries whose text is a key followed by the default text. Key() rebuilds the key for an
// index, so Key(3) is "$$$/VX/Lentora/LStr/0003=", 25 characters that fit its buffer of 32. The
// tests use it both to check the prefix and to cut it off.
std::string Key(int index) {
    char key[32];
    std::snprintf(key, sizeof key, "$$$/VX/Lentora/LStr/%04d=", index);
    return key;
}

// The count of 14 covers the 13 texts and the closing entry at index 13, which is marked by a null
// text.
TEST(StringTable, DescriptorNamesTheTableAndCountsTheClosingEntry) {
    const ZR_StringTable* table = StringTableDescriptor();
    ASSERT_NE(table, nullptr);
    EXPECT_STREQ(table->name, "VELK_Lentora");
    EXPECT_EQ(table->count, 14u);
    ASSERT_NE(table->entries, nullptr);
    const ZR_StringEntry& closing = table->entries[13];
    EXPECT_EQ(closing.text, nullptr);
    EXPECT_EQ(closing.reserved[0], -1);
    EXPECT_EQ(closing.reserved[1], -1);
    EXPECT_EQ(closing.reserved[2], 0);
}

TEST(StringTable, EntriesCarryFourDigitKeysAndTheirDefaultTexts) {
    const char* const defaults[] = {
        nullptr,  // the about text, checked on its own
        "Reverse Lens Distortion",
        "Optimal Pixels (Invalidates Reversal)",
        "Horizontal|Vertical|Diagonal",
        "Off|Max 2X|Max 4X|Unlimited",
        "Field Of View (FOV)",
        "",
        "FOV Orientation",
        "View Center",
        "",
        "Resize",
        "Failed to acquire suite.",
        "Failed to release suite.",
    };
    const ZR_StringEntry* entries = StringTableDescriptor()->entries;
    // The defaults array needs a row for each index below kStrCount, or the loop reads past its
    // end.
    for (int i = 0; i < kStrCount; ++i) {
        ASSERT_NE(entries[i].text, nullptr) << i;
        const std::string text = entries[i].text;
        // Searching backwards from position 0 can match at the front only, which makes this a
        // prefix test.
        EXPECT_EQ(text.rfind(Key(i), 0), 0u) << text;
        if (defaults[i] != nullptr) {
            EXPECT_EQ(text.substr(Key(i).size()), defaults[i]) << i;
        }
        for (const int64_t reserved : entries[i].reserved) EXPECT_EQ(reserved, 0) << i;
    }
}

TEST(StringTable, AboutTextHasNameVersionLineBreaksDescriptionAndCopyright) {
    const std::string text = StringTableDescriptor()->entries[kStrAbout].text;
    const std::string about = text.substr(Key(0).size());
    EXPECT_NE(about.find("Lentora"), std::string::npos);
    EXPECT_NE(about.find("%ld.%ld"), std::string::npos);
    EXPECT_NE(about.find("#{cr}"), std::string::npos);
    EXPECT_NE(about.find("Introduce or remove lens distortion."), std::string::npos);
    EXPECT_NE(about.find("Copyright"), std::string::npos);
    // Exactly two conversions and no other "%": the host formats this text with two integers.
    size_t percents = 0;
    // The comparison adds 1 for each percent sign; a third one could make the formatter look for a
    // value it was not given.
    for (const char c : about) percents += c == '%';
    EXPECT_EQ(percents, 2u);
}

}  // namespace
}  // namespace lentora
