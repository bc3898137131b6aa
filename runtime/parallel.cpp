// SPDX-License-Identifier: Apache-2.0
// The host runtime's parallel loop: oneTBB, or plain threads under the thread sanitizer.
#include "parallel.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#define LENTORA_PLAIN_THREADS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LENTORA_PLAIN_THREADS 1
#endif
#endif

namespace lentora::host::detail {

namespace {

[[maybe_unused]] void RunOnPlainThreads(int64_t count, tbb::task_arena* arena,
                                        const std::function<void(int64_t)>& body) {
    const int64_t allowed = arena != nullptr ? arena->max_concurrency()
                                             : std::max(1u, std::thread::hardware_concurrency());
    const int64_t workers = std::clamp<int64_t>(allowed, 1, count);
    std::atomic<int64_t> next{0};
    std::atomic<bool> stop{false};
    std::exception_ptr first_exception;
    std::mutex exception_mutex;
    auto work = [&] {
        for (int64_t i = next++; i < count && !stop; i = next++) {
            // The same boundary oneTBB has: the first exception ends the loop and reaches the
            // caller.
            try {
                body(i);
            } catch (...) {
                std::lock_guard lock(exception_mutex);
                if (!first_exception) first_exception = std::current_exception();
                stop = true;
            }
        }
    };
    std::vector<std::thread> threads;
    for (int64_t t = 1; t < workers; ++t) threads.emplace_back(work);
    work();
    for (std::thread& thread : threads) thread.join();
    if (first_exception) std::rethrow_exception(first_exception);
}

[[maybe_unused]] void RunOnTbb(int64_t count, tbb::task_arena* arena,
                               const std::function<void(int64_t)>& body) {
    auto loop = [&] {
        tbb::parallel_for(
            tbb::blocked_range<int64_t>(0, count, 1),
            [&](const tbb::blocked_range<int64_t>& range) {
                for (int64_t i = range.begin(); i != range.end(); ++i) body(i);
            },
            tbb::simple_partitioner());
    };
    if (arena != nullptr) {
        arena->execute(loop);
    } else {
        loop();
    }
}

}  // namespace

void ParallelFor(int64_t count, tbb::task_arena* arena, const std::function<void(int64_t)>& body) {
    if (count <= 0) {
        return;
    }
#ifdef LENTORA_PLAIN_THREADS
    RunOnPlainThreads(count, arena, body);
#else
    RunOnTbb(count, arena, body);
#endif
}

}  // namespace lentora::host::detail
