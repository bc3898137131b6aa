// The program's loops over the rows of an image: in parallel on oneTBB, or on the calling thread
// in thread-sanitizer builds, since Debian's oneTBB is not built for the sanitizer and its own
// synchronisation would show as races. Every body writes only its own rows.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cstdint>

#if defined(__SANITIZE_THREAD__)
#define LENTORA_CLI_SERIAL_ROWS 1
#endif

namespace lentora::cli {

/// Rows per task; a row of a small image is little work.
inline constexpr int32_t kRowsPerTask = 16;

/// Runs body(row) for every row in [0, height).
template <typename Body>
void ForEachRow(int32_t height, const Body& body) {
#ifdef LENTORA_CLI_SERIAL_ROWS
    for (int32_t y = 0; y < height; ++y) body(y);
#else
    tbb::parallel_for(tbb::blocked_range<int32_t>(0, height, kRowsPerTask),
                      [&](const tbb::blocked_range<int32_t>& rows) {
                          for (int32_t y = rows.begin(); y != rows.end(); ++y) body(y);
                      });
#endif
}

}  // namespace lentora::cli
