// Loading a module: dlopen, registration through PluginDataEntryFunction, entry-point lookup.
#include "lentora_host/module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "lentora_host/errors.h"

namespace lentora::host {

namespace {

std::string LoaderError() {
    const char* text = dlerror();
    return text != nullptr ? text : "unknown loader error";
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

std::string DefaultModulePath() {
    const std::string beside = ProgramFolder() + "/Lentora.so";
#ifdef LENTORA_MODULE_FROM_PROGRAM
    // An installed program keeps its module in the library folder, not beside itself.
    if (access(beside.c_str(), F_OK) != 0) {
        const std::string installed =
            (std::filesystem::path(ProgramFolder()) / LENTORA_MODULE_FROM_PROGRAM / "Lentora.so")
                .lexically_normal()
                .string();
        if (access(installed.c_str(), F_OK) == 0) {
            return installed;
        }
    }
#endif
    return beside;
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
    dlerror();
    // Held by a scope object until the load has succeeded, so that every failure unloads.
    std::unique_ptr<void, DlCloser> loaded(dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (loaded == nullptr) {
        throw HostError("cannot load module " + path + ": " + LoaderError());
    }
    dlerror();
    auto* entry =
        reinterpret_cast<ZR_PluginDataEntry>(dlsym(loaded.get(), "PluginDataEntryFunction"));
    if (entry == nullptr) {
        throw HostError("module " + path + " has no PluginDataEntryFunction: " + LoaderError());
    }
    RegisterEffects(entry);
    for (EffectInfo& info : effects_) {
        dlerror();
        info.filter_main =
            reinterpret_cast<ZR_FilterMain>(dlsym(loaded.get(), info.entry_point.c_str()));
        if (info.filter_main == nullptr) {
            throw HostError("module " + path + " has no entry point " + info.entry_point +
                            " for effect " + info.unique_name + ": " + LoaderError());
        }
    }
    handle_ = loaded.release();
}

Module::Module(const std::string& name, ZR_PluginDataEntry entry, EntryResolver resolve)
    : path_(name) {
    if (entry == nullptr) throw HostError("module " + name + " has no PluginDataEntryFunction");
    if (resolve == nullptr) throw HostError("module " + name + " has no entry points to resolve");
    RegisterEffects(entry);
    for (EffectInfo& info : effects_) {
        info.filter_main = resolve(info.entry_point);
        if (info.filter_main == nullptr) {
            throw HostError("module " + name + " has no entry point " + info.entry_point +
                            " for effect " + info.unique_name);
        }
    }
}

void Module::RegisterEffects(ZR_PluginDataEntry entry) {
    if (const ZR_Err err = entry(&effects_, &RegisterEffect); err != 0) {
        throw HostError("module " + path_ + ": registration failed (" + ErrorCodeText(err) + ")",
                        err);
    }
    if (effects_.empty()) {
        throw HostError("module " + path_ + " registered no effect");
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
    throw HostError("module " + path_ + " has no effect named " + std::string(unique_name));
}

}  // namespace lentora::host
