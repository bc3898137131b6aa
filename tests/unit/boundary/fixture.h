// SPDX-License-Identifier: Apache-2.0
// The fixture of the foundation tests: a fresh test host per test, and a start-up helper.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "entry/entry.h"
#include "tests/support/test_host.h"

namespace lentora::test {

class Foundation : public ::testing::Test {
protected:
    /// Sends command 1 and forgets the calls it made, so a test sees only its own.
    void Start() {
        ASSERT_EQ(host.Dispatch(FilterMain, ZR_CMD_STARTUP), 0);
        ASSERT_NE(host.request.global_handle, nullptr);
        host.ClearLog();
    }

    /// Bytes of a record, for byte-wise comparisons.
    template <typename Record>
    static std::vector<uint8_t> Bytes(const Record& record) {
        std::vector<uint8_t> bytes(sizeof record);
        std::memcpy(bytes.data(), &record, sizeof record);
        return bytes;
    }

    TestHost host;
};

/// A call as the test host records it, for comparisons with the log.
inline HostCall Call(std::string name, std::vector<int64_t> args = {}, std::string text = {}) {
    return {std::move(name), std::move(args), std::move(text)};
}

}  // namespace lentora::test
