// SPDX-License-Identifier: Apache-2.0
// The settings snapshot: conversions, read order and the stop at the first error.
#include <stdexcept>

#include "fixture.h"
#include "params/params.h"

namespace lentora::test {
namespace {

/// A snapshot whose every field differs from anything the reads below produce.
LensSettings Sentinel() {
    LensSettings s;
    s.fov_degrees = -123.0;
    s.reverse = false;
    s.optimal = false;
    s.orientation = -5;
    s.center_x = -7.0f;
    s.center_y = -8.0f;
    s.resize = -9;
    return s;
}

class SettingsTest : public Foundation {
protected:
    // Raw values are 16.16 fixed point: 0x5A0000 / 65536 is 90 degrees and 960 << 16 is 960
    // pixels. One test calls this again by hand after a reset.
    void SetUp() override {
        host.request.current_time = 48;
        host.request.time_step = 2;
        host.request.time_scale = 25;
        host.SetFov(0x5A0000);
        host.SetReverse(1);
        host.SetOptimal(1);
        host.SetOrientation(2);
        host.SetResize(3);
        host.SetCenter(960 << 16, 540 << 16);
    }

    // The three values after the index are the time, step and scale set in SetUp, so a read at
    // another time would not match.
    HostCall Read(int64_t index) const { return Call("ReadParam", {index, 48, 2, 25}); }
    static HostCall Release(int64_t index) { return Call("ReleaseParam", {index}); }
};

// Each parameter is released before the next is read, so at most one is held at a time. In this
// order they fill the angle, reverse, optimal, orientation, resize and the center.
TEST_F(SettingsTest, ReadsAndReleasesInTheOrderOneTwoFiveThreeSixFour) {
    LensSettings settings = Sentinel();
    EXPECT_EQ(ReadSettings(host.request, settings), 0);

    std::vector<HostCall> expected;
    for (const int64_t index : {1, 2, 5, 3, 6, 4}) {
        expected.push_back(Read(index));
        expected.push_back(Release(index));
    }
    EXPECT_EQ(host.Calls(), expected);
    EXPECT_EQ(host.OutstandingParams(), 0);
    EXPECT_EQ(host.BadEffectRefs(), 0);
    EXPECT_EQ(settings.fov_degrees, 90.0);
    EXPECT_TRUE(settings.reverse);
    EXPECT_TRUE(settings.optimal);
    EXPECT_EQ(settings.orientation, 2);
    EXPECT_EQ(settings.resize, 3);
    EXPECT_EQ(settings.center_x, 960.0f);
    EXPECT_EQ(settings.center_y, 540.0f);
}

TEST_F(SettingsTest, ConvertsTheRawValues) {
    struct Case {
        int32_t fov, checkbox, choice, center;
        double fov_degrees;
        bool on;
        float center_pixels;
    };
    // Division by 65536 turns 0xB3FFFF into 179 + 65535/65536 and -(3 << 15) into -1.5. (4096 <<
    // 16) + 1 gives 4096.0f, as floats just above 4096 are 1/2048 apart and the last bit is
    // rounded off. Nonzero checkboxes count as on, even -7, and the choices 9 and -1 pass through
    // without clamping.
    const Case cases[] = {
        {0x5A0000, 1, 1, 960 << 16, 90.0, true, 960.0f},
        {0xB3FFFF, -7, 3, 540 << 16, 179.99998474121094, true, 540.0f},
        {0, 0, 4, (4096 << 16) + 1, 0.0, false, 4096.0f},
        {-0x10000, 0x10000, 9, -(3 << 15), -1.0, true, -1.5f},
        {1, 2, -1, 1, 1.52587890625e-5, true, static_cast<float>(1.0 / 65536.0)},
    };
    for (const Case& c : cases) {
        host.SetFov(c.fov);
        host.SetReverse(c.checkbox);
        host.SetOptimal(c.checkbox);
        host.SetOrientation(c.choice);
        host.SetResize(c.choice);
        host.SetCenter(c.center, c.center);
        // A fresh sentinel per case keeps a value from the previous round from passing for a new
        // one.
        LensSettings settings = Sentinel();
        ASSERT_EQ(ReadSettings(host.request, settings), 0);
        EXPECT_EQ(settings.fov_degrees, c.fov_degrees) << c.fov;
        EXPECT_EQ(settings.reverse, c.on) << c.checkbox;
        EXPECT_EQ(settings.optimal, c.on) << c.checkbox;
        EXPECT_EQ(settings.orientation, c.choice);
        EXPECT_EQ(settings.resize, c.choice);
        EXPECT_EQ(settings.center_x, c.center_pixels) << c.center;
        EXPECT_EQ(settings.center_y, c.center_pixels) << c.center;
    }
}

// The third read is that of parameter 5, the optimal checkbox. A failed read leaves nothing to
// release, so the log ends with it; fields already read keep their values and the later ones stay
// at the sentinel.
TEST_F(SettingsTest, FailedReadOfOptimalStopsBeforeReleasingIt) {
    host.FailCall("ReadParam", 3, {FaultKind::kError, 11});
    LensSettings settings = Sentinel();

    EXPECT_EQ(ReadSettings(host.request, settings), 11);

    EXPECT_EQ(host.Calls(),
              (std::vector<HostCall>{Read(1), Release(1), Read(2), Release(2), Read(5)}));
    EXPECT_EQ(settings.fov_degrees, 90.0);
    EXPECT_TRUE(settings.reverse);
    const LensSettings untouched = Sentinel();
    EXPECT_EQ(settings.optimal, untouched.optimal);
    EXPECT_EQ(settings.orientation, untouched.orientation);
    EXPECT_EQ(settings.resize, untouched.resize);
    EXPECT_EQ(settings.center_x, untouched.center_x);
    EXPECT_EQ(settings.center_y, untouched.center_y);
    EXPECT_EQ(host.OutstandingParams(), 0);
}

// A value is stored before its parameter is released, so the field survives a failing release
// while the error still stops the sequence.
TEST_F(SettingsTest, FailedReleaseKeepsItsFieldAndStops) {
    {
        host.FailCall("ReleaseParam", 2, {FaultKind::kError, 12});
        LensSettings settings = Sentinel();
        EXPECT_EQ(ReadSettings(host.request, settings), 12);
        EXPECT_TRUE(settings.reverse);
        EXPECT_EQ(host.Count("ReadParam"), 2);
        EXPECT_EQ(settings.orientation, Sentinel().orientation);
    }
    host.Reset();
    SetUp();
    {
        // The sixth release is the last, so the fields, the center included, are already filled
        // when 13 comes back.
        host.FailCall("ReleaseParam", 6, {FaultKind::kError, 13});
        LensSettings settings = Sentinel();
        EXPECT_EQ(ReadSettings(host.request, settings), 13);
        EXPECT_EQ(settings.center_x, 960.0f);
        EXPECT_EQ(settings.center_y, 540.0f);
        EXPECT_EQ(host.Count("ReadParam"), 6);
    }
}

// Three parameters were read and released before the fourth read throws, so nothing is held while
// the exception passes to the caller.
TEST_F(SettingsTest, ExceptionOfReadParamPassesThroughHoldingNothing) {
    host.FailCall("ReadParam", 4, {FaultKind::kThrowRuntime});
    LensSettings settings = Sentinel();
    EXPECT_THROW(ReadSettings(host.request, settings), std::runtime_error);
    EXPECT_EQ(host.Count("ReleaseParam"), 3);
    EXPECT_EQ(host.OutstandingParams(), 0);
}

}  // namespace
}  // namespace lentora::test
