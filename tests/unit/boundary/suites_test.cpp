// SPDX-License-Identifier: Apache-2.0
// AcquireSuite and ReleaseSuite: the outcomes of a service acquisition and the messages they leave.
#include "host/suites.h"

#include "fixture.h"

namespace lentora::test {
namespace {

constexpr const char* kSuite = ZR_SAMPLING_FLOAT_SUITE;
constexpr int32_t kVersion = ZR_SAMPLING_FLOAT_SUITE_VERSION;

// The fixture's `host` comes from Foundation. Tests start from a reply filled with known bytes, so
// a stray write to a field other than the flag and the message shows up when OtherFields() is
// compared with `other_before`.
class SuitesTest : public Foundation {
protected:
    /// The reply with out-flags bit 0x100 and the message masked, to show nothing else changed.
    std::vector<uint8_t> OtherFields() const {
        // Masking is done on a copy, so the real reply keeps its flag and message for the
        // assertions that follow.
        HostReply copy = host.reply;
        copy.out_flags &= ~static_cast<uint32_t>(ZR_OUT_FLAG_DISPLAY_ERROR);
        // The whole buffer is zeroed, not just the text, because bytes behind the terminator may
        // also change when a message is written.
        std::memset(copy.message, 0, sizeof copy.message);
        return Bytes(copy);
    }

    void SetUp() override { Prepare(); }

    /// A fresh host and a reply with recognisable contents.
    void Prepare() {
        host.Reset();
        std::memset(&host.reply, 0x11, sizeof host.reply);
        // The 0x11 fill leaves bit 0x100 set in the flags (0x11111111 & 0x100), so they are
        // replaced with a value where it is clear. Bit 0x2 stands for a flag that was there before
        // and has to survive.
        host.reply.out_flags = 0x2;
        std::strcpy(host.reply.message, "before");
        // Taken last, because bit 0x2 is not masked out and so belongs to the snapshot.
        other_before = OtherFields();
    }

    // Snapshot from the latest Prepare(). It has to be retaken whenever the reply is refilled.
    std::vector<uint8_t> other_before;
};

TEST_F(SuitesTest, AcquisitionOutcomes) {
    // `mode` has an effect only while `table` is true; without a table the service is not reached.
    // A null `message` asks for the default text.
    struct Case {
        const char* what;
        bool table;
        ServiceMode mode;
        const char* message;
        ZR_Err result;
        bool filled;
        const char* shown;  ///< null: no message, flag clear
    };
    // The pointer decides the outcome, not the host's code: an error with a filled slot expects 0,
    // while success with a null slot expects kErrSuite.
    const Case cases[] = {
        {"granted", true, ServiceMode::kGrant, "msg", 0, true, nullptr},
        {"error but filled", true, ServiceMode::kErrorButFill, "msg", 0, true, nullptr},
        {"refused", true, ServiceMode::kRefuse, "msg", kErrSuite, false, "msg"},
        {"success but null", true, ServiceMode::kSucceedNull, nullptr, kErrSuite, false,
         "Not able to acquire VUDE Suite."},
        {"no table, message", false, ServiceMode::kGrant, "Failed to acquire suite.", kErrSuite,
         false, "Failed to acquire suite."},
        {"no table, no message", false, ServiceMode::kGrant, nullptr, kErrSuite, false,
         "Not able to acquire VUDE Suite."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp() runs once per test, not once per case. Without this, the message and call count
        // of one case would carry over into the next.
        Prepare();
        host.SetServiceTable(c.table);
        host.SetServiceMode(kSuite, c.mode);
        int stale = 0;
        const void* slot = &stale;  // cleared first, so a host that leaves it counts as failure

        EXPECT_EQ(AcquireSuite(host.request, host.reply, kSuite, kVersion, c.message, &slot),
                  c.result);

        if (c.filled) {
            EXPECT_EQ(slot, &host.sampling_float);
        } else {
            EXPECT_EQ(slot, nullptr);
        }
        if (c.shown != nullptr) {
            // 0x2 | 0x100 = 0x102: the error flag is added to the flags already present, not
            // assigned over them.
            EXPECT_EQ(host.reply.out_flags, 0x102u);
            EXPECT_STREQ(host.reply.message, c.shown);
        } else {
            EXPECT_EQ(host.reply.out_flags, 0x2u);
            EXPECT_STREQ(host.reply.message, "before");
        }
        EXPECT_EQ(OtherFields(), other_before);
        // With no table the failure has to be reported without a service call, hence a count of 0.
        EXPECT_EQ(host.Count("AcquireService"), c.table ? 1 : 0);
    }
}

// Both functions write to the same message buffer, so the later failure is the one left standing.
// The flag is already set by then and stays at 0x102.
TEST_F(SuitesTest, ReleaseWithoutTableReplacesTheAcquisitionMessage) {
    host.SetServiceTable(false);
    const void* slot = nullptr;
    EXPECT_EQ(AcquireSuite(host.request, host.reply, kSuite, kVersion, nullptr, &slot), kErrSuite);
    EXPECT_EQ(ReleaseSuite(host.request, host.reply, kSuite, kVersion, nullptr), kErrSuite);
    EXPECT_STREQ(host.reply.message, "Not able to release VUDE Suite.");
    EXPECT_EQ(ReleaseSuite(host.request, host.reply, kSuite, kVersion, "own"), kErrSuite);
    EXPECT_STREQ(host.reply.message, "own");
    EXPECT_EQ(host.reply.out_flags, 0x102u);
    EXPECT_EQ(OtherFields(), other_before);
    // This is the full call list: one FormatText for each of the three failures, and no service
    // call among them.
    EXPECT_EQ(host.CallNames(),
              (std::vector<std::string>{"FormatText", "FormatText", "FormatText"}));
}

// A release has nothing to report once the table exists: host results 0 and 12 both give 0, and
// the reply stays as it was.
TEST_F(SuitesTest, ReleaseIsHandedToTheHostWhateverItReturns) {
    for (const ZR_Err host_result : {0, 12}) {
        Prepare();
        host.SetReleaseServiceResult(kSuite, host_result);
        EXPECT_EQ(ReleaseSuite(host.request, host.reply, kSuite, kVersion, "msg"), 0);
        EXPECT_EQ(host.CallsNamed("ReleaseService").back(),
                  Call("ReleaseService", {kVersion}, kSuite));
        EXPECT_EQ(host.reply.out_flags, 0x2u);
        EXPECT_STREQ(host.reply.message, "before");
        // Still 1 in the second round, since Prepare() resets the host between rounds.
        EXPECT_EQ(host.ReleaseCount(kSuite), 1);
    }
}

TEST_F(SuitesTest, MessagesArePrintedAsTheyStandAndCutToTheBuffer) {
    host.SetServiceTable(false);
    // If this text were used as a format with conversions on, %ld, %s and %n would ask for
    // arguments that are not there.
    const char* with_percent = "100% of %ld %s %% %n";
    const void* slot = nullptr;
    EXPECT_EQ(AcquireSuite(host.request, host.reply, kSuite, kVersion, with_percent, &slot),
              kErrSuite);
    EXPECT_STREQ(host.reply.message, with_percent);
    // The recorded arguments are the buffer size and an argument count of 0; that zero is what
    // keeps the percent signs as they are.
    EXPECT_EQ(host.CallsNamed("FormatText").at(0),
              Call("FormatText", {ZR_MESSAGE_CAPACITY, 0}, with_percent));

    // 50 characters too many: ZR_MESSAGE_CAPACITY - 1 of them are kept and the last byte holds the
    // terminator. The comparison of the other fields then shows that nothing ran past the buffer.
    const std::string long_message(ZR_MESSAGE_CAPACITY + 50, 'm');
    EXPECT_EQ(ReleaseSuite(host.request, host.reply, kSuite, kVersion, long_message.c_str()),
              kErrSuite);
    EXPECT_EQ(std::string(host.reply.message), long_message.substr(0, ZR_MESSAGE_CAPACITY - 1));
    EXPECT_EQ(OtherFields(), other_before);
}

}  // namespace
}  // namespace lentora::test
