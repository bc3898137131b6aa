// SPDX-License-Identifier: Apache-2.0
// Shared fixture of the render tests: a test host set up for the reference lens (1920 x 1080, field
// of view 90, horizontal, view centre (960, 540)), the host-library seams reset around each test,
// and wrappers around the host's iterations that record the arguments the effect passes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hostlibs/testing.h"
#include "tests/support/test_host.h"

namespace lentora::test {

inline constexpr int32_t kFixed = 65536;
inline const std::string kSamplingSuite = ZR_SAMPLING_FLOAT_SUITE;
inline const std::string kIterateSuite = ZR_ITERATE_FLOAT_SUITE;

/// What one iteration call received, and what held while it ran.
struct IterationCapture {
    int calls = 0;
    std::string name;
    const HostRequest* request = nullptr;
    int32_t progress_base = -1;
    int32_t progress_final = -1;
    const ZR_LayerDef* source = nullptr;
    const ZR_Rect* area = nullptr;
    void* refcon = nullptr;
    ZR_Kernel8 kernel8 = nullptr;
    ZR_Kernel16 kernel16 = nullptr;
    ZR_KernelFloat kernel_float = nullptr;
    ZR_LayerDef* output = nullptr;
    int live_views = -1;         ///< views alive when the host started iterating
    int64_t sampling_held = -1;  ///< float sampling grants minus releases at that time
};

/// Replaces the host's three iterations with recorders that forward to the host's own.
void CaptureIterations(TestHost& host);
/// The capture of the last iteration call.
IterationCapture& Captured();

/// A test host with the reference lens and a fresh set of host-library seams.
class RenderTest : public ::testing::Test {
protected:
    RenderTest();
    ~RenderTest() override;

    /// Puts a layer of the given depth and size into parameter 0 and the request.
    TestLayer& UseInput(int32_t depth, int32_t width, int32_t height);
    void SetLens(double fov_degrees, bool reverse, bool optimal, int32_t resize = 1);
    /// Failed verifications recorded since the test began.
    const std::vector<zr_testing::FailedVerification>& Verifications() const {
        return verifications_;
    }
    const std::vector<std::string>& ReportedExceptions() const { return exceptions_; }
    /// Every view destroyed and every float service given back as often as it was granted.
    void ExpectNothingHeld() const;

    TestHost host;
    TestLayer input;

private:
    std::vector<zr_testing::FailedVerification> verifications_;
    std::vector<std::string> exceptions_;
};

}  // namespace lentora::test
