// SPDX-License-Identifier: Apache-2.0
// Loading a module: dlopen, registration through PluginDataEntryFunction, entry-point lookup.
#include "lentora_host/module.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "lentora_host/errors.h"

namespace lentora::host {

namespace {

/// The loader's reason, on one line: without the file name it starts with (the message names the
/// module already) and with any control byte of what remains escaped.
std::string LoaderError(const std::string& file = {}) {
    const char* text = dlerror();
    std::string_view reason = text != nullptr ? text : "unknown loader error";
    if (!file.empty() && reason.size() > file.size() + 2 && reason.starts_with(file) &&
        reason.substr(file.size(), 2) == ": ") {
        reason.remove_prefix(file.size() + 2);
    }
    const std::string quoted = QuotedName(reason);
    return quoted.substr(1, quoted.size() - 2);
}

ZR_Err RegisterEffect(void* host_context, const char* name, const char* unique_name,
                      const char* category, const char* entry_point, int32_t kind, int32_t major,
                      int32_t minor, int32_t value) {
    auto* effects = static_cast<std::vector<EffectInfo>*>(host_context);
    if (name == nullptr || unique_name == nullptr || category == nullptr ||
        entry_point == nullptr) {
        return kErrBadArgument;
    }
    EffectInfo info;
    info.name = name;
    info.display_name = std::string(DefaultText(info.name));
    info.unique_name = unique_name;
    info.category = category;
    info.display_category = std::string(DefaultText(info.category));
    info.entry_point = entry_point;
    info.kind = kind;
    info.major = major;
    info.minor = minor;
    info.value = value;
    effects->push_back(std::move(info));
    return 0;
}

/// Closes a descriptor at the end of a scope.
struct FileCloser {
    int fd;
    ~FileCloser() { close(fd); }
};

/// Reads exactly size bytes at offset; false when the file ends first or the read fails.
bool ReadAt(int fd, void* data, size_t size, off_t offset) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = pread(fd, bytes, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

/// The file's end that the program headers of an ELF file of this class need: the end of the
/// header table and of every loadable segment's bytes. 0 when the headers cannot be read, which
/// leaves the verdict to the loader.
template <typename Ehdr, typename Phdr>
uint64_t NeededBytes(int fd, uint64_t file_size) {
    Ehdr header;
    if (!ReadAt(fd, &header, sizeof header, 0) || header.e_phentsize != sizeof(Phdr)) return 0;
    const uint64_t table_end = header.e_phoff + uint64_t{header.e_phnum} * sizeof(Phdr);
    if (table_end > file_size) return table_end;
    std::vector<Phdr> segments(header.e_phnum);
    if (!ReadAt(fd, segments.data(), segments.size() * sizeof(Phdr),
                static_cast<off_t>(header.e_phoff))) {
        return 0;
    }
    uint64_t needed = table_end;
    for (const Phdr& segment : segments) {
        if (segment.p_type != PT_LOAD) continue;
        needed = std::max<uint64_t>(needed, uint64_t{segment.p_offset} + segment.p_filesz);
    }
    return needed;
}

/// Refuses a module file that dlopen would load unsafely: one that is not a regular file (a FIFO
/// would block the load until someone writes to it, a device would be read without end) and an
/// ELF file shorter than its loadable segments (an interrupted copy), whose missing pages would
/// end the process with SIGBUS when first touched.
void CheckModuleFile(const std::string& path, const std::string& file) {
    const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;  // the loader names the reason
    const FileCloser closer{fd};
    struct stat info;
    if (fstat(fd, &info) != 0) return;
    if (S_ISDIR(info.st_mode)) return;  // the loader says "is a directory"
    if (!S_ISREG(info.st_mode)) {
        throw HostError("cannot load module " + QuotedName(path) + ": it is not a regular file");
    }
    unsigned char ident[EI_NIDENT];
    if (!ReadAt(fd, ident, sizeof ident, 0) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) return;
    const auto size = static_cast<uint64_t>(info.st_size);
    const uint64_t needed =
        ident[EI_CLASS] == ELFCLASS64   ? NeededBytes<Elf64_Ehdr, Elf64_Phdr>(fd, size)
        : ident[EI_CLASS] == ELFCLASS32 ? NeededBytes<Elf32_Ehdr, Elf32_Phdr>(fd, size)
                                        : 0;
    if (needed > size) {
        throw HostError("cannot load module " + QuotedName(path) + ": the file is truncated (" +
                        std::to_string(size) + " bytes; its loadable segments need " +
                        std::to_string(needed) + ")");
    }
}

struct DlCloser {
    void operator()(void* handle) const { dlclose(handle); }
};

}  // namespace

std::string_view DefaultText(std::string_view keyed_text) {
    const size_t eq = keyed_text.find('=');
    return eq == std::string_view::npos ? keyed_text : keyed_text.substr(eq + 1);
}

std::string ProgramFolder() {
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) {
        return ".";
    }
    std::string path(buffer, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::vector<std::string> ProgramFileCandidates(std::string_view file) {
    const std::filesystem::path folder = ProgramFolder();
    std::vector<std::string> candidates = {(folder / file).string()};
#ifdef LENTORA_MODULE_FROM_PROGRAM
    // An installed program keeps its module and plug-ins in the library folder, not beside itself.
    candidates.push_back((folder / LENTORA_MODULE_FROM_PROGRAM / file).lexically_normal().string());
#endif
    return candidates;
}

std::string DefaultModulePath() {
    const std::vector<std::string> candidates = ProgramFileCandidates("Lentora.so");
    for (const std::string& candidate : candidates) {
        if (access(candidate.c_str(), F_OK) == 0) {
            return candidate;
        }
    }
    return candidates.front();
}

std::string ResolveModulePath(const std::optional<std::string>& explicit_path) {
    return ResolveModulePath(explicit_path, DefaultModulePath());
}

std::string ResolveModulePath(const std::optional<std::string>& explicit_path,
                              const std::string& fallback) {
    if (explicit_path && !explicit_path->empty()) {
        return *explicit_path;
    }
    if (const char* env = std::getenv("LENTORA_MODULE"); env != nullptr && *env != '\0') {
        return env;
    }
    return fallback;
}

Module::Module(const std::string& path) : path_(path) {
    // A name without a slash would be searched on the library path; a module is a file.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    CheckModuleFile(path, file);
    dlerror();
    // Held by a scope object until the load has succeeded, so that every failure unloads.
    std::unique_ptr<void, DlCloser> loaded(dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (loaded == nullptr) {
        throw HostError("cannot load module " + QuotedName(path) + ": " + LoaderError(file));
    }
    dlerror();
    auto* entry =
        reinterpret_cast<ZR_PluginDataEntry>(dlsym(loaded.get(), "PluginDataEntryFunction"));
    if (entry == nullptr) {
        throw HostError("module " + QuotedName(path) +
                        " has no PluginDataEntryFunction: " + LoaderError());
    }
    RegisterEffects(entry);
    for (EffectInfo& info : effects_) {
        dlerror();
        info.filter_main =
            reinterpret_cast<ZR_FilterMain>(dlsym(loaded.get(), info.entry_point.c_str()));
        if (info.filter_main == nullptr) {
            throw HostError("module " + QuotedName(path) + " has no entry point " +
                            info.entry_point + " for effect " + info.unique_name + ": " +
                            LoaderError());
        }
    }
    handle_ = loaded.release();
}

Module::Module(const std::string& name, ZR_PluginDataEntry entry, EntryResolver resolve)
    : path_(name) {
    if (entry == nullptr)
        throw HostError("module " + QuotedName(name) + " has no PluginDataEntryFunction");
    if (resolve == nullptr)
        throw HostError("module " + QuotedName(name) + " has no entry points to resolve");
    RegisterEffects(entry);
    for (EffectInfo& info : effects_) {
        info.filter_main = resolve(info.entry_point);
        if (info.filter_main == nullptr) {
            throw HostError("module " + QuotedName(name) + " has no entry point " +
                            info.entry_point + " for effect " + info.unique_name);
        }
    }
}

void Module::RegisterEffects(ZR_PluginDataEntry entry) {
    if (const ZR_Err err = entry(&effects_, &RegisterEffect); err != 0) {
        throw HostError(
            "module " + QuotedName(path_) + ": registration failed (" + ErrorCodeText(err) + ")",
            err);
    }
    if (effects_.empty()) {
        throw HostError("module " + QuotedName(path_) + " registered no effect");
    }
}

Module::~Module() {
    if (handle_ != nullptr) {
        dlclose(handle_);
    }
}

const EffectInfo& Module::Find(std::string_view unique_name) const {
    for (const EffectInfo& info : effects_) {
        if (info.unique_name == unique_name) {
            return info;
        }
    }
    throw HostError("module " + QuotedName(path_) + " has no effect named " +
                    std::string(unique_name));
}

}  // namespace lentora::host
