// SPDX-License-Identifier: Apache-2.0
// The fault-injection sweep. Every command the effect handles is run once on the test host to count
// the host calls it makes, then once more for every one of those calls, with that call failing in
// each way the host interface allows for it: an error code (or null), and for the calls that may
// raise an int, a std::exception and std::bad_alloc. Renders also get the pixel-world library's
// failures (the depth query and the view). Every run must end without a crash, with the result or
// exception that failure calls for, with a terminated message buffer, and with every handle,
// parameter record, service, string table and view given back.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "entry/entry.h"
#include "hostlibs/testing.h"
#include "params/params.h"
#include "tests/support/test_host.h"

namespace lentora::test {
namespace {

/// The code every injected error carries; distinct from every code of the effect's own.
constexpr int32_t kFaultCode = 77;
/// What Q_TranslateAndReportException answers during the sweep.
constexpr ZR_Err kTranslatedCode = 55;
/// The effect's own codes that injected failures turn into.
constexpr ZR_Err kErrBadDepth = 3;
constexpr ZR_Err kErrOutOfMemory = 4;
constexpr ZR_Err kErrMissingService = 13;
constexpr ZR_Err kErrSuite = 516;

/// How a command ended: returned a code, or let an exception out.
enum class Ending { kReturned, kInt, kRuntimeError, kBadAlloc, kForeign };

struct Outcome {
    Ending ending = Ending::kReturned;
    int32_t code = 0;  ///< the result, or the value of a thrown int or foreign error

    friend bool operator==(const Outcome&, const Outcome&) = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
    switch (outcome.ending) {
        case Ending::kReturned:
            return out << "returned " << outcome.code;
        case Ending::kInt:
            return out << "threw int " << outcome.code;
        case Ending::kRuntimeError:
            return out << "threw std::runtime_error";
        case Ending::kBadAlloc:
            return out << "threw std::bad_alloc";
        case Ending::kForeign:
            return out << "threw a foreign exception " << outcome.code;
    }
    return out;
}

Outcome Returned(int32_t code) { return {Ending::kReturned, code}; }

/// Runs one command as a host would: whatever leaves FilterMain is caught here and recorded.
Outcome Invoke(const std::function<ZR_Err()>& command) {
    try {
        return Returned(command());
    } catch (int value) {
        return {Ending::kInt, value};
    } catch (const std::bad_alloc&) {
        return {Ending::kBadAlloc, 0};
    } catch (const std::runtime_error&) {
        return {Ending::kRuntimeError, 0};
    } catch (const zr_testing::ForeignError& error) {
        return {Ending::kForeign, error.value};
    }
}

const char* KindName(FaultKind kind) {
    switch (kind) {
        case FaultKind::kError:
            return "error";
        case FaultKind::kNull:
            return "null";
        case FaultKind::kNatural:
            return "natural";
        case FaultKind::kThrowInt:
            return "int";
        case FaultKind::kThrowRuntime:
            return "std::runtime_error";
        case FaultKind::kThrowBadAlloc:
            return "std::bad_alloc";
    }
    return "?";
}

constexpr FaultKind kAllKinds[] = {FaultKind::kError, FaultKind::kNull, FaultKind::kThrowInt,
                                   FaultKind::kThrowRuntime, FaultKind::kThrowBadAlloc};

/// A failure of the pixel-world library, injected through its seams.
struct LibraryFault {
    std::string name;
    std::function<void()> inject;
    Outcome expected;
};

/// One command in one configuration.
struct Scenario {
    std::string name;
    int32_t command = ZR_CMD_ABOUT;
    bool start_first = true;  ///< start the effect before the command (not for start-up)
    int32_t depth = ZR_DEPTH_8;
    int32_t fov = 0;  ///< 16.16 degrees
    bool reverse = false;
    bool optimal = false;
    int32_t resize = kResizeOff;
    bool long_texts = false;  ///< localized texts longer than every buffer they go into

    bool Renders() const {
        return command == ZR_CMD_RENDER_FRAME || command == ZR_CMD_RENDER_REGION;
    }
    /// The render builds a model and iterates (the field of view is strictly inside (0, 180)).
    bool Iterates() const { return Renders() && fov > 0 && fov < kFov180; }
};

std::ostream& operator<<(std::ostream& out, const Scenario& scenario) {
    return out << scenario.name;
}

/// Sweep totals of this process, printed when it ends.
struct Totals {
    int64_t commands = 0;
    int64_t call_sites = 0;
    int64_t faults = 0;
    int64_t by_kind[std::size(kAllKinds)] = {};
    int64_t library = 0;  ///< failures of the pixel-world library
};

Totals& ProcessTotals() {
    static Totals totals;
    return totals;
}

class TotalsPrinter : public ::testing::Environment {
public:
    void TearDown() override {
        const Totals& t = ProcessTotals();
        if (t.commands == 0) return;
        std::printf(
            "fault sweep: %lld commands, %lld call sites, %lld injected faults, all "
            "survived\n",
            static_cast<long long>(t.commands), static_cast<long long>(t.call_sites),
            static_cast<long long>(t.faults));
        std::printf("  by kind:");
        for (size_t k = 0; k < std::size(kAllKinds); ++k) {
            std::printf(" %s %lld,", KindName(kAllKinds[k]), static_cast<long long>(t.by_kind[k]));
        }
        std::printf(" pixel-world library %lld\n", static_cast<long long>(t.library));
    }
};

const auto* const kTotalsPrinter = ::testing::AddGlobalTestEnvironment(new TotalsPrinter);

/// A text longer than any buffer of the interface; keeps one "%ld" for the about text.
std::string LongText(const char* stem) {
    std::string text = stem;
    while (text.size() < 3 * ZR_MESSAGE_CAPACITY) text += " and more text";
    return text;
}

/// One run of a scenario on the test host: set up, optionally start, run the command, shut down.
class SweepRun {
public:
    SweepRun(TestHost& host, const Scenario& scenario)
        : host_(host),
          scenario_(scenario),
          input_(scenario.depth, 6, 4),
          output_(scenario.depth, 6, 4),
          region_output_(scenario.depth, 6, 4) {
        host_.Reset();
        zr_testing::ResetSeams();
        zr_testing::SetExceptionRecorder([](const std::string&) {});
        zr_testing::SetFailedVerificationRecorder([](const zr_testing::FailedVerification&) {});
        zr_testing::SetTranslatedCode(kTranslatedCode);

        host_.request.quality = ZR_QUALITY_HIGH;
        host_.SetFov(scenario.fov);
        host_.SetReverse(scenario.reverse ? 1 : 0);
        host_.SetOptimal(scenario.optimal ? 1 : 0);
        host_.SetResize(scenario.resize);
        host_.SetCenter(3 << 16, 2 << 16);
        input_.Fill(0x40);
        host_.SetInputLayer(*input_.def());
        host_.SetRegionLayers(input_.def(), region_output_.def());
        if (scenario.long_texts) {
            host_.SetTableString(0, LongText("About %ld.%ld"));
            for (int32_t index = 1; index <= 12; ++index)
                host_.SetTableString(index, LongText("T"));
        }
        region_request_.rect = {0, 0, 6, 4};
        // A full-length terminated text: a write that loses the terminator shows.
        std::memset(host_.reply.message, 'm', ZR_MESSAGE_CAPACITY - 1);
        host_.reply.message[ZR_MESSAGE_CAPACITY - 1] = '\0';

        if (scenario.start_first && scenario.command != ZR_CMD_STARTUP) {
            const ZR_Err started = host_.Dispatch(FilterMain, ZR_CMD_STARTUP);
            if (started != 0) {
                ADD_FAILURE() << scenario.name << ": start-up failed with " << started;
            }
        }
        start_position_ = host_.Position();
    }

    /// Host-call position of the command's k-th call.
    int64_t PositionOf(int64_t k) const { return start_position_ + k; }
    int64_t CallsSoFar() const { return host_.Position() - start_position_; }

    Outcome Command() {
        return Invoke([this]() -> ZR_Err {
            switch (scenario_.command) {
                case ZR_CMD_RENDER_FRAME:
                    return host_.Dispatch(FilterMain, ZR_CMD_RENDER_FRAME, output_.def());
                case ZR_CMD_NEGOTIATE_REGION: {
                    RenderExtra extra = host_.NegotiateExtra(&region_request_, &region_result_);
                    return host_.Dispatch(FilterMain, ZR_CMD_NEGOTIATE_REGION, nullptr, &extra);
                }
                case ZR_CMD_RENDER_REGION: {
                    RenderExtra extra = host_.RenderRegionExtra();
                    return host_.Dispatch(FilterMain, ZR_CMD_RENDER_REGION, nullptr, &extra);
                }
                default:
                    return host_.Dispatch(FilterMain, scenario_.command);
            }
        });
    }

    /// Sends shutdown when the effect holds a global block, as a host does at the end.
    void Finish() {
        if (host_.request.global_handle == nullptr) return;
        const Outcome shutdown =
            Invoke([this] { return host_.Dispatch(FilterMain, ZR_CMD_SHUTDOWN); });
        EXPECT_EQ(shutdown, Returned(0)) << scenario_.name << ": shutdown";
    }

    bool MessageTerminated() const {
        return std::memchr(host_.reply.message, '\0', ZR_MESSAGE_CAPACITY) != nullptr;
    }

    /// Every declared name is terminated within its field.
    bool DeclaredNamesTerminated() const {
        for (const ParamRecord& record : host_.Declared()) {
            if (std::memchr(record.name, '\0', ZR_PARAM_NAME_CAPACITY) == nullptr) return false;
        }
        return true;
    }

private:
    TestHost& host_;
    const Scenario& scenario_;
    TestLayer input_;
    TestLayer output_;
    TestLayer region_output_;
    RegionRequest region_request_{};
    RegionResult region_result_{};
    int64_t start_position_ = 0;
};

/// Where a call stands, as the expected outcome depends on it.
struct Site {
    HostCall call;
    bool in_float_iteration = false;  ///< inside the guarded block of the float iteration
};

/// The calls of the command in the order made, from the log of the baseline run.
std::vector<Site> SitesOf(const std::vector<HostCall>& log, int64_t first, int64_t count) {
    std::vector<Site> sites;
    bool in_float = false;
    for (int64_t i = first; i < first + count; ++i) {
        const HostCall& call = log[static_cast<size_t>(i)];
        const bool iterate_service = call.text == ZR_ITERATE_FLOAT_SUITE;
        if (call.name == "AcquireService" && iterate_service) in_float = true;
        if (call.name == "ReleaseService" && iterate_service) in_float = false;
        sites.push_back({call, in_float});
    }
    return sites;
}

/// What the effect answers when this call fails in this way (the baseline is the answer without
/// any failure).
Outcome Expected(const Scenario& scenario, const Site& site, FaultKind kind, Outcome baseline) {
    const std::string& name = site.call.name;
    switch (kind) {
        case FaultKind::kThrowInt:
            // The float iteration turns every int into its result; elsewhere exceptions of the
            // host pass through the effect.
            return site.in_float_iteration ? Returned(kFaultCode)
                                           : Outcome{Ending::kInt, kFaultCode};
        case FaultKind::kThrowBadAlloc:
            return site.in_float_iteration ? Returned(kErrOutOfMemory)
                                           : Outcome{Ending::kBadAlloc, 0};
        case FaultKind::kThrowRuntime:
            return {Ending::kRuntimeError, 0};
        default:
            break;
    }
    if (name == "AllocHandle") return Returned(kErrOutOfMemory);
    if (name == "AcquireService") {
        if (site.call.text == ZR_ITERATE_FLOAT_SUITE) return Returned(kErrMissingService);
        if (site.call.text == ZR_SAMPLING_FLOAT_SUITE && scenario.Iterates()) {
            return Returned(kErrSuite);
        }
        return baseline;  // the refresh and the sizing commands go on without the service
    }
    static const char* const kPassedUp[] = {
        "LoadStringTable", "DeclareParam",     "ReadParam",         "ReleaseParam",
        "CopyLayer",       "ClearLayer",       "Iterate8",          "Iterate16",
        "IterateFloat",    "PointSample8",     "AreaSample8",       "PointSample16",
        "AreaSample16",    "PointSampleFloat", "AreaSampleFloat",   "NearestSampleFloat",
        "RequestInput",    "FetchInputPixels", "FetchOutputPixels",
    };
    for (const char* passed : kPassedUp) {
        if (name == passed) return Returned(kFaultCode);
    }
    // Text output, releases and the control update: their failures are ignored.
    return baseline;
}

/// Failures of the pixel-world library, for renders that reach the depth query.
std::vector<LibraryFault> LibraryFaults() {
    using zr_testing::DepthQuery;
    using zr_testing::SetDepthQuery;
    return {
        {"depth query throws int 7", [] { SetDepthQuery(DepthQuery::kThrowInt, 7); }, Returned(7)},
        {"depth query throws int 0", [] { SetDepthQuery(DepthQuery::kThrowInt, 0); },
         Returned(kErrBadDepth)},
        {"depth query throws std::runtime_error", [] { SetDepthQuery(DepthQuery::kThrowStd); },
         Returned(kTranslatedCode)},
        {"depth query throws std::bad_alloc", [] { SetDepthQuery(DepthQuery::kThrowBadAlloc); },
         Returned(kTranslatedCode)},
        {"depth query throws a foreign type",
         [] { SetDepthQuery(DepthQuery::kThrowForeign, 8); },
         {Ending::kForeign, 8}},
        {"depth query answers 64", [] { SetDepthQuery(DepthQuery::kAnswer, 64); },
         Returned(kErrBadDepth)},
        {"view construction throws",
         [] { zr_testing::SetViewConstructionFails(true); },
         {Ending::kRuntimeError, 0}},
    };
}

/// Checks what every run must leave behind: nothing held, nothing handed back twice.
void ExpectBalanced(TestHost& host, const std::string& where, int64_t refused_param_releases,
                    int64_t releases_after_refusal) {
    EXPECT_EQ(host.OutstandingHandles(), 0) << where << ": handles";
    EXPECT_EQ(host.BadFrees(), 0) << where << ": frees of handles not handed out";
    EXPECT_EQ(host.OutstandingParams(), refused_param_releases) << where << ": parameter records";
    EXPECT_EQ(host.LoadedStringTable(), nullptr) << where << ": string table";
    EXPECT_EQ(host.BadEffectRefs(), 0) << where << ": effect references";
    EXPECT_EQ(zr_testing::LiveViews(), 0) << where << ": views";
    for (const char* service :
         {ZR_SAMPLING_FLOAT_SUITE, ZR_ITERATE_FLOAT_SUITE, ZR_PARAM_UTILS_SUITE}) {
        // Only the control refresh releases after a refused acquisition, once per refusal.
        const int64_t unmatched =
            std::string(service) == ZR_PARAM_UTILS_SUITE ? releases_after_refusal : 0;
        EXPECT_EQ(host.ReleaseCount(service) - host.GrantCount(service), unmatched)
            << where << ": service " << service;
    }
}

class FaultSweep : public ::testing::TestWithParam<Scenario> {
protected:
    TestHost host_;
};

TEST_P(FaultSweep, EveryHostCallFailingInEveryWayIsSurvived) {
    const Scenario& scenario = GetParam();

    // Baseline: no failure. It must succeed, and its log names the call at every position.
    Outcome baseline;
    int64_t count = 0;
    int64_t first = 0;
    std::vector<HostCall> log;
    {
        SweepRun run(host_, scenario);
        first = run.PositionOf(0);
        baseline = run.Command();
        count = run.CallsSoFar();
        EXPECT_TRUE(run.MessageTerminated());
        log = host_.Calls();
        run.Finish();
        ExpectBalanced(host_, scenario.name + " without failure", 0, 0);
        if (scenario.command == ZR_CMD_DECLARE_PARAMS) {
            EXPECT_TRUE(run.DeclaredNamesTerminated());
        }
    }
    ASSERT_EQ(baseline, Returned(0)) << scenario.name;
    ASSERT_GT(count, 0) << scenario.name;
    ASSERT_EQ(log.size(), static_cast<size_t>(first + count)) << "every call is logged";

    int64_t sites = 0;
    int64_t faults = 0;
    const std::vector<Site> all_sites = SitesOf(log, first, count);
    for (size_t index = 0; index < all_sites.size(); ++index) {
        const Site& site = all_sites[index];
        bool tried = false;
        for (size_t k = 0; k < std::size(kAllKinds); ++k) {
            const FaultKind kind = kAllKinds[k];
            if (!TestHost::Allows(site.call.name, kind)) continue;
            tried = true;
            ++faults;
            ++ProcessTotals().by_kind[k];
            std::ostringstream where;
            where << scenario.name << ", call " << index + 1 << " (" << site.call.name
                  << (site.call.text.empty() ? "" : " ") << site.call.text << ") fails with "
                  << KindName(kind);

            SweepRun run(host_, scenario);
            const int64_t position = run.PositionOf(static_cast<int64_t>(index) + 1);
            host_.FailAt(position, Fault{kind, kFaultCode});
            const Outcome outcome = run.Command();

            const std::vector<AppliedFault> applied = host_.AppliedFaults();
            ASSERT_EQ(applied.size(), 1u) << where.str();
            ASSERT_EQ(applied[0].name, site.call.name) << where.str() << ": the run diverged";
            EXPECT_EQ(outcome, Expected(scenario, site, kind, baseline)) << where.str();
            EXPECT_TRUE(run.MessageTerminated()) << where.str();
            if (scenario.command == ZR_CMD_DECLARE_PARAMS) {
                EXPECT_TRUE(run.DeclaredNamesTerminated()) << where.str();
            }
            run.Finish();

            const bool error_kind = kind == FaultKind::kError || kind == FaultKind::kNull;
            const int64_t refused_param_releases =
                site.call.name == "ReleaseParam" && error_kind ? 1 : 0;
            const int64_t releases_after_refusal = site.call.name == "AcquireService" &&
                                                           site.call.text == ZR_PARAM_UTILS_SUITE &&
                                                           error_kind
                                                       ? 1
                                                       : 0;
            ExpectBalanced(host_, where.str(), refused_param_releases, releases_after_refusal);
            if (::testing::Test::HasFailure()) return;  // one failing run tells enough
        }
        if (tried) ++sites;
    }

    if (scenario.Iterates()) {
        for (const LibraryFault& fault : LibraryFaults()) {
            ++sites;
            ++faults;
            ++ProcessTotals().library;
            const std::string where = scenario.name + ", " + fault.name;
            SweepRun run(host_, scenario);
            fault.inject();
            const Outcome outcome = run.Command();
            zr_testing::ResetWorldSeams();
            EXPECT_EQ(outcome, fault.expected) << where;
            EXPECT_TRUE(run.MessageTerminated()) << where;
            run.Finish();
            ExpectBalanced(host_, where, 0, 0);
        }
    }

    ProcessTotals().commands += 1;
    ProcessTotals().call_sites += sites;
    ProcessTotals().faults += faults;
    std::printf("%-40s %4lld host calls, %4lld call sites, %5lld faults survived\n",
                scenario.name.c_str(), static_cast<long long>(count), static_cast<long long>(sites),
                static_cast<long long>(faults));
}

std::vector<Scenario> Scenarios() {
    std::vector<Scenario> list;
    auto add = [&](Scenario s) { list.push_back(std::move(s)); };

    Scenario startup;
    startup.name = "StartUp";
    startup.command = ZR_CMD_STARTUP;
    startup.start_first = false;
    add(startup);

    Scenario about;
    about.name = "About";
    about.command = ZR_CMD_ABOUT;
    add(about);
    about.name = "AboutLongText";
    about.long_texts = true;
    add(about);

    Scenario declare;
    declare.name = "DeclareParameters";
    declare.command = ZR_CMD_DECLARE_PARAMS;
    add(declare);
    declare.name = "DeclareParametersLongTexts";
    declare.long_texts = true;
    add(declare);

    for (const bool reverse : {true, false}) {
        Scenario refresh;
        refresh.command = reverse ? ZR_CMD_UPDATE_PARAMS_UI : ZR_CMD_PARAMS_CHANGED;
        refresh.reverse = reverse;
        refresh.name = reverse ? "RefreshReverseOn" : "RefreshReverseOff";
        add(refresh);
        refresh.name += "LongTexts";
        refresh.long_texts = true;
        add(refresh);
    }

    // Sizing: grown (reverse, 90 degrees, each limit and with optimal pixels) and not grown.
    for (const int32_t command : {ZR_CMD_PREPARE_FRAME, ZR_CMD_NEGOTIATE_REGION}) {
        const std::string stem = command == ZR_CMD_PREPARE_FRAME ? "PrepareFrame" : "Negotiate";
        Scenario sizing;
        sizing.command = command;
        sizing.fov = 90 << 16;
        sizing.reverse = true;
        sizing.resize = kResizeMax2x;
        sizing.name = stem + "Grown";
        add(sizing);
        sizing.optimal = true;
        sizing.resize = kResizeUnlimited;
        sizing.name = stem + "GrownOptimal";
        add(sizing);
        sizing.optimal = false;
        sizing.resize = kResizeOff;
        sizing.name = stem + "NotGrown";
        add(sizing);
    }

    // Renders: both paths, every depth, every mode; plus the copy and the clear.
    struct Mode {
        const char* name;
        bool reverse;
        bool optimal;
    };
    const Mode modes[] = {{"Forward", false, false},
                          {"Reverse", true, false},
                          {"ForwardOptimal", false, true},
                          {"ReverseOptimal", true, true}};
    const std::pair<int32_t, const char*> depths[] = {
        {ZR_DEPTH_8, "8"}, {ZR_DEPTH_16, "16"}, {ZR_DEPTH_FLOAT, "Float"}};
    for (const int32_t command : {ZR_CMD_RENDER_FRAME, ZR_CMD_RENDER_REGION}) {
        const std::string stem = command == ZR_CMD_RENDER_FRAME ? "RenderFrame" : "RenderRegion";
        for (const auto& [depth, depth_name] : depths) {
            for (const Mode& mode : modes) {
                Scenario render;
                render.command = command;
                render.depth = depth;
                // 120 degrees on a 6 x 4 layer: the corners lie outside the lens, the middle
                // inside, and the forward mappings ask for area samples at high quality.
                render.fov = 120 << 16;
                render.reverse = mode.reverse;
                render.optimal = mode.optimal;
                render.name = stem + depth_name + mode.name;
                add(render);
            }
        }
        Scenario copy;
        copy.command = command;
        copy.depth = ZR_DEPTH_16;
        copy.fov = 0;
        copy.name = stem + "Copy";
        add(copy);
        Scenario clear = copy;
        clear.fov = kFov180;
        clear.name = stem + "Clear";
        add(clear);
    }
    return list;
}

INSTANTIATE_TEST_SUITE_P(Commands, FaultSweep, ::testing::ValuesIn(Scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& scenario) {
                             return scenario.param.name;
                         });

/// Commands that need the global block, sent before start-up: the effect must not reach through
/// the missing handle, and must leave nothing held.
TEST(FaultSweepUnstarted, CommandsBeforeStartUpTouchNothingThroughANullHandle) {
    TestHost host;
    for (const int32_t command : {ZR_CMD_ABOUT, ZR_CMD_DECLARE_PARAMS, ZR_CMD_UPDATE_PARAMS_UI,
                                  ZR_CMD_PARAMS_CHANGED, ZR_CMD_SHUTDOWN}) {
        Scenario scenario;
        scenario.name = "command " + std::to_string(command) + " before start-up";
        scenario.command = command;
        scenario.start_first = false;
        SweepRun run(host, scenario);
        const Outcome outcome = run.Command();
        EXPECT_EQ(outcome.ending, Ending::kReturned) << scenario.name;
        EXPECT_TRUE(run.MessageTerminated()) << scenario.name;
        EXPECT_EQ(host.request.global_handle, nullptr) << scenario.name;
        ExpectBalanced(host, scenario.name, 0, 0);
    }
}

}  // namespace
}  // namespace lentora::test
