// SPDX-License-Identifier: Apache-2.0
// Commands 13 and 14: the resize control's UI flags follow the reverse checkbox.
#include "fixture.h"
#include "host/strings.h"
#include "params/params.h"

namespace lentora::test {
namespace {

// Checks the refresh that enables or disables the resize control through a host service. Both
// commands take the same path: acquire the service, update a copy of the control's record, release
// the service. Failures leave the result at 0; a missing service shows as a message, while errors
// from the update and release calls are dropped.
constexpr const char* kSuite = ZR_PARAM_UTILS_SUITE;

class RefreshTest : public Foundation {
protected:
    void SetUp() override {
        Start();
        // Start-up has added flags of its own; clearing them lets the tests compare out_flags with
        // exact values.
        host.reply.out_flags = 0;
    }

    // The calls of one refresh in order: each failure message, 11 for acquiring and 12 for
    // releasing, is fetched before its step, so the text is at hand if the step fails.
    static std::vector<HostCall> ServiceCalls() {
        return {Call("GetTableString", {11, 0, 0}), Call("AcquireService", {3}, kSuite),
                Call("UpdateControl", {6, -1}),  // UI flags filled in by the test
                Call("GetTableString", {12, 0, 0}), Call("ReleaseService", {3}, kSuite)};
    }
};

TEST_F(RefreshTest, ResizeControlIsEnabledExactlyWhileReverseIsOn) {
    struct Case {
        int32_t reverse;
        uint32_t host_ui_flags;
        uint32_t expected;
    };
    for (const int32_t command : {ZR_CMD_UPDATE_PARAMS_UI, ZR_CMD_PARAMS_CHANGED}) {
        // Nonzero reverse gives 0 and zero gives 32, whatever the host had: 0xFFFF becomes 0 and
        // 0xFF00 becomes 32, so the flags are replaced and not merged.
        for (const Case c : {Case{1, 0, 0}, Case{1, 32, 0}, Case{5, 0xFFFF, 0}, Case{0, 0, 32},
                             Case{0, 0xFF00, 32}}) {
            SCOPED_TRACE(testing::Message() << "command " << command << " reverse " << c.reverse
                                            << " host flags " << c.host_ui_flags);
            host.ClearLog();
            host.SetReverse(c.reverse);
            host.Param(kParamResize).ui_flags = c.host_ui_flags;
            std::memset(host.Param(kParamResize).name, 'r', 8);
            // Taken after the presets and before the dispatch, to prove that the handler changes a
            // copy and not the host's record.
            const auto host_record = Bytes(host.Param(kParamResize));
            host.reply.out_flags = 0x1;

            EXPECT_EQ(host.Dispatch(FilterMain, command), 0);

            auto expected_calls = ServiceCalls();
            expected_calls[2].args[1] = c.expected;
            EXPECT_EQ(host.Calls(), expected_calls);
            const auto updates = host.Updates();
            ASSERT_FALSE(updates.empty());
            EXPECT_EQ(updates.back().first, kParamResize);
            // The copy equals the host's record in every byte but the UI flags at 4..7.
            auto copy = Bytes(updates.back().second);
            EXPECT_EQ(updates.back().second.ui_flags, c.expected);
            auto original = host_record;
            std::memset(copy.data() + 4, 0, 4);
            std::memset(original.data() + 4, 0, 4);
            EXPECT_EQ(copy, original);
            EXPECT_EQ(Bytes(host.Param(kParamResize)), host_record);
            EXPECT_EQ(host.reply.out_flags, 0x20001u);
            EXPECT_EQ(host.ReleaseCount(kSuite), host.GrantCount(kSuite));
        }
    }
}

// The message left standing is the release one, although nothing was acquired; 0x20100 is the
// refresh's 0x20000 plus the 0x100 that goes with a message.
TEST_F(RefreshTest, NoServiceTableShowsTheReleaseMessageAndSucceeds) {
    host.SetServiceTable(false);
    EXPECT_EQ(host.Dispatch(FilterMain, ZR_CMD_UPDATE_PARAMS_UI), 0);
    EXPECT_EQ(host.Count("UpdateControl"), 0);
    EXPECT_EQ(host.Count("AcquireService"), 0);
    EXPECT_EQ(host.Count("ReleaseService"), 0);
    EXPECT_STREQ(host.reply.message, "Failed to release suite.");
    EXPECT_EQ(host.reply.out_flags, 0x20100u);
}

// The acquire call reports success but leaves the pointer null, so no update is possible, yet the
// grant still has to be matched by one release.
TEST_F(RefreshTest, SlotLeftNullShowsTheAcquireMessageAndStillReleases) {
    host.SetServiceMode(kSuite, ServiceMode::kSucceedNull);
    EXPECT_EQ(host.Dispatch(FilterMain, ZR_CMD_PARAMS_CHANGED), 0);
    EXPECT_EQ(host.Count("UpdateControl"), 0);
    EXPECT_EQ(host.ReleaseCount(kSuite), 1);
    EXPECT_STREQ(host.reply.message, "Failed to acquire suite.");
    EXPECT_EQ(host.reply.out_flags, 0x20100u);
}

TEST_F(RefreshTest, HostFailuresOfUpdateAndReleaseAreIgnored) {
    host.FailCall("UpdateControl", 1, {FaultKind::kError, 7});
    host.SetReleaseServiceResult(kSuite, 8);
    EXPECT_EQ(host.Dispatch(FilterMain, ZR_CMD_UPDATE_PARAMS_UI), 0);
    EXPECT_EQ(host.ReleaseCount(kSuite), 1);
    EXPECT_EQ(host.reply.out_flags, 0x20000u);
}

// The percent signs must arrive unchanged; used as a format, the text would make %ld read an
// argument that does not exist.
TEST_F(RefreshTest, LocalizedMessagesAreShownAsTheyStand) {
    host.SetServiceTable(false);
    host.SetTableString(kStrReleaseFailed, "Échec: 100% %ld");
    EXPECT_EQ(host.Dispatch(FilterMain, ZR_CMD_UPDATE_PARAMS_UI), 0);
    EXPECT_STREQ(host.reply.message, "Échec: 100% %ld");
}

}  // namespace
}  // namespace lentora::test
