// SPDX-License-Identifier: Apache-2.0
// Loading an effect module: dlopen, the registration through PluginDataEntryFunction, and the
// resolution of each effect's command entry point.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_api.h"

namespace lentora::host {

/// One effect that a module registered.
struct EffectInfo {
    std::string name;          ///< as registered, key=default ("$$$/VX/Effect/Name/X=X")
    std::string display_name;  ///< the name's default text (after the first "=")
    std::string unique_name;
    std::string category;  ///< as registered, key=default
    std::string display_category;
    std::string entry_point;  ///< exported name of the command entry
    int32_t kind = 0;         ///< ZR_KIND_EFFECT for an effect
    int32_t major = 0;
    int32_t minor = 0;
    int32_t value = 0;
    ZR_FilterMain filter_main = nullptr;  ///< resolved entry point
};

/// The text after the first "=" of a key=default text; the whole text when it has no "=".
std::string_view DefaultText(std::string_view keyed_text);

/// Folder of the running program (from /proc/self/exe), without a trailing slash.
std::string ProgramFolder();

/// Where a file that ships with the program is looked for, in order: beside the running program
/// (a build tree), then in the installed module folder next to the program's (PREFIX/lib/lentora
/// seen from PREFIX/bin).
std::vector<std::string> ProgramFileCandidates(std::string_view file);

/// The module path used when none is given: "Lentora.so" beside the running program, or, when
/// there is none, the installed module in the library folder next to the program's (for an
/// installed program, PREFIX/lib/lentora/Lentora.so seen from PREFIX/bin).
std::string DefaultModulePath();

/// The module path by precedence: explicit (when given and not empty), then the environment
/// variable LENTORA_MODULE (when set and not empty), then DefaultModulePath().
std::string ResolveModulePath(const std::optional<std::string>& explicit_path);

/// The same precedence with fallback in place of DefaultModulePath(), for a host that is not a
/// program of its own (a library loaded into another program finds the module beside itself).
std::string ResolveModulePath(const std::optional<std::string>& explicit_path,
                              const std::string& fallback);

/// A loaded module. Loading dlopens the file, calls its PluginDataEntryFunction and resolves the
/// entry point of every registered effect; any failure throws HostError naming the module (with
/// dlerror()'s text where the loader gave one). The destructor unloads the module; Effects created
/// from it must be destroyed first.
class Module {
public:
    explicit Module(const std::string& path);
    /// Finds a linked-in effect's command entry by its registered name; null for an unknown name.
    using EntryResolver = ZR_FilterMain (*)(std::string_view entry_point);
    /// A module linked into the calling program or library instead of loaded from a file:
    /// registration through entry, each effect's entry point from resolve. name is what Path()
    /// and the messages show. Fails as loading does, without the loader's part.
    Module(const std::string& name, ZR_PluginDataEntry entry, EntryResolver resolve);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    const std::string& Path() const { return path_; }
    /// The registered effects, in registration order; never empty after a successful load.
    const std::vector<EffectInfo>& Effects() const { return effects_; }
    /// The effect registered under unique_name; throws HostError naming the module when none is.
    const EffectInfo& Find(std::string_view unique_name) const;

private:
    /// Calls the registration entry; throws HostError when it fails or registers nothing.
    void RegisterEffects(ZR_PluginDataEntry entry);

    std::string path_;
    void* handle_ = nullptr;
    std::vector<EffectInfo> effects_;
};

}  // namespace lentora::host
