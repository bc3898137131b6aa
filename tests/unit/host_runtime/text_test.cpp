// SPDX-License-Identifier: Apache-2.0
// FormatText and CopyText: only the conversions that have arguments, never past the buffer,
// always terminated, never a split UTF-8 character.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lentora_host/host_tables.h"

namespace lentora::host {
namespace {

/// A destination of capacity bytes with guard bytes behind it that must stay untouched.
struct GuardedBuffer {
    explicit GuardedBuffer(uint32_t size) : capacity(size), bytes(size + 8, '#') {}
    char* data() { return bytes.data(); }
    std::string Text() const { return std::string(bytes.data()); }
    bool GuardIntact() const {
        for (size_t i = capacity; i < bytes.size(); ++i) {
            if (bytes[i] != '#') return false;
        }
        return true;
    }
    uint32_t capacity;
    std::vector<char> bytes;
};

const ZR_UtilityTable& Utils() {
    static const HostTables tables = StandardHostTables();
    return tables.utils;
}

struct FormatCase {
    const char* format;
    std::vector<int64_t> args;
    const char* expected;
};

TEST(FormatTextTest, TakesOnlyConversionsItHasArgumentsFor) {
    const FormatCase cases[] = {
        {"Lentora v%ld.%ld", {1, 1}, "Lentora v1.1"},
        {"%ld%%", {50}, "50%"},
        {"100%% sure", {7}, "100% sure"},
        {"%ld %ld %ld", {1, 2}, "1 2 %ld"},         // a third conversion without an argument
        {"%s %d %x %n %ld", {9}, "%s %d %x %n 9"},  // other conversions print as they stand
        {"trailing %", {1}, "trailing %"},
        {"%l", {1}, "%l"},
        {"%ld", {-9223372036854775807 - 1}, "-9223372036854775808"},
        {"no conversion", {3}, "no conversion"},
        // Without arguments the format is the text: a message with "%" prints as it is.
        {"100%% %ld %s", {}, "100%% %ld %s"},
    };
    for (const FormatCase& c : cases) {
        GuardedBuffer out(64);
        const ZR_Err err = Utils().FormatText(out.data(), out.capacity, c.format,
                                              static_cast<uint32_t>(c.args.size()),
                                              c.args.empty() ? nullptr : c.args.data());
        EXPECT_EQ(err, 0) << c.format;
        EXPECT_EQ(out.Text(), c.expected) << c.format;
        EXPECT_TRUE(out.GuardIntact());
    }
}

TEST(FormatTextTest, CutsToTheCapacityWithoutSplittingCharacters) {
    const int64_t args[] = {123456789, 42};
    for (uint32_t capacity = 1; capacity <= 24; ++capacity) {
        GuardedBuffer out(capacity);
        ASSERT_EQ(Utils().FormatText(out.data(), capacity, "v%ld and %ld more text", 2, args), 0);
        const std::string full = "v123456789 and 42 more text";
        EXPECT_EQ(out.Text(), full.substr(0, capacity - 1)) << capacity;
        EXPECT_TRUE(out.GuardIntact()) << capacity;
    }
    // "é" is two bytes: a cut that would split it drops it whole.
    GuardedBuffer out(5);
    Utils().FormatText(out.data(), 5, "ab\xC3\xA9z", 0, nullptr);
    EXPECT_EQ(out.Text(), "ab\xC3\xA9");
    GuardedBuffer cut(4);
    Utils().FormatText(cut.data(), 4, "ab\xC3\xA9z", 0, nullptr);
    EXPECT_EQ(cut.Text(), "ab");
    GuardedBuffer three(4);
    Utils().FormatText(three.data(), 4, "%ld\xE2\x82\xAC", 1, args);  // digits fill it
    EXPECT_EQ(three.Text(), "123");
}

TEST(FormatTextTest, RefusesBuffersItCannotTerminate) {
    char one[1] = {'x'};
    EXPECT_NE(Utils().FormatText(nullptr, 8, "a", 0, nullptr), 0);
    EXPECT_NE(Utils().FormatText(one, 0, "a", 0, nullptr), 0);
    EXPECT_EQ(one[0], 'x');
    EXPECT_NE(Utils().FormatText(one, 1, nullptr, 0, nullptr), 0);
    EXPECT_EQ(one[0], '\0');
}

TEST(CopyTextTest, CopiesCutsAndTerminates) {
    GuardedBuffer out(8);
    EXPECT_EQ(Utils().CopyText(out.data(), 8, "View Center"), 0);
    EXPECT_EQ(out.Text(), "View Ce");
    EXPECT_TRUE(out.GuardIntact());
    GuardedBuffer exact(12);
    Utils().CopyText(exact.data(), 12, "View Center");
    EXPECT_EQ(exact.Text(), "View Center");
    GuardedBuffer utf(4);
    Utils().CopyText(utf.data(), 4, "a\xE2\x82\xAC");  // "a€": the euro sign needs 3 bytes
    EXPECT_EQ(utf.Text(), "a");
    EXPECT_NE(Utils().CopyText(nullptr, 4, "a"), 0);
}

}  // namespace
}  // namespace lentora::host
