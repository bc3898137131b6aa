// SPDX-License-Identifier: Apache-2.0
// FilterMain's dispatch and the about, start-up and shutdown commands.
#include <climits>

#include "fixture.h"
#include "host/strings.h"

namespace lentora::test {
namespace {

// Sends commands to FilterMain through a test host and checks the return code, the log of host
// calls, the reply record and the handles still held. Start-up loads the string table, then
// allocates the global block that keeps the table reference; shutdown gives both back. Tests that
// need a started effect call Start(), which also empties the log. Where a field must stay as it
// was, it is preset with a recognizable value.
constexpr const char* kStartupFailed = "Lentora could not be initialized.";

using EntryTest = Foundation;

TEST_F(EntryTest, CommandsWithoutHandlerSucceedAndTouchNothing) {
    // Besides numbers lying between the handled commands, the list has -1 and both ends of
    // int32_t, which would expose a dispatch using the number as an unchecked index.
    for (const int32_t command :
         {2, 5, 6, 7, 8, 9, 12, 15, 16, 17, 18, 19, 20, 21, 22, 25, 1000, -1, INT_MIN, INT_MAX}) {
        // A fill of 0xA5 makes even a stray write of zero show up in the byte comparison.
        std::memset(&host.reply, 0xA5, sizeof host.reply);
        const auto reply_before = Bytes(host.reply);
        const auto request_before = Bytes(host.request);
        EXPECT_EQ(host.Dispatch(FilterMain, command), 0) << command;
        EXPECT_EQ(Bytes(host.reply), reply_before) << command;
        EXPECT_EQ(Bytes(host.request), request_before) << command;
    }
    EXPECT_EQ(host.Position(), 0);
}

// Runs start-up with and without the host swapping the table reference; the global block must hold
// whichever reference the load left behind.
TEST_F(EntryTest, StartupKeepsTheTableInTheGlobalBlockAndOrsItsFlags) {
    for (const bool replace : {false, true}) {
        host.Reset();
        host.SetReplaceStringTable(replace);
        host.reply.out_flags = 0x1;
        host.reply.out_flags2 = 0x2;
        std::strcpy(host.reply.message, "untouched");

        EXPECT_EQ(host.Dispatch(FilterMain, ZR_CMD_STARTUP), 0);

        EXPECT_EQ(host.Calls(), (std::vector<HostCall>{Call("LoadStringTable", {4182}),
                                                       Call("AllocHandle", {8})}));
        const ZR_StringTableRef expected =
            replace ? host.HostStringTableRef() : StringTableDescriptor();
        EXPECT_EQ(host.GlobalStringTable(), expected);
        EXPECT_NE(host.request.global_handle, nullptr);
        EXPECT_EQ(host.reply.global_handle, host.request.global_handle);
        EXPECT_EQ(GlobalBlockOf(host.request)->string_table, expected);
        // 0x1 | 0x2000200 gives 0x2000201, and below 0x2 | 0x1000 gives 0x1002; a plain assignment
        // would lose the preset bits.
        EXPECT_EQ(host.reply.out_flags, 0x2000201u);
        EXPECT_EQ(host.reply.out_flags2, 0x1002u);
        EXPECT_EQ(host.reply.version, 558592u);
        EXPECT_STREQ(host.reply.message, "untouched");
        EXPECT_EQ(host.OutstandingHandles(), 1);
    }
}

/// Reply and request fields that a failed start-up must leave as the host passed them.
void PresetHandles(TestHost& host, ZR_Handle sentinel) {
    host.reply.version = 77;
    // A failed start-up adds 0x100 to this 0x4, so the callers expect 0x104; the other presets
    // must come back unchanged.
    host.reply.out_flags = 0x4;
    host.reply.out_flags2 = 0x8;
    host.reply.global_handle = sentinel;
    host.request.global_handle = sentinel;
    host.reply.param_count = 3;
}

// The table is already loaded when AllocHandle fails, so start-up has to undo the load itself:
// without a global block, a later shutdown would have no reference to release.
TEST_F(EntryTest, StartupWithFailingAllocHandleReleasesTheLoadedTable) {
    void* master = nullptr;
    // The address of a local is a non-null handle that start-up could not have produced, so
    // finding it again shows the field was not written.
    const ZR_Handle sentinel = &master;
    host.SetReplaceStringTable(true);
    host.FailCall("AllocHandle", 1, {FaultKind::kNull});
    PresetHandles(host, sentinel);

    EXPECT_EQ(host.Dispatch(FilterMain, ZR_CMD_STARTUP), 4);

    // The log stores arguments as integers, hence the cast. The reference released must be the
    // host's replacement, not the module's own descriptor.
    const auto host_ref = reinterpret_cast<intptr_t>(host.HostStringTableRef());
    EXPECT_EQ(host.CallsNamed("ReleaseStringTable"),
              std::vector<HostCall>{Call("ReleaseStringTable", {host_ref})});
    EXPECT_EQ(host.LoadedStringTable(), nullptr);
    EXPECT_EQ(host.reply.out_flags, 0x104u);
    EXPECT_STREQ(host.reply.message, kStartupFailed);
    EXPECT_EQ(host.reply.version, 77u);
    EXPECT_EQ(host.reply.out_flags2, 0x8u);
    EXPECT_EQ(host.reply.global_handle, sentinel);
    EXPECT_EQ(host.request.global_handle, sentinel);
    EXPECT_EQ(host.reply.param_count, 3);
    EXPECT_EQ(host.OutstandingHandles(), 0);
}

// The load's code 6 becomes the result. The reference left after the failure decides about the
// release: null needs none, a non-null one is given back.
TEST_F(EntryTest, StartupWithFailingLoadReleasesOnlyANonNullReference) {
    for (const bool clears : {true, false}) {
        host.Reset();
        void* master = nullptr;
        PresetHandles(host, &master);
        host.SetLoadFailureClearsRef(clears);
        host.FailCall("LoadStringTable", 1, {FaultKind::kError, 6});

        EXPECT_EQ(host.Dispatch(FilterMain, ZR_CMD_STARTUP), 6);

        EXPECT_EQ(host.Count("AllocHandle"), 0);
        if (clears) {
            EXPECT_EQ(host.Count("ReleaseStringTable"), 0);
        } else {
            const auto descriptor = reinterpret_cast<intptr_t>(StringTableDescriptor());
            EXPECT_EQ(host.CallsNamed("ReleaseStringTable"),
                      std::vector<HostCall>{Call("ReleaseStringTable", {descriptor})});
        }
        EXPECT_EQ(host.reply.out_flags, 0x104u);
        EXPECT_STREQ(host.reply.message, kStartupFailed);
        EXPECT_EQ(host.reply.version, 77u);
        EXPECT_EQ(host.reply.global_handle, &master);
    }
}

// A failed release is not passed on: with the injected 5, shutdown still frees the handle and
// returns 0, so the block cannot leak.
TEST_F(EntryTest, ShutdownGivesBackTableAndHandleEvenWhenTheReleaseFails) {
    for (const bool release_fails : {false, true}) {
        host.Reset();
        host.SetReplaceStringTable(true);
        Start();
        if (release_fails) host.FailCall("ReleaseStringTable", 1, {FaultKind::kError, 5});

        EXPECT_EQ(host.Dispatch(FilterMain, ZR_CMD_SHUTDOWN), 0);

        const auto host_ref = reinterpret_cast<intptr_t>(host.HostStringTableRef());
        // The order matters because the reference lives inside the global block: freeing the block
        // first would leave nothing valid to read it from.
        EXPECT_EQ(host.Calls(), (std::vector<HostCall>{Call("ReleaseStringTable", {host_ref}),
                                                       Call("FreeHandle", {1})}));
        EXPECT_EQ(host.OutstandingHandles(), 0);
        EXPECT_EQ(host.BadFrees(), 0);
        EXPECT_EQ(host.request.global_handle, nullptr);
        EXPECT_EQ(host.reply.global_handle, nullptr);
    }
}

// Text 0 is fetched from the table and formatted by the host with the values 1 and 1, which turns
// %ld.%ld into 1.1.
TEST_F(EntryTest, AboutFormatsEntryZeroWithTheVersion) {
    Start();
    host.reply.out_flags = 0x40;

    EXPECT_EQ(host.Dispatch(FilterMain, ZR_CMD_ABOUT), 0);

    EXPECT_STREQ(host.reply.message,
                 "Lentora v1.1#{cr}#{cr}Introduce or remove lens distortion.#{cr}#{cr}"
                 "Copyright 2026 The Lentora developers.");
    // The format is taken from the log, as the message above already checks its content; at(0)
    // throws if no FormatText call was logged.
    const std::string format = host.CallsNamed("FormatText").at(0).text;
    EXPECT_EQ(host.Calls(),
              (std::vector<HostCall>{Call("GetTableString", {0, 0, 0}),
                                     Call("FormatText", {ZR_MESSAGE_CAPACITY, 2, 1, 1}, format)}));
    EXPECT_EQ(host.reply.out_flags, 0x40u);
    EXPECT_EQ(host.BadStringCalls(), 0);
}

TEST_F(EntryTest, AboutTextLongerThanTheBufferIsCutToIt) {
    Start();
    // The 400 letters alone overfill the buffer, so the cut falls before %ld and leaves capacity -
    // 1 letters and the terminator.
    host.SetTableString(kStrAbout, std::string(400, 'x') + "%ld");
    host.reply.out_flags2 = 0x5A5A5A5A;

    EXPECT_EQ(host.Dispatch(FilterMain, ZR_CMD_ABOUT), 0);

    EXPECT_EQ(std::string(host.reply.message), std::string(ZR_MESSAGE_CAPACITY - 1, 'x'));
    EXPECT_EQ(host.reply.out_flags2, 0x5A5A5A5Au);
}

// Without Start() the request carries no global block. Shutdown returns 0 in that state too, since
// it has nothing to give back.
TEST_F(EntryTest, CommandsThatNeedTheTableDoNothingBeforeStartup) {
    struct Case {
        int32_t command;
        ZR_Err result;
    };
    // About and declaration cannot do their work without the table: they report that the
    // effect is not started. The refresh always succeeds and has nothing to refresh.
    for (const Case c :
         {Case{ZR_CMD_ABOUT, kErrNotStarted}, Case{ZR_CMD_DECLARE_PARAMS, kErrNotStarted},
          Case{ZR_CMD_UPDATE_PARAMS_UI, 0}, Case{ZR_CMD_PARAMS_CHANGED, 0},
          Case{ZR_CMD_SHUTDOWN, 0}}) {
        host.Reset();
        std::memset(&host.reply, 0xA5, sizeof host.reply);
        const auto reply_before = Bytes(host.reply);

        EXPECT_EQ(host.Dispatch(FilterMain, c.command), c.result) << c.command;

        EXPECT_EQ(host.Position(), 0) << c.command;
        EXPECT_EQ(Bytes(host.reply), reply_before) << c.command;
    }
}

// The first shutdown clears the handle, and the second takes that as nothing left to do; otherwise
// the host would get the same reference twice.
TEST_F(EntryTest, ShutdownTwiceGivesBackOnce) {
    Start();
    EXPECT_EQ(host.Dispatch(FilterMain, ZR_CMD_SHUTDOWN), 0);
    EXPECT_EQ(host.Dispatch(FilterMain, ZR_CMD_SHUTDOWN), 0);
    EXPECT_EQ(host.Count("ReleaseStringTable"), 1);
    EXPECT_EQ(host.Count("FreeHandle"), 1);
    EXPECT_EQ(host.BadStringCalls(), 0);
}

TEST_F(EntryTest, FrameAndRegionCommandsReachTheirHandlers) {
    Start();
    TestLayer input(ZR_DEPTH_8, 4, 4);
    TestLayer output(ZR_DEPTH_8, 4, 4);
    host.SetInputLayer(*input.def());

    // Each handler's first host call identifies it: the settings read (10), the copy of a
    // render with a field of view of 0 (11), the input request (23) and the input fetch (24).
    EXPECT_EQ(host.Dispatch(FilterMain, ZR_CMD_PREPARE_FRAME), 0);
    EXPECT_EQ(host.Calls().at(0), Call("ReadParam", {1, 0, 1, 24}));

    host.ClearLog();
    EXPECT_EQ(host.Dispatch(FilterMain, ZR_CMD_RENDER_FRAME, output.def()), 0);
    EXPECT_EQ(host.Count("CopyLayer"), 1);

    host.ClearLog();
    RegionRequest region{};
    RegionResult result{};
    RenderExtra negotiate = host.NegotiateExtra(&region, &result);
    EXPECT_EQ(host.Dispatch(FilterMain, ZR_CMD_NEGOTIATE_REGION, nullptr, &negotiate), 0);
    EXPECT_EQ(host.Count("RequestInput"), 1);

    host.ClearLog();
    // Failing the first fetch with 9 stops the handler right after the call that identifies it, so
    // the log holds that single name.
    host.FailCall("FetchInputPixels", 1, {FaultKind::kError, 9});
    RenderExtra render = host.RenderRegionExtra();
    EXPECT_EQ(host.Dispatch(FilterMain, ZR_CMD_RENDER_REGION, nullptr, &render), 9);
    EXPECT_EQ(host.CallNames(), std::vector<std::string>{"FetchInputPixels"});
}

}  // namespace
}  // namespace lentora::test
