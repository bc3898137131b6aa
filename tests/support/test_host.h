// SPDX-License-Identifier: Apache-2.0
// The test host: one object that implements every table of the host interface (host/host_api.h),
// records the calls the effect makes, answers them from values a test sets, and makes any one of
// them fail in each way the interface allows.
//
// Only one TestHost is alive at a time. Host operations that carry no context argument (handles,
// text, math, service acquisition, string tables) reach it through a static "current host" pointer,
// which the constructor sets and the destructor clears; so do the others, whose effect reference
// is the host's own token. Constructing a second TestHost while one is alive aborts the test.
//
// Positions: every host call except the math functions takes the next position (1, 2, ...) in the
// log, including sampling calls whose logging is switched off. Math calls are only counted.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "host/host_api.h"

namespace lentora::test {

/// One recorded host call: its name, the arguments that matter as integers, and its text argument
/// (a service name, a format, a copied text), if any.
struct HostCall {
    std::string name;
    std::vector<int64_t> args;
    std::string text;

    friend bool operator==(const HostCall&, const HostCall&) = default;
};

/// Prints a call as name(args, "text"), so that failed comparisons in tests read well.
void PrintTo(const HostCall& call, std::ostream* out);

/// How an injected fault shows.
enum class FaultKind {
    kError,          ///< return the fault's error code (calls that return ZR_Err)
    kNull,           ///< return null (AllocHandle)
    kNatural,        ///< the call's own way of failing: kError, or kNull for AllocHandle
    kThrowInt,       ///< throw the fault's code as an int (calls that may raise)
    kThrowRuntime,   ///< throw std::runtime_error (calls that may raise)
    kThrowBadAlloc,  ///< throw std::bad_alloc (calls that may raise)
};

/// A fault to inject: its kind and, for kError and kThrowInt, the code.
struct Fault {
    FaultKind kind = FaultKind::kNatural;
    int32_t code = 9;
};

/// A fault that was applied: at which position, to which call, how.
struct AppliedFault {
    int64_t position = 0;
    std::string name;
    FaultKind kind = FaultKind::kNatural;
};

/// How the host answers AcquireService for a name.
enum class ServiceMode {
    kGrant,         ///< fill the slot, return 0
    kRefuse,        ///< leave the slot as it is, return the refusal code
    kSucceedNull,   ///< leave the slot as it is, return 0
    kErrorButFill,  ///< fill the slot, return the refusal code
};

/// Identifies which sampling operation produced a pattern pixel (its blue channel).
enum class SampleOp : int32_t {
    kPoint8 = 1,
    kArea8 = 2,
    kPoint16 = 3,
    kArea16 = 4,
    kNearestFloat = 5,
    kPointFloat = 6,
    kAreaFloat = 7,
};

/// A layer that owns zero-filled pixels. Movable; the layer definition points into its storage.
class TestLayer {
public:
    TestLayer() = default;
    /// A layer of width x height pixels of depth 8, 16 or 32 (float), origin as given.
    TestLayer(int32_t depth, int32_t width, int32_t height, int32_t origin_x = 0,
              int32_t origin_y = 0);
    TestLayer(TestLayer&&) noexcept = default;
    TestLayer& operator=(TestLayer&&) noexcept = default;
    TestLayer(const TestLayer&) = delete;
    TestLayer& operator=(const TestLayer&) = delete;

    ZR_LayerDef* def() { return &def_; }
    const ZR_LayerDef* def() const { return &def_; }

    /// The pixel at column, row (not the layer coordinate); Pixel must match the depth.
    template <typename Pixel>
    Pixel& At(int32_t column, int32_t row) {
        return *reinterpret_cast<Pixel*>(static_cast<uint8_t*>(def_.pixels) + row * def_.row_bytes +
                                         static_cast<int64_t>(column) * sizeof(Pixel));
    }

    /// Sets every channel of every pixel to the given raw byte (for "untouched" checks).
    void Fill(uint8_t byte);

private:
    ZR_LayerDef def_{};
    std::vector<uint8_t> storage_;
};

/// Bytes of one pixel of depth 8, 16 or 32; 0 for any other depth.
size_t PixelBytes(int32_t depth);

/// The pixels the pattern sampling writes for a sample at 16.16 (x, y): alpha full, red the whole
/// part of x, green the whole part of y (each as the channel type holds it), blue the operation.
ZR_Pixel8 PatternPixel8(SampleOp op, int32_t x, int32_t y);
ZR_Pixel16 PatternPixel16(SampleOp op, int32_t x, int32_t y);
ZR_PixelFloat PatternPixelFloat(SampleOp op, int32_t x, int32_t y);

/// The host. Its public tables and records are what the effect receives; tests read and change
/// them directly or through the setters.
class TestHost {
public:
    /// Error code of the host's own refusals (bad index, unknown service, mismatched layers).
    static constexpr ZR_Err kHostError = 1000;

    TestHost();
    ~TestHost();
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    /// The live host; aborts when there is none.
    static TestHost& Current();

    /// Back to the state of a freshly constructed host: tables, request, reply, parameters,
    /// services, faults, log and counters. Outstanding handles are freed.
    void Reset();

    // --- records handed to the effect --------------------------------------------------------
    HostRequest request{};
    HostReply reply{};

    ZR_ParamOps param_ops{};
    ZR_StringOps string_ops{};
    ZR_UtilityTable utils{};
    ZR_ServiceTable services{};
    ZR_ParamUtilsSuite3 param_utils{};
    ZR_SamplingFloatSuite1 sampling_float{};
    ZR_IterateFloatSuite1 iterate_float{};
    RegionNegotiateCallbacks negotiate_callbacks{};
    RegionRenderCallbacks render_callbacks{};

    /// The effect reference the request carries.
    void* EffectRef() { return &effect_token_; }

    /// Runs filter_main(command, request, reply, parameter list, output, extra).
    ZR_Err Dispatch(ZR_FilterMain filter_main, int32_t command, ZR_LayerDef* output = nullptr,
                    RenderExtra* extra = nullptr);

    // --- the call log ------------------------------------------------------------------------
    std::vector<HostCall> Calls() const;
    /// The names of the logged calls, in order.
    std::vector<std::string> CallNames() const;
    /// The logged calls of one name, in order.
    std::vector<HostCall> CallsNamed(const std::string& name) const;
    int64_t Count(const std::string& name) const;
    /// Forgets the log (not the position counter, the faults or the counters).
    void ClearLog();
    /// Position of the last host call made (0 before any).
    int64_t Position() const;
    /// Whether sampling calls are logged (they are always counted).
    void SetRecordSampling(bool record) { record_sampling_ = record; }

    int64_t SqrtCalls() const { return sqrt_calls_.load(); }
    int64_t TanCalls() const { return tan_calls_.load(); }
    int64_t Atan2Calls() const { return atan2_calls_.load(); }
    int64_t CosCalls() const { return cos_calls_.load(); }
    int64_t KernelCalls() const { return kernel_calls_.load(); }
    /// Sampling calls of one operation, logged or not.
    int64_t SampleCalls(SampleOp op) const;
    /// Calls whose effect reference was not EffectRef().
    int64_t BadEffectRefs() const { return bad_effect_refs_.load(); }

    // --- faults ------------------------------------------------------------------------------
    /// The occurrence-th call (from 1) named name fails as fault says. A kind the call does not
    /// allow is a test error (throws std::invalid_argument here).
    void FailCall(const std::string& name, int occurrence, Fault fault);
    /// Every call named name fails as fault says.
    void FailEvery(const std::string& name, Fault fault);
    /// The call at position (from 1) fails as fault says, whatever it is. A throw on a call that
    /// may not raise, or kError on a call without result, becomes the call's natural failure;
    /// a call with no way to fail (GetTableString, FreeHandle) is passed over.
    void FailAt(int64_t position, Fault fault);
    /// The faults applied so far.
    std::vector<AppliedFault> AppliedFaults() const;
    /// Whether a call of this name may fail in this way.
    static bool Allows(const std::string& name, FaultKind kind);

    // --- parameters --------------------------------------------------------------------------
    /// The raw parameter values, as the records carry them.
    void SetFov(int32_t fixed);
    void SetReverse(int32_t value);
    void SetOrientation(int32_t choice);
    void SetCenter(int32_t fixed_x, int32_t fixed_y);
    void SetOptimal(int32_t value);
    void SetResize(int32_t choice);
    /// The record of parameter index (0 to 6) of the parameter list.
    ParamRecord& Param(int32_t index) { return param_records_[index]; }
    /// The parameter list handed to FilterMain: 7 pointers, index 0 the input layer.
    ParamRecord** ParamList() { return param_list_; }
    /// Puts a copy of layer into parameter 0's value part and sets the request's width/height.
    void SetInputLayer(const ZR_LayerDef& layer);
    /// ReadParam minus ReleaseParam calls that succeeded.
    int64_t OutstandingParams() const;
    /// Records handed to DeclareParam, in order (copies of all 176 bytes).
    std::vector<ParamRecord> Declared() const;
    /// Records handed to UpdateControl, in order, with their indices.
    std::vector<std::pair<int32_t, ParamRecord>> Updates() const;

    // --- string table ------------------------------------------------------------------------
    /// LoadStringTable replaces the reference with one of the host's own.
    void SetReplaceStringTable(bool replace) { replace_string_table_ = replace; }
    /// A failing LoadStringTable sets the reference to null (otherwise it leaves it as is).
    void SetLoadFailureClearsRef(bool clear) { load_failure_clears_ref_ = clear; }
    /// GetTableString returns text for index instead of the default text.
    void SetTableString(int32_t index, std::string text);
    /// The reference LoadStringTable left, or null when no table is loaded.
    ZR_StringTableRef LoadedStringTable() const { return loaded_ref_; }
    /// The host's own reference (used when replacing).
    ZR_StringTableRef HostStringTableRef() { return &host_table_token_; }
    /// GetTableString or ReleaseStringTable calls with a reference that is not the loaded one,
    /// and GetTableString calls for an index without text.
    int64_t BadStringCalls() const { return bad_string_calls_; }

    // --- handles -----------------------------------------------------------------------------
    /// AllocHandle minus FreeHandle calls on live handles.
    int64_t OutstandingHandles() const;
    /// FreeHandle calls with a handle that is not live (null excluded).
    int64_t BadFrees() const { return bad_frees_; }
    bool IsLiveHandle(ZR_Handle handle) const;
    /// The first 8 bytes of the global block behind the request's global handle, read as the
    /// string-table reference; null when the request carries no live handle.
    ZR_StringTableRef GlobalStringTable() const;

    // --- services ----------------------------------------------------------------------------
    /// No service table at all (request.services null) when false.
    void SetServiceTable(bool present);
    /// How AcquireService answers for name; refusal_code is returned where the mode returns one.
    void SetServiceMode(const std::string& name, ServiceMode mode, ZR_Err refusal_code = 10);
    /// ReleaseService for name returns code.
    void SetReleaseServiceResult(const std::string& name, ZR_Err code);
    /// AcquireService calls for name, calls that filled the slot, and ReleaseService calls.
    int64_t AcquireCount(const std::string& name) const;
    int64_t GrantCount(const std::string& name) const;
    int64_t ReleaseCount(const std::string& name) const;
    /// Services handed out and not given back, over all names (granted minus released).
    int64_t HeldServices() const;

    // --- layers and region callbacks ---------------------------------------------------------
    /// FetchInputPixels / FetchOutputPixels hand out these layers (null: the call fails).
    void SetRegionLayers(ZR_LayerDef* input, ZR_LayerDef* output);
    /// RequestInput fills this result (default: the request's (0, 0, width, height) twice).
    void SetInputResult(const InputResult& result) { input_result_ = result; }
    /// Copies of the RegionRequests that RequestInput received.
    std::vector<RegionRequest> RequestedRegions() const;
    /// A RenderExtra for command 23 over the given request and result records.
    RenderExtra NegotiateExtra(RegionRequest* region_request, RegionResult* region_result);
    /// A RenderExtra for command 24.
    RenderExtra RenderRegionExtra();

private:
    struct FaultRule {
        std::string name;
        int occurrence;  // 0: every call
        Fault fault;
    };
    struct ServiceConfig {
        ServiceMode mode = ServiceMode::kGrant;
        ZR_Err refusal_code = 10;
        ZR_Err release_result = 0;
        int64_t acquired = 0;
        int64_t granted = 0;
        int64_t released = 0;
    };

    friend struct HostOps;

    /// Logs the call, takes its position and returns the fault to apply, if any.
    std::optional<FaultKind> Enter(const char* name, std::vector<int64_t> args,
                                   std::string text = {}, bool log = true, int32_t* code = nullptr);
    void InstallTables();
    void InitParams();
    const char* TableText(ZR_StringTableRef ref, int32_t index);
    ZR_Err AcquireServiceImpl(const char* name, int32_t version, const void** slot);
    ZR_Err ReleaseServiceImpl(const char* name, int32_t version);

    mutable std::mutex mutex_;
    std::vector<HostCall> log_;
    std::map<std::string, int64_t> occurrences_;
    int64_t position_ = 0;
    bool record_sampling_ = true;
    std::vector<FaultRule> rules_;
    std::map<int64_t, Fault> positional_;
    std::vector<AppliedFault> applied_;

    std::atomic<int64_t> sqrt_calls_{0};
    std::atomic<int64_t> tan_calls_{0};
    std::atomic<int64_t> atan2_calls_{0};
    std::atomic<int64_t> cos_calls_{0};
    std::atomic<int64_t> kernel_calls_{0};
    std::atomic<int64_t> bad_effect_refs_{0};
    std::atomic<int64_t> sample_calls_[8]{};

    ParamRecord param_records_[7]{};
    ParamRecord* param_list_[7]{};
    int64_t outstanding_params_ = 0;
    std::vector<ParamRecord> declared_;
    std::vector<std::pair<int32_t, ParamRecord>> updates_;

    bool replace_string_table_ = false;
    bool load_failure_clears_ref_ = false;
    std::map<int32_t, std::string> string_overrides_;
    const ZR_StringTable* descriptor_ = nullptr;
    ZR_StringTableRef loaded_ref_ = nullptr;
    int64_t bad_string_calls_ = 0;
    char host_table_token_ = 0;

    struct HandleBlock {
        void* master = nullptr;
        std::vector<uint8_t> bytes;
    };
    std::map<ZR_Handle, std::unique_ptr<HandleBlock>> handles_;
    int64_t bad_frees_ = 0;

    std::map<std::string, ServiceConfig> service_configs_;

    ZR_LayerDef* region_input_ = nullptr;
    ZR_LayerDef* region_output_ = nullptr;
    std::optional<InputResult> input_result_;
    std::vector<RegionRequest> requested_regions_;

    char effect_token_ = 0;
};

}  // namespace lentora::test
