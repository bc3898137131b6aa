// SPDX-License-Identifier: Apache-2.0
// Command 4: the six declarations, byte by byte, and the stop at the first failure.
#include "fixture.h"
#include "host/strings.h"
#include "params/params.h"

namespace lentora::test {
namespace {

/// The default text of a string table entry, where the host's GetTableString points.
const char* DefaultText(int32_t index) {
    // The entry must contain '='; the result points into the descriptor's own text just past it,
    // so its address can be compared too.
    return std::strchr(StringTableDescriptor()->entries[index].text, '=') + 1;
}

/// A 176-byte record image written by offsets, independent of the record's declaration.
struct Image {
    uint8_t bytes[176] = {};

    void I32(size_t offset, int32_t v) { std::memcpy(bytes + offset, &v, 4); }
    void I16(size_t offset, int16_t v) { std::memcpy(bytes + offset, &v, 2); }
    void U8(size_t offset, uint8_t v) { bytes[offset] = v; }
    // Stores the address, not the text, so an equal string elsewhere in memory counts as a
    // difference. Copying 8 bytes assumes 64-bit pointers.
    void Pointer(size_t offset, const void* p) { std::memcpy(bytes + offset, &p, 8); }
    /// The name as CopyText writes it: the text and its NUL, later bytes kept.
    void Name(const char* text) { std::memcpy(bytes + 16, text, std::strlen(text) + 1); }

    std::vector<uint8_t> Vector() const { return {std::begin(bytes), std::end(bytes)}; }
};

/// The records the host must see, built from the declaration's tables: one record, cleared once,
/// each declaration writing only its own fields.
std::vector<std::vector<uint8_t>> ExpectedRecords() {
    std::vector<std::vector<uint8_t>> records;
    Image r;
    r.I32(0, 1);
    r.I32(12, 2);
    r.Name("Field Of View (FOV)");
    r.I32(56, 0);
    r.U8(60, 0);
    r.U8(92, 0);
    r.I32(124, 0);
    // Read as 16.16 fixed point, 0xB3FFFF is just below 180 and 0x5A0000 is 90.
    r.I32(128, 0xB3FFFF);
    r.I32(132, 0);
    r.I32(136, 0x5A0000);
    r.I32(140, 0);
    r.I16(144, 1);
    r.I16(146, 0);
    records.push_back(r.Vector());

    // Nothing below writes offset 48 again, so records 2 to 6 all carry 64.
    r.I32(48, 64);
    r.I32(0, 2);
    r.I32(12, 4);
    // An empty name writes only the NUL at offset 16; the rest of the first name stays behind it.
    // The 16 bytes of "FOV Orientation" then leave "OV)" at offsets 32 to 34.
    r.Name("");
    r.I32(56, 0);
    r.U8(60, 0);
    r.Pointer(64, DefaultText(1));
    records.push_back(r.Vector());

    r.I32(0, 3);
    r.I32(12, 7);
    r.Name("FOV Orientation");
    r.I32(56, 1);
    r.I16(60, 3);
    r.I16(62, 1);
    r.Pointer(64, DefaultText(3));
    records.push_back(r.Vector());

    r.I32(0, 4);
    r.I32(12, 6);
    r.Name("View Center");
    r.I32(56, 0x320000);
    r.I32(60, 0x320000);
    // Record 3's text address still fills bytes 64 to 71. This clears byte 67 and the next two
    // writes cover 68 to 75, so bytes 64 to 66 keep part of that address.
    r.U8(67, 0);
    r.I32(68, 0x320000);
    r.I32(72, 0x320000);
    records.push_back(r.Vector());

    r.I32(0, 5);
    r.I32(12, 4);
    r.Name("");
    r.I32(56, 0);
    // Clears one byte only; bytes 61 to 63 keep what the 0x320000 at offset 60 left there.
    r.U8(60, 0);
    r.Pointer(64, DefaultText(2));
    records.push_back(r.Vector());

    r.I32(0, 6);
    r.I32(12, 7);
    r.Name("Resize");
    r.I32(56, 1);
    r.I16(60, 4);
    r.I16(62, 1);
    r.Pointer(64, DefaultText(4));
    records.push_back(r.Vector());
    return records;
}

/// Offsets at which two records differ, for readable failures.
std::vector<size_t> Differences(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    std::vector<size_t> offsets;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (a[i] != b[i]) offsets.push_back(i);
    }
    return offsets;
}

std::vector<int64_t> FetchedEntries(const TestHost& host) {
    std::vector<int64_t> entries;
    for (const HostCall& call : host.CallsNamed("GetTableString")) entries.push_back(call.args[0]);
    return entries;
}

using DeclareTest = Foundation;

TEST_F(DeclareTest, SixDeclarationsWithTheRecordBytesAndTheCountSeven) {
    Start();
    host.reply.param_count = 99;

    EXPECT_EQ(host.Dispatch(FilterMain, ZR_CMD_DECLARE_PARAMS), 0);

    // The six declared parameters plus the input layer at index 0.
    EXPECT_EQ(host.reply.param_count, 7);
    const auto declares = host.CallsNamed("DeclareParam");
    // Stops the test here on a mismatch, since the loop below indexes six elements.
    ASSERT_EQ(declares.size(), 6u);
    for (int64_t i = 0; i < 6; ++i) EXPECT_EQ(declares[i], Call("DeclareParam", {-1, i + 1}));
    EXPECT_EQ(host.BadEffectRefs(), 0);

    const auto expected = ExpectedRecords();
    const auto declared = host.Declared();
    ASSERT_EQ(declared.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(Differences(Bytes(declared[i]), expected[i]), std::vector<size_t>{})
            << "parameter " << i + 1;
    }
    // Each declaration fetches its name first, then its other text if it has one: 5; 6, 1; 7, 3;
    // 8; 9, 2; 10, 4.
    EXPECT_EQ(FetchedEntries(host), (std::vector<int64_t>{5, 6, 1, 7, 3, 8, 9, 2, 10, 4}));
    for (const HostCall& call : host.CallsNamed("CopyText")) {
        EXPECT_EQ(call.args, std::vector<int64_t>{ZR_PARAM_NAME_CAPACITY});
    }
    EXPECT_EQ(host.BadStringCalls(), 0);
}

TEST_F(DeclareTest, FailingThirdDeclarationStopsAndLeavesTheCount) {
    Start();
    host.reply.param_count = 99;
    host.FailCall("DeclareParam", 3, {FaultKind::kError, 9});

    EXPECT_EQ(host.Dispatch(FilterMain, ZR_CMD_DECLARE_PARAMS), 9);

    EXPECT_EQ(host.Count("DeclareParam"), 3);
    // The count is written only once every declaration has succeeded, so the marker 99 survives.
    EXPECT_EQ(host.reply.param_count, 99);
    // The third record's texts (7, 3) are fetched before its DeclareParam call fails; entry 8 of
    // the fourth is never reached.
    EXPECT_EQ(FetchedEntries(host), (std::vector<int64_t>{5, 6, 1, 7, 3}));
}

TEST_F(DeclareTest, LongLocalizedNameIsCutToTheNameField) {
    Start();
    const std::string long_name(40, 'N');
    host.SetTableString(kStrFovName, long_name);

    EXPECT_EQ(host.Dispatch(FilterMain, ZR_CMD_DECLARE_PARAMS), 0);

    const ParamRecord first = host.Declared().at(0);
    // One byte of the capacity goes to the NUL, so at most capacity - 1 characters remain.
    EXPECT_EQ(std::string(first.name), long_name.substr(0, ZR_PARAM_NAME_CAPACITY - 1));
    EXPECT_EQ(first.flags, 0u);
    EXPECT_EQ(first.reserved1, 0u);
}

}  // namespace
}  // namespace lentora::test
