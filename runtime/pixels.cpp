// The pixel toolkit's out-of-line parts: names, rectangles, the row loop and the memory budget.
#include "lentora_host/pixels.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "lentora_host/errors.h"
#include "parallel.h"

namespace lentora::host {

namespace {

/// Rows handed to one task; a row of a small image is little work.
constexpr int32_t kRowsPerTask = 16;

/// A "Name:   N kB" entry of /proc/meminfo in bytes, or -1 when it is missing.
double MeminfoBytes(const char* name) {
    std::FILE* file = std::fopen("/proc/meminfo", "r");
    if (file == nullptr) return -1.0;
    char line[256];
    double bytes = -1.0;
    const size_t length = std::strlen(name);
    while (std::fgets(line, sizeof line, file) != nullptr) {
        if (std::strncmp(line, name, length) == 0 && line[length] == ':') {
            bytes = std::strtod(line + length + 1, nullptr) * 1024.0;
            break;
        }
    }
    std::fclose(file);
    return bytes;
}

}  // namespace

const char* DepthName(PixelDepth depth) {
    switch (depth) {
        case PixelDepth::k8:
            return "8";
        case PixelDepth::k16:
            return "16";
        case PixelDepth::kFloat:
            break;
    }
    return "float";
}

Rect Intersect(const Rect& a, const Rect& b) {
    Rect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
           std::min(a.bottom, b.bottom)};
    if (r.Empty()) {
        return Rect{};
    }
    return r;
}

ZR_Rect Clip(const ZR_Rect& a, const ZR_Rect& b) {
    return ZR_Rect{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                   std::min(a.bottom, b.bottom)};
}

void ForEachRow(int32_t rows, const std::function<void(int32_t)>& body) {
    const int64_t tasks = (int64_t{rows} + kRowsPerTask - 1) / kRowsPerTask;
    detail::ParallelFor(tasks, nullptr, [&](int64_t task) {
        const auto first = static_cast<int32_t>(task * kRowsPerTask);
        const int32_t last = std::min(rows, first + kRowsPerTask);
        for (int32_t y = first; y < last; ++y) body(y);
    });
}

uint64_t MemoryBudget() {
    double memory = std::numeric_limits<double>::infinity();
    if (const double available = MeminfoBytes("MemAvailable"); available >= 0.0) {
        memory = available + std::max(0.0, MeminfoBytes("SwapFree"));
    } else {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long page_size = sysconf(_SC_PAGESIZE);
        if (pages > 0 && page_size > 0) {
            memory = static_cast<double>(pages) * static_cast<double>(page_size);
        }
    }
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        memory = std::min(memory, static_cast<double>(limit.rlim_cur));
    }
    if (!(memory < 18446744073709549568.0)) {
        return std::numeric_limits<uint64_t>::max();
    }
    return static_cast<uint64_t>(memory);
}

void CheckFitsInMemory(const char* what, int32_t width, int32_t height, PixelDepth depth,
                       uint64_t bytes) {
    const uint64_t budget = MemoryBudget();
    if (bytes <= budget) {
        return;
    }
    char text[200];
    std::snprintf(text, sizeof text,
                  "%s of %d x %d pixels (%s) needs %.0f MiB; only %.0f MiB of memory are available",
                  what, width, height, DepthName(depth), static_cast<double>(bytes) / 1048576.0,
                  static_cast<double>(budget) / 1048576.0);
    throw HostError(text, kErrOutOfMemory);
}

}  // namespace lentora::host
