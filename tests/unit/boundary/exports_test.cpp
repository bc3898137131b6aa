// SPDX-License-Identifier: Apache-2.0
// The built module: its dynamic symbol table exports exactly the two entry points, and both work
// when the module is loaded.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "host/host_api.h"

namespace {

/// The module under test, passed in by the build.
constexpr const char* kModulePath = LENTORA_MODULE_PATH;

/// Runs command and returns its standard output.
std::string Output(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    // An empty result also stands for a pipe that could not be opened; the caller's ASSERT_FALSE
    // turns it into a failure.
    if (pipe == nullptr) return out;
    char buffer[512];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
    return out;
}

// Lists the dynamic symbols with nm and compares the functions as a set, so an extra export fails
// as surely as a missing one.
TEST(ModuleExports, ExactlyTheTwoEntryPointsAreDefinedFunctions) {
    const std::string listing = Output(std::string("nm -D --defined-only '") + kModulePath + "'");
    ASSERT_FALSE(listing.empty()) << "nm gave no output for " << kModulePath;
    std::set<std::string> functions;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string address, type, name;
        fields >> address >> type >> name;
        // A line such as "0000000000001139 T FilterMain" splits into address, type and name. T is
        // code, W a weak symbol and i an indirect function; data symbols are passed over.
        if (type == "T" || type == "t" || type == "W" || type == "w" || type == "i") {
            functions.insert(name);
        }
    }
    EXPECT_EQ(functions, (std::set<std::string>{"FilterMain", "PluginDataEntryFunction"}))
        << listing;
}

int g_registrations = 0;

// Returning 1 for any other entry point name makes a wrong registration show in the result checked
// below.
ZR_Err CountRegistration(void*, const char*, const char*, const char*, const char* entry_point,
                         int32_t, int32_t, int32_t, int32_t) {
    ++g_registrations;
    return std::string(entry_point) == "FilterMain" ? 0 : 1;
}

TEST(ModuleExports, LoadedModuleRegistersAndResolvesOnlyItsEntryPoints) {
    // RTLD_NOW resolves all undefined functions during the load, so a missing one fails here and
    // not at its first call.
    void* module = dlopen(kModulePath, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto* registration =
        reinterpret_cast<ZR_PluginDataEntry>(dlsym(module, "PluginDataEntryFunction"));
    ASSERT_NE(registration, nullptr);
    EXPECT_NE(dlsym(module, "FilterMain"), nullptr);
    // This is the mangled name of an internal function, lentora::HandleStartup, which must not be
    // found from outside.
    EXPECT_EQ(dlsym(module, "_ZN7lentora13HandleStartupER11HostRequestR9HostReply"), nullptr);
    EXPECT_EQ(registration(nullptr, CountRegistration), 0);
    EXPECT_EQ(g_registrations, 1);
    dlclose(module);
}

}  // namespace
