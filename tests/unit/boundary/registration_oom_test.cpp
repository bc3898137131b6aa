// SPDX-License-Identifier: Apache-2.0
// PluginDataEntryFunction under exhausted memory: every allocation of the registration in turn
// fails, and each failure comes back as the out-of-memory code, never as an exception.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "entry/entry.h"

namespace {

/// When nonzero, the allocation with this number (from 1) fails; counting starts when armed.
long g_fail_at = 0;
long g_allocations = 0;

int g_calls = 0;

ZR_Err Callback(void*, const char*, const char*, const char*, const char*, int32_t, int32_t,
                int32_t, int32_t) {
    ++g_calls;
    return 0;
}

}  // namespace

void* operator new(std::size_t size) {
    if (g_fail_at != 0 && ++g_allocations == g_fail_at) throw std::bad_alloc();
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}

// The replacement new allocates with malloc, so free is the matching release; GCC cannot see that
// through the replacement and warns.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
#pragma GCC diagnostic pop

namespace {

TEST(RegistrationOutOfMemory, EveryFailedAllocationReturnsFour) {
    int failures = 0;
    for (long fail_at = 1; fail_at < 100; ++fail_at) {
        g_calls = 0;
        g_allocations = 0;
        g_fail_at = fail_at;
        const ZR_Err result = PluginDataEntryFunction(nullptr, Callback);
        const long made = g_allocations;
        g_fail_at = 0;
        if (made < fail_at) {
            // Fewer allocations than the one meant to fail: the registration went through.
            EXPECT_EQ(result, 0);
            EXPECT_EQ(g_calls, 1);
            break;
        }
        EXPECT_EQ(result, 4) << "allocation " << fail_at;
        EXPECT_EQ(g_calls, 0) << "allocation " << fail_at;
        ++failures;
    }
    EXPECT_GT(failures, 0);
}

}  // namespace
