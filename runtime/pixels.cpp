// SPDX-License-Identifier: Apache-2.0
// The pixel toolkit's out-of-line parts: names, rectangles, the row loop and the memory budget.
#include "lentora_host/pixels.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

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

/// No limit, as a headroom.
constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();

/// A control group's limit at or above this many bytes is none.
constexpr uint64_t kNoCgroupLimit = uint64_t{1} << 62;

/// The text of a small file of the kernel's (/proc, a control group's), at most 64 KiB of it;
/// nothing when it cannot be opened.
std::optional<std::string> ReadKernelFile(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) return std::nullopt;
    std::string text;
    char chunk[4096];
    size_t length = 0;
    while (text.size() < 65536 && (length = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        text.append(chunk, length);
    }
    std::fclose(file);
    return text;
}

/// A count of bytes as a control group's file holds it ("1073741824\n"); nothing for "max" or
/// any other text.
std::optional<uint64_t> ParseBytes(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

/// The value of key in a memory.stat text (lines of "key value"); 0 when it is missing.
uint64_t StatValue(std::string_view stat, std::string_view key) {
    while (!stat.empty()) {
        const size_t end = std::min(stat.find('\n'), stat.size());
        std::string_view line = stat.substr(0, end);
        stat.remove_prefix(std::min(end + 1, stat.size()));
        if (line.size() > key.size() && line.substr(0, key.size()) == key &&
            line[key.size()] == ' ') {
            return ParseBytes(line.substr(key.size() + 1)).value_or(0);
        }
    }
    return 0;
}

/// The names of a memory controller's files: its limit, its usage, and the page-cache entries of
/// its memory.stat.
struct MemoryFileNames {
    const char* limit;
    const char* usage;
    std::array<const char*, 2> cache;
};

constexpr MemoryFileNames kUnifiedNames{
    "memory.max", "memory.current", {"active_file", "inactive_file"}};
// A v1 group's usage counts its descendants'; memory.stat's "total_" entries do too.
constexpr MemoryFileNames kV1Names{
    "memory.limit_in_bytes", "memory.usage_in_bytes", {"total_active_file", "total_inactive_file"}};

/// What one group folder leaves of its limit; kUnlimited when it sets none.
uint64_t GroupHeadroom(const std::string& folder, const MemoryFileNames& names) {
    const std::optional<std::string> limit_text = ReadKernelFile(folder + "/" + names.limit);
    const std::optional<uint64_t> limit = limit_text ? ParseBytes(*limit_text) : std::nullopt;
    // v1 writes "no limit" as the largest count of pages (9223372036854771712 with 4 KiB pages).
    if (!limit || *limit >= kNoCgroupLimit) return kUnlimited;
    const std::optional<std::string> usage_text = ReadKernelFile(folder + "/" + names.usage);
    uint64_t used = usage_text ? ParseBytes(*usage_text).value_or(0) : 0;
    // Page cache is charged to the group, and a group that has read or written files holds it up
    // to its limit; the kernel drops it before it ends a process, so it counts as free, as
    // /proc/meminfo's MemAvailable counts it.
    if (const std::optional<std::string> stat = ReadKernelFile(folder + "/memory.stat")) {
        uint64_t cache = 0;
        for (const char* key : names.cache) cache += StatValue(*stat, key);
        used -= std::min(used, cache);
    }
    return *limit > used ? *limit - used : 0;
}

/// The least headroom of the group at path (as /proc/self/cgroup gives it) under root and of
/// each ancestor up to root itself, since an ancestor's limit applies to all below it.
uint64_t HierarchyHeadroom(const std::string& root, std::string_view path,
                           const MemoryFileNames& names) {
    // A path outside the namespace's root ("/../x") names no folder below root; only the root's
    // own limit is then known. A removed group's " (deleted)" folder is missing, as no limit.
    if (path.find("/..") != std::string_view::npos) path = "/";
    uint64_t headroom = kUnlimited;
    while (true) {
        headroom = std::min(headroom, GroupHeadroom(root + std::string(path), names));
        if (path.empty() || path == "/") break;
        path = path.substr(0, path.rfind('/'));
    }
    return headroom;
}

}  // namespace

uint64_t CgroupMemoryHeadroom(const CgroupFiles& files) {
    const std::optional<std::string> membership = ReadKernelFile(files.membership);
    if (!membership) return kUnlimited;
    uint64_t headroom = kUnlimited;
    // One line per hierarchy: "ID:CONTROLLERS:PATH"; the unified one is "0::PATH".
    std::string_view lines = *membership;
    while (!lines.empty()) {
        const size_t end = std::min(lines.find('\n'), lines.size());
        const std::string_view line = lines.substr(0, end);
        lines.remove_prefix(std::min(end + 1, lines.size()));
        const size_t first = line.find(':');
        const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view id = line.substr(0, first);
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view path = line.substr(second + 1);
        if (path.empty() || path.front() != '/') continue;
        if (id == "0" && controllers.empty()) {
            headroom =
                std::min(headroom, HierarchyHeadroom(files.unified_root, path, kUnifiedNames));
            continue;
        }
        // The v1 hierarchy of the memory controller, alone or mounted with others ("cpu,memory").
        std::string_view rest = controllers;
        while (!rest.empty()) {
            const size_t comma = std::min(rest.find(','), rest.size());
            if (rest.substr(0, comma) == "memory") {
                headroom = std::min(headroom, HierarchyHeadroom(files.memory_root, path, kV1Names));
                break;
            }
            rest.remove_prefix(std::min(comma + 1, rest.size()));
        }
    }
    return headroom;
}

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
    if (const uint64_t headroom = CgroupMemoryHeadroom(); headroom != kUnlimited) {
        memory = std::min(memory, static_cast<double>(headroom));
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
