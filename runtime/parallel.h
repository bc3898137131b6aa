// SPDX-License-Identifier: Apache-2.0
// The one parallel loop of the host runtime: iterations, conversions and downsampling run their
// bands of rows through it.
#pragma once

#include <oneapi/tbb/task_arena.h>

#include <cstdint>
#include <functional>

namespace lentora::host::detail {

/// Runs body(i) for every i in [0, count), each index once, in parallel on arena (null: oneTBB's
/// default arena). An exception from body stops the loop and is rethrown here.
///
/// Under the thread sanitizer, which cannot see the synchronisation inside the uninstrumented
/// oneTBB library and would report its internals, the same work runs on plain threads (as many as
/// the arena allows), so that a race in the host's or the effect's code stays visible.
void ParallelFor(int64_t count, tbb::task_arena* arena, const std::function<void(int64_t)>& body);

}  // namespace lentora::host::detail
