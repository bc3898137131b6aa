// SPDX-License-Identifier: Apache-2.0
// PluginDataEntryFunction and the registration record.
#include "entry/registration.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "entry/entry.h"

namespace lentora {
namespace {

/// One callback call as the host received it.
struct Received {
    void* context;
    // The texts are copied so that the record does not depend on the caller's pointers after the
    // call; none of them may be null.
    std::string name, unique_name, category, entry_point;
    int32_t kind, major, minor, value;
};

std::vector<Received> g_received;
std::vector<ZR_Err> g_results;  ///< results of the callback calls, in order; 0 once used up

// Logs the call, then answers with the result at the same position: with g_results {0, 8} the
// first call gets 0, the second 8 and a third would get 0.
ZR_Err Callback(void* context, const char* name, const char* unique_name, const char* category,
                const char* entry_point, int32_t kind, int32_t major, int32_t minor,
                int32_t value) {
    g_received.push_back(
        {context, name, unique_name, category, entry_point, kind, major, minor, value});
    const size_t call = g_received.size() - 1;
    return call < g_results.size() ? g_results[call] : 0;
}

ZR_Err ThrowingCallback(void*, const char*, const char*, const char*, const char*, int32_t, int32_t,
                        int32_t, int32_t) {
    throw std::runtime_error("host callback failed");
}

class RegistrationTest : public ::testing::Test {
protected:
    // Both vectors are globals and outlive a test, so leftovers would shift the positions Callback
    // looks up.
    void SetUp() override {
        g_received.clear();
        g_results.clear();
    }
};

TEST_F(RegistrationTest, HandsTheOneEntryWithItsNineArguments) {
    int context = 0;
    EXPECT_EQ(PluginDataEntryFunction(&context, Callback), 0);
    ASSERT_EQ(g_received.size(), 1u);
    const Received& r = g_received[0];
    EXPECT_EQ(r.context, &context);
    EXPECT_EQ(r.name, "$$$/VX/Effect/Name/Lentora=Lentora");
    EXPECT_EQ(r.unique_name, "VELK Lentora");
    EXPECT_EQ(r.category, "$$$/Talveno/FiltersAndEffects/Category/Distort=Distort");
    EXPECT_EQ(r.entry_point, "FilterMain");
    EXPECT_EQ(r.kind, 0x65464B54);
    EXPECT_EQ(r.major, 13);
    EXPECT_EQ(r.minor, 21);
    EXPECT_EQ(r.value, 0);
}

TEST_F(RegistrationTest, ReturnsTheCallbacksCode) {
    g_results = {7};
    EXPECT_EQ(PluginDataEntryFunction(nullptr, Callback), 7);
    EXPECT_EQ(g_received.size(), 1u);
}

// The first nonzero code is returned and the remaining entries are not offered: {3} stops at "a",
// {0, 8} stops at "b", and "c" is never reached.
TEST_F(RegistrationTest, FirstFailingEntryEndsTheRegistration) {
    RegistrationRecord record;
    for (const char* name : {"a", "b", "c"}) record.entries.push_back({name, name, "", "", 0});

    g_results = {3};
    EXPECT_EQ(Register(record, nullptr, Callback), 3);
    EXPECT_EQ(g_received.size(), 1u);

    // Callback derives its position from the size of this vector, so it must be empty before the
    // second run.
    g_received.clear();
    g_results = {0, 8};
    EXPECT_EQ(Register(record, nullptr, Callback), 8);
    ASSERT_EQ(g_received.size(), 2u);
    EXPECT_EQ(g_received[1].name, "b");
}

TEST_F(RegistrationTest, EmptyRecordMakesNoCall) {
    EXPECT_EQ(Register(RegistrationRecord{}, nullptr, Callback), 0);
    // A null callback is no error here because there is no entry to call it for.
    EXPECT_EQ(Register(RegistrationRecord{}, nullptr, nullptr), 0);
    EXPECT_TRUE(g_received.empty());
}

// The entry point turns both cases into kErrBadCall; an exception must not leave it, as the host
// may not be able to handle one.
TEST_F(RegistrationTest, NoCallbackOrAThrowingOneBecomesAnErrorCode) {
    EXPECT_EQ(PluginDataEntryFunction(nullptr, nullptr), kErrBadCall);
    EXPECT_EQ(PluginDataEntryFunction(nullptr, ThrowingCallback), kErrBadCall);
}

}  // namespace
}  // namespace lentora
