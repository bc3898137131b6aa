// SPDX-License-Identifier: Apache-2.0
// FilterMain's command dispatch and the handlers of the commands that concern no pixels: about,
// start-up and shutdown.
#include "entry/entry.h"

#include "geometry/frame.h"
#include "host/errors.h"
#include "host/strings.h"
#include "params/params.h"
#include "render/render.h"

namespace lentora {
namespace {

/// The value handed to LoadStringTable.
constexpr int32_t kStringTableLoadFlags = 4182;
/// What a successful start-up reports to the host.
constexpr uint32_t kReplyVersion = 558592;
// Two bits, 9 and 25, which a successful start-up adds to the reply's out_flags.
constexpr uint32_t kStartupOutFlags = 0x2000200;
constexpr uint32_t kStartupOutFlags2 = 0x1000;
/// The version that the about text shows.
constexpr int64_t kVersionMajor = 1;
constexpr int64_t kVersionMinor = 1;

constexpr const char* kStartupFailed = "Lentora could not be initialized.";

}  // namespace

// Needs a completed start-up, because the text comes from the string table whose reference the
// global block holds; without a block it returns kErrNotStarted and leaves the reply untouched.
ZR_Err HandleAbout(HostRequest& request, HostReply& reply) {
    const GlobalBlock* block = GlobalBlockOf(request);
    if (block == nullptr) {
        return kErrNotStarted;
    }
    const char* text = request.strings->GetTableString(block->string_table, kStrAbout, 0, 0);
    // The count of 2 in the next call must match this array's length, so a further version number
    // means changing both.
    const int64_t version[] = {kVersionMajor, kVersionMinor};
    (void)request.utils->FormatText(reply.message, ZR_MESSAGE_CAPACITY, text, 2, version);
    return 0;
}

// Acquires the string table first and the global block second; err carries the first failure past
// the remaining steps to the shared failure path at the end.
ZR_Err HandleStartup(HostRequest& request, HostReply& reply) {
    ZR_StringTableRef ref = StringTableDescriptor();
    ZR_Err err = request.strings->LoadStringTable(&ref, kStringTableLoadFlags);
    ZR_Handle handle = nullptr;
    if (err == 0) {
        handle = request.utils->AllocHandle(sizeof(GlobalBlock));
        if (handle != nullptr && *handle == nullptr) {
            // A handle without a block is of no use: give it back and fail as out of memory.
            request.utils->FreeHandle(handle);
            // Clearing the handle lets the next test treat a handle without a block like a failed
            // allocation.
            handle = nullptr;
        }
        if (handle == nullptr) {
            err = kErrOutOfMemory;
        }
    }
    // Zero here means that the table is loaded and that both handle and *handle are non-null, so
    // the block can be written without another test.
    if (err == 0) {
        static_cast<GlobalBlock*>(*handle)->string_table = ref;
        reply.global_handle = handle;
        // The request is updated as well as the reply, since GlobalBlockOf looks the block up
        // through the request.
        request.global_handle = handle;
        // Or-ing keeps any flags already set in the reply.
        reply.out_flags |= kStartupOutFlags;
        reply.out_flags2 |= kStartupOutFlags2;
        reply.version = kReplyVersion;
        return 0;
    }
    if (ref != nullptr) {
        (void)request.strings->ReleaseStringTable(&ref);
    }
    // The host gets both the message and the error code returned below.
    reply.out_flags |= ZR_OUT_FLAG_DISPLAY_ERROR;
    (void)request.utils->CopyText(reply.message, ZR_MESSAGE_CAPACITY, kStartupFailed);
    return err;
}

ZR_Err HandleShutdown(HostRequest& request, HostReply& reply) {
    GlobalBlock* block = GlobalBlockOf(request);
    if (block == nullptr) {
        // Never started (or already shut down): nothing to give back.
        return 0;
    }
    // The reference must be read and released before FreeHandle, as it is stored inside the block
    // being freed.
    ZR_StringTableRef ref = block->string_table;
    (void)request.strings->ReleaseStringTable(&ref);
    block->string_table = nullptr;
    request.utils->FreeHandle(request.global_handle);
    // Both copies of the handle are cleared so that neither still points at the freed block.
    reply.global_handle = nullptr;
    request.global_handle = nullptr;
    return 0;
}

}  // namespace lentora

// The request and reply must be non-null for every command handled here, as they are dereferenced
// before the handler runs.
extern "C" ZR_Err FilterMain(int32_t command, HostRequest* request, HostReply* reply,
                             ParamRecord** params, ZR_LayerDef* output, RenderExtra* extra) {
    using namespace lentora;
    switch (command) {
        case ZR_CMD_ABOUT:
            return HandleAbout(*request, *reply);
        case ZR_CMD_STARTUP:
            return HandleStartup(*request, *reply);
        case ZR_CMD_SHUTDOWN:
            return HandleShutdown(*request, *reply);
        case ZR_CMD_DECLARE_PARAMS:
            return DeclareParameters(*request, *reply);
        case ZR_CMD_PREPARE_FRAME:
            return PrepareFrame(*request, *reply, params);
        case ZR_CMD_RENDER_FRAME:
            return RenderFrame(*request, *reply, params, output);
        case ZR_CMD_UPDATE_PARAMS_UI:
        case ZR_CMD_PARAMS_CHANGED:
            return RefreshControls(*request, *reply, params);
        // The two region commands take their data through extra, not through params and output.
        case ZR_CMD_NEGOTIATE_REGION:
            return NegotiateRegion(*request, *reply, extra);
        case ZR_CMD_RENDER_REGION:
            return RenderRegion(*request, *reply, extra);
        default:
            // Commands without a case count as success and change nothing.
            return 0;
    }
}
