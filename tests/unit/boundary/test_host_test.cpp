// SPDX-License-Identifier: Apache-2.0
// The test host itself: text formatting, fault injection, layers, iteration and services, which
// the effect's tests and the fault sweep rely on.
#include "tests/support/test_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

namespace lentora::test {
namespace {

// With no arguments the format is copied as it stands, "%%" included. With at least one, "%%"
// becomes "%" and %ld takes the next argument.
TEST(TestHostText, FormatTextConvertsOnlyWithArguments) {
    TestHost host;
    struct Case {
        const char* format;
        std::vector<int64_t> args;
        const char* expected;
    };
    // A %ld with no argument left stays in the text, so "%ld %ld" with {-5} gives "-5 %ld".
    // Unsupported conversions stay too and use up no argument: in "%d %s %ld" the 7 goes to %ld. A
    // lone "%" at the end is kept.
    const Case cases[] = {
        {"v%ld.%ld", {1, 1}, "v1.1"},
        {"100% %ld %%", {}, "100% %ld %%"},
        {"%%", {4}, "%"},
        {"%ld %ld", {-5}, "-5 %ld"},
        {"%d %s %ld", {7}, "%d %s 7"},
        {"trailing %", {1}, "trailing %"},
    };
    for (const Case& c : cases) {
        char out[64];
        EXPECT_EQ(host.utils.FormatText(out, sizeof out, c.format,
                                        static_cast<uint32_t>(c.args.size()), c.args.data()),
                  0);
        EXPECT_STREQ(out, c.expected) << c.format;
    }
    // The array is one byte longer than the size passed, and its last byte is a guard. Size 4
    // leaves room for "abc" and the terminator, so the guard must still read 'x'.
    char small[5] = {'x', 'x', 'x', 'x', 'x'};
    host.utils.FormatText(small, 4, "abcdef", 0, nullptr);
    EXPECT_STREQ(small, "abc");
    EXPECT_EQ(small[4], 'x');
    // CopyText counts the terminator in its size as well: size 3 gives two characters.
    host.utils.CopyText(small, 3, "long text");
    EXPECT_STREQ(small, "lo");
}

// Faults are chosen here by function name, with occurrences counted from 1 for that name alone.
TEST(TestHostFaults, ByNameAndOccurrenceInEachAllowedWay) {
    TestHost host;
    // Only the second call is hit. The first and third succeed, so a fault set by occurrence fires
    // once and does not stick.
    host.FailCall("CopyText", 2, {FaultKind::kError, 9});
    char out[8];
    EXPECT_EQ(host.utils.CopyText(out, 8, "a"), 0);
    EXPECT_EQ(host.utils.CopyText(out, 8, "b"), 9);
    EXPECT_EQ(host.utils.CopyText(out, 8, "c"), 0);

    // Unlike FailCall, this stays in force for repeated calls. For AllocHandle the natural failure
    // is a null handle.
    host.FailEvery("AllocHandle", {FaultKind::kNatural});
    EXPECT_EQ(host.utils.AllocHandle(8), nullptr);
    EXPECT_EQ(host.utils.AllocHandle(8), nullptr);

    ParamRecord record{};
    // Faults for different occurrences of one function can be set up together. ReadParam is
    // allowed to throw, so the three kinds arrive as an int, a runtime_error and a bad_alloc in
    // call order.
    host.FailCall("ReadParam", 1, {FaultKind::kThrowInt, 21});
    host.FailCall("ReadParam", 2, {FaultKind::kThrowRuntime});
    host.FailCall("ReadParam", 3, {FaultKind::kThrowBadAlloc});
    EXPECT_THROW(host.param_ops.ReadParam(host.EffectRef(), 1, 0, 1, 24, &record), int);
    EXPECT_THROW(host.param_ops.ReadParam(host.EffectRef(), 1, 0, 1, 24, &record),
                 std::runtime_error);
    EXPECT_THROW(host.param_ops.ReadParam(host.EffectRef(), 1, 0, 1, 24, &record), std::bad_alloc);
    // A read that threw must not count as an open parameter, or a leak check after an injected
    // fault would blame the caller.
    EXPECT_EQ(host.OutstandingParams(), 0);

    // A kind the named function cannot produce is refused when the fault is set, not when the call
    // happens: an error from FreeHandle, an exception from ReleaseService, a null from
    // GetTableString.
    EXPECT_THROW(host.FailCall("FreeHandle", 1, {FaultKind::kError}), std::invalid_argument);
    EXPECT_THROW(host.FailCall("ReleaseService", 1, {FaultKind::kThrowInt}), std::invalid_argument);
    EXPECT_THROW(host.FailCall("GetTableString", 1, {FaultKind::kNull}), std::invalid_argument);
}

// Positions count calls of every function together, starting at 1. A sweep by position cannot know
// which function it will hit, so an unsuitable kind is turned into one that function can produce,
// where FailCall would refuse it.
TEST(TestHostFaults, ByPositionFallsBackToTheNaturalFailure) {
    TestHost host;
    host.FailAt(1, {FaultKind::kThrowInt, 5});    // CopyText may not raise: returns 5
    host.FailAt(2, {FaultKind::kThrowBadAlloc});  // AllocHandle may not raise: returns null
    host.FailAt(3, {FaultKind::kError});          // FreeHandle cannot fail: passed over
    char out[8];
    EXPECT_EQ(host.utils.CopyText(out, 8, "a"), 5);
    EXPECT_EQ(host.utils.AllocHandle(8), nullptr);
    host.utils.FreeHandle(nullptr);
    const auto applied = host.AppliedFaults();
    // Two entries for three faults: the one on FreeHandle was passed over and is not listed. This
    // is an ASSERT because the lines below index the list.
    ASSERT_EQ(applied.size(), 2u);
    EXPECT_EQ(applied[0].name, "CopyText");
    // The log holds the kind that took effect, not the one requested: kThrowInt became kError
    // here, and kThrowBadAlloc became kNull below.
    EXPECT_EQ(applied[0].kind, FaultKind::kError);
    EXPECT_EQ(applied[1].position, 2);
    EXPECT_EQ(applied[1].kind, FaultKind::kNull);
    // FreeHandle still took up position 3 although it could not fail, so later positions do not
    // shift.
    EXPECT_EQ(host.Position(), 3);
}

TEST(TestHostLayers, CopyAndClearWorkByLayerCoordinates) {
    TestHost host;
    // The last two arguments are the coordinate of the layer's top left pixel. The source covers 0
    // to 1 on both axes and the output -1 to 1, while At() counts columns and rows from the
    // layer's own corner.
    TestLayer source(ZR_DEPTH_8, 2, 2, 0, 0);
    TestLayer output(ZR_DEPTH_8, 3, 3, -1, -1);
    // A non-zero fill, so that pixels outside the source pass only if the copy really cleared
    // them.
    output.Fill(0x77);
    source.At<ZR_Pixel8>(0, 0) = {255, 1, 2, 3};
    source.At<ZR_Pixel8>(1, 1) = {255, 4, 5, 6};

    EXPECT_EQ(host.utils.CopyLayer(host.EffectRef(), source.def(), output.def(), nullptr, nullptr),
              0);
    // Output column 1, row 1 is coordinate (0, 0); uncovered pixels become transparent black.
    EXPECT_EQ(output.At<ZR_Pixel8>(1, 1).red, 1);
    EXPECT_EQ(output.At<ZR_Pixel8>(2, 2).red, 4);
    EXPECT_EQ(output.At<ZR_Pixel8>(0, 0).alpha, 0);
    EXPECT_EQ(output.At<ZR_Pixel8>(0, 0).red, 0);

    // Copying does not convert between depths; a mismatch is an error.
    TestLayer wrong(ZR_DEPTH_16, 3, 3);
    EXPECT_EQ(host.utils.CopyLayer(host.EffectRef(), source.def(), wrong.def(), nullptr, nullptr),
              TestHost::kHostError);

    const ZR_PixelFloat white{1, 1, 1, 1};
    // The rectangle is in layer coordinates: with the output's origin at -1, coordinate (1, 1) is
    // column 2, row 2. That pixel held blue 6 from the copy, and float white 1.0 reaches an 8-bit
    // layer as 255.
    const ZR_Rect corner{1, 1, 2, 2};
    EXPECT_EQ(host.utils.ClearLayer(host.EffectRef(), &white, &corner, output.def()), 0);
    EXPECT_EQ(output.At<ZR_Pixel8>(2, 2).blue, 255);
    // A null colour means transparent black. The null rectangle still reaches the corner pixel
    // that was just made white.
    EXPECT_EQ(host.utils.ClearLayer(host.EffectRef(), nullptr, nullptr, output.def()), 0);
    EXPECT_EQ(output.At<ZR_Pixel8>(2, 2).alpha, 0);
}

// State handed to RecordPosition through the untyped refcon pointer. It must outlive the Iterate16
// call, and `positions` keeps the order of the calls.
struct Seen {
    std::vector<std::pair<int32_t, int32_t>> positions;
    // The default of -1 matches no count, since at least one position is stored before the
    // comparison.
    int stop_after = -1;
};

// Stores the position and writes the pixel before it decides whether to stop, so the failing call
// is counted too: with stop_after = 2 two positions remain. The input pixel is unused, as the
// tests iterate without an input layer.
ZR_Err RecordPosition(void* refcon, int32_t x, int32_t y, const ZR_Pixel16*, ZR_Pixel16* out) {
    auto* seen = static_cast<Seen*>(refcon);
    seen->positions.emplace_back(x, y);
    // The running call number goes into the pixel, which lets the test see which call wrote it.
    out->red = static_cast<uint16_t>(seen->positions.size());
    if (static_cast<int>(seen->positions.size()) == seen->stop_after) return 6;
    return 0;
}

TEST(TestHostIteration, KernelSeesLayerPositionsRowByRowAndStopsAtTheFirstError) {
    TestHost host;
    // An origin away from zero tells layer positions apart from plain column and row numbers:
    // column 1, row 1 must be reported as (11, 21).
    TestLayer output(ZR_DEPTH_16, 2, 2, 10, 20);
    Seen seen;
    EXPECT_EQ(host.utils.Iterate16(&host.request, 0, 2, nullptr, nullptr, &seen, RecordPosition,
                                   output.def()),
              0);
    EXPECT_EQ(seen.positions,
              (std::vector<std::pair<int32_t, int32_t>>{{10, 20}, {11, 20}, {10, 21}, {11, 21}}));
    // The last of the 2 x 2 pixels is written by the fourth call.
    EXPECT_EQ(output.At<ZR_Pixel16>(1, 1).red, 4);

    Seen stopping;
    stopping.stop_after = 2;
    EXPECT_EQ(host.utils.Iterate16(&host.request, 0, 2, nullptr, nullptr, &stopping, RecordPosition,
                                   output.def()),
              6);
    // The kernel's own error 6 comes back as the result and the remaining two pixels are not
    // visited.
    EXPECT_EQ(stopping.positions.size(), 2u);
    // The count adds up over both runs: 4 calls and then 2.
    EXPECT_EQ(host.KernelCalls(), 6);

    // The 16-bit iteration refuses an 8-bit output instead of handing the kernel pixels of the
    // wrong size.
    TestLayer eight(ZR_DEPTH_8, 2, 2);
    EXPECT_EQ(host.utils.Iterate16(&host.request, 0, 2, nullptr, nullptr, &seen, RecordPosition,
                                   eight.def()),
              TestHost::kHostError);
}

TEST(TestHostSampling, WritesThePatternOfTheOperationAndRecordsTheFootprint) {
    TestHost host;
    SampleRequest request{};
    request.x_radius = 3;
    request.y_radius = 4;
    request.area = 5;
    ZR_Pixel8 pixel{};
    // Positions are passed in units of 1/65536 pixel. The pattern puts the whole pixels in red (7
    // << 16 comes back as 7) and green, and the operation's number in blue, so a result shows
    // where and how it was sampled.
    EXPECT_EQ(host.utils.AreaSample8(host.EffectRef(), 7 << 16, 9 << 16, &request, &pixel), 0);
    EXPECT_EQ(pixel.red, 7);
    EXPECT_EQ(pixel.green, 9);
    EXPECT_EQ(pixel.blue, static_cast<uint8_t>(SampleOp::kArea8));
    // The record holds position, radii and area in that order.
    EXPECT_EQ(host.Calls().at(0), (HostCall{"AreaSample8", {7 << 16, 9 << 16, 3, 4, 5}, ""}));

    // Switching off the record keeps the call list at one entry, but the operation's own count and
    // the overall position still advance. Faults set by position therefore hit the same call with
    // recording on or off.
    host.SetRecordSampling(false);
    EXPECT_EQ(host.utils.PointSample8(host.EffectRef(), 0, 0, &request, &pixel), 0);
    EXPECT_EQ(host.Calls().size(), 1u);
    EXPECT_EQ(host.SampleCalls(SampleOp::kPoint8), 1);
    EXPECT_EQ(host.Position(), 2);
}

// Name and version must both match: version 2 of a suite held at version 1 is refused and the slot
// stays null.
TEST(TestHostServices, ModesCountsAndExactNameAndVersion) {
    TestHost host;
    const void* slot = nullptr;
    EXPECT_EQ(host.services.AcquireService(ZR_ITERATE_FLOAT_SUITE, 1, &slot), 0);
    EXPECT_EQ(slot, &host.iterate_float);
    slot = nullptr;
    EXPECT_EQ(host.services.AcquireService(ZR_ITERATE_FLOAT_SUITE, 2, &slot), TestHost::kHostError);
    EXPECT_EQ(slot, nullptr);

    host.SetServiceMode(ZR_SAMPLING_FLOAT_SUITE, ServiceMode::kRefuse, 33);
    EXPECT_EQ(host.services.AcquireService(ZR_SAMPLING_FLOAT_SUITE, 1, &slot), 33);
    EXPECT_EQ(slot, nullptr);
    // The awkward host: it returns an error and still hands over a usable table, so code and slot
    // have to be checked separately.
    host.SetServiceMode(ZR_SAMPLING_FLOAT_SUITE, ServiceMode::kErrorButFill, 34);
    EXPECT_EQ(host.services.AcquireService(ZR_SAMPLING_FLOAT_SUITE, 1, &slot), 34);
    EXPECT_EQ(slot, &host.sampling_float);
    // The release result is set per service and is returned as it is.
    host.SetReleaseServiceResult(ZR_SAMPLING_FLOAT_SUITE, 35);
    EXPECT_EQ(host.services.ReleaseService(ZR_SAMPLING_FLOAT_SUITE, 1), 35);

    // Both attempts count as acquisitions, but only the one that filled the slot counts as a
    // grant, even though it returned error 34. The release counts although it returned 35, which
    // brings the services held from two down to one.
    EXPECT_EQ(host.AcquireCount(ZR_SAMPLING_FLOAT_SUITE), 2);
    EXPECT_EQ(host.GrantCount(ZR_SAMPLING_FLOAT_SUITE), 1);
    EXPECT_EQ(host.ReleaseCount(ZR_SAMPLING_FLOAT_SUITE), 1);
    EXPECT_EQ(host.AcquireCount(ZR_ITERATE_FLOAT_SUITE), 2);
    EXPECT_EQ(host.HeldServices(), 1);  // the iteration service granted first
}

TEST(TestHostHandles, CountsOutstandingAndRejectsForeignFrees) {
    TestHost host;
    ZR_Handle a = host.utils.AllocHandle(8);
    ZR_Handle b = host.utils.AllocHandle(16);
    ASSERT_NE(a, nullptr);
    // A handle is a pointer to the block's pointer, so both levels are checked before the block is
    // used.
    ASSERT_NE(*a, nullptr);
    // The last of the 16 bytes reads zero, so the block was cleared up to its end.
    EXPECT_EQ(static_cast<uint8_t*>(*b)[15], 0);
    EXPECT_EQ(host.OutstandingHandles(), 2);
    host.utils.FreeHandle(a);
    // Freeing the same handle again is noted as a bad free and does not lower the count a second
    // time: 2 becomes 1, not 0.
    host.utils.FreeHandle(a);
    EXPECT_EQ(host.OutstandingHandles(), 1);
    EXPECT_EQ(host.BadFrees(), 1);
    // GlobalStringTable() finds the reference at the start of the block that the request's global
    // handle points to, so the handle is set and the reference copied in before it is read back.
    host.request.global_handle = b;
    ZR_StringTableRef ref = host.HostStringTableRef();
    std::memcpy(*b, &ref, sizeof ref);
    EXPECT_EQ(host.GlobalStringTable(), ref);
}

}  // namespace
}  // namespace lentora::test
