// SPDX-License-Identifier: Apache-2.0
#include "imageio/formats.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "imageio/bridge.h"
#include "imageio/codec.h"
#include "lentora_host/module.h"

namespace lentora::cli::io {
namespace {

namespace fs = std::filesystem;

struct CoreFormat {
    std::string_view name;
    std::array<std::string_view, 6> extensions;
    bool (*looks_like)(const uint8_t*, size_t);
    const char* plugin;       ///< the plug-in's file
    const char* description;  ///< for messages: "the OpenEXR format's plug-in"
};

const CoreFormat kCoreFormats[] = {
    {"openexr", {"exr", "sxr", "mxr"}, LooksLikeExr, "lentora_exr.so", "the OpenEXR plug-in"},
    {"tiff", {"tif", "tiff"}, LooksLikeTiff, "lentora_tiff.so", "the TIFF plug-in"},
    {"png", {"png"}, LooksLikePng, "lentora_png.so", "the PNG plug-in"},
    {"jpeg",
     {"jpg", "jpeg", "jpe", "jfif", "jif", "jfi"},
     LooksLikeJpeg,
     "lentora_jpeg.so",
     "the JPEG plug-in"},
};
constexpr size_t kCoreFormatCount = std::size(kCoreFormats);

std::string LowerExtension(const std::string& path) {
    std::string extension = fs::path(path).extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

const CoreFormat* CoreByName(const std::string& path) {
    const std::string extension = LowerExtension(path);
    if (extension.empty()) return nullptr;
    for (const CoreFormat& format : kCoreFormats) {
        for (std::string_view e : format.extensions) {
            if (!e.empty() && e == extension) return &format;
        }
    }
    return nullptr;
}

const CoreFormat* CoreByBytes(const uint8_t* head, size_t size) {
    for (const CoreFormat& format : kCoreFormats) {
        if (format.looks_like(head, size)) return &format;
    }
    return nullptr;
}

const CoreFormat* CoreByContent(const std::string& path) {
    uint8_t head[16] = {};
    std::FILE* f = std::fopen(path.c_str(), "rbe");
    if (f == nullptr) return nullptr;
    const size_t got = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    return CoreByBytes(head, got);
}

/// A plug-in, loaded once; null (with the loader's message kept) when it cannot be.
struct LoadedPlugin {
    std::once_flag once;
    const void* entry = nullptr;
    std::string error;
};

/// The bridge, each core format's plug-in, and the threads they may use.
struct Plugins {
    LoadedPlugin bridge;
    std::array<LoadedPlugin, kCoreFormatCount> codecs;
    std::atomic<int32_t> threads{0};
};

Plugins& State() {
    static Plugins state;
    return state;
}

/// Loads a plug-in of the program (never unloaded: the libraries' thread pools and plug-ins live
/// until the end) and finds its entry point; null with error set when it cannot be loaded or has
/// no such entry. The caller calls the entry through its own type.
void* LoadPlugin(const char* file, const char* entry_name, const std::string& what,
                 std::string& error) {
    std::string tried;
    for (const std::string& candidate : host::ProgramFileCandidates(file)) {
        std::error_code ec;
        if (!fs::exists(candidate, ec)) {
            tried += (tried.empty() ? "" : ", ") + candidate;
            continue;
        }
        dlerror();
        void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* text = dlerror();
            const std::string why = text != nullptr ? text : "unknown error";
            // Under an address-space limit the loader cannot map the libraries: that is memory
            // running out, and is reported as such.
            if (why.find("failed to map segment") != std::string::npos ||
                why.find("Cannot allocate memory") != std::string::npos ||
                why.find("cannot allocate memory") != std::string::npos) {
                error = "out of memory to load " + what + " (" + why + ")";
            } else {
                error = "cannot load " + what + " " + candidate + ": " + why;
            }
            return nullptr;
        }
        void* entry = dlsym(handle, entry_name);
        if (entry == nullptr) {
            error = what + " " + candidate + " is not of this program";
            return nullptr;
        }
        return entry;
    }
    error = what + " (" + file + ") is missing; looked for " + tried;
    return nullptr;
}

const Bridge* GetBridge(std::string& error) {
    Plugins& state = State();
    LoadedPlugin& plugin = state.bridge;
    std::call_once(plugin.once, [&state, &plugin] {
        void* entry =
            LoadPlugin("lentora_oiio.so", kBridgeEntry, "the OpenImageIO bridge", plugin.error);
        if (entry == nullptr) return;
        const Bridge* bridge = reinterpret_cast<BridgeEntry>(entry)();
        if (bridge == nullptr || bridge->version != Bridge::kVersion) {
            plugin.error = "the OpenImageIO bridge lentora_oiio.so is not of this program";
            return;
        }
        if (state.threads > 0) bridge->set_threads(state.threads);
        plugin.entry = bridge;
    });
    if (plugin.entry == nullptr) error = plugin.error;
    return static_cast<const Bridge*>(plugin.entry);
}

const Codec* GetCodec(const CoreFormat& format, std::string& error) {
    Plugins& state = State();
    LoadedPlugin& plugin = state.codecs[static_cast<size_t>(&format - kCoreFormats)];
    std::call_once(plugin.once, [&state, &plugin, &format] {
        void* entry = LoadPlugin(format.plugin, kCodecEntry, format.description, plugin.error);
        if (entry == nullptr) return;
        const Codec* codec = reinterpret_cast<CodecEntry>(entry)();
        if (codec == nullptr || codec->version != Codec::kVersion) {
            plugin.error =
                std::string(format.description) + " " + format.plugin + " is not of this program";
            return;
        }
        if (state.threads > 0) codec->set_threads(state.threads);
        plugin.entry = codec;
    });
    if (plugin.entry == nullptr) error = plugin.error;
    return static_cast<const Codec*>(plugin.entry);
}

}  // namespace

std::unique_ptr<ImageInput> OpenInput(const std::string& path, std::string& error) {
    if (const CoreFormat* format = CoreByContent(path); format != nullptr) {
        const Codec* codec = GetCodec(*format, error);
        return codec != nullptr ? codec->open_input(path, error) : nullptr;
    }
    const Bridge* bridge = GetBridge(error);
    if (bridge == nullptr) return nullptr;
    return bridge->open_input(path, error);
}

std::unique_ptr<ImageOutput> CreateOutput(const std::string& path, std::string& error) {
    error.clear();
    if (const CoreFormat* format = CoreByName(path); format != nullptr) {
        const Codec* codec = GetCodec(*format, error);
        return codec != nullptr ? codec->create_output() : nullptr;
    }
    if (LowerExtension(path).empty()) return nullptr;
    const Bridge* bridge = GetBridge(error);
    if (bridge == nullptr) return nullptr;
    return bridge->create_output(path, error);
}

std::string OutputFormatOf(const std::string& path) {
    if (const CoreFormat* format = CoreByName(path); format != nullptr) {
        return std::string(format->name);
    }
    if (LowerExtension(path).empty()) return {};
    std::string error;
    const Bridge* bridge = GetBridge(error);
    return bridge != nullptr ? bridge->output_format_of(path) : std::string();
}

std::string CoreFormatOfBytes(const uint8_t* head, size_t size) {
    const CoreFormat* format = CoreByBytes(head, size);
    return format != nullptr ? std::string(format->name) : std::string();
}

bool PreloadBridge() {
    std::string error;
    return GetBridge(error) != nullptr;
}

bool BridgeKnowsExtension(const std::string& extension) {
    std::string error;
    const Bridge* bridge = GetBridge(error);
    return bridge != nullptr && bridge->knows_extension(extension);
}

bool PreloadCoreFormats() {
    bool all = true;
    for (const CoreFormat& format : kCoreFormats) {
        std::string error;
        all = GetCodec(format, error) != nullptr && all;
    }
    return all;
}

void SetPluginThreads(int32_t threads) {
    Plugins& state = State();
    state.threads = threads;
    if (threads <= 0) return;
    // Plug-ins loaded before keep the count they were given until told this one.
    if (state.bridge.entry != nullptr) {
        static_cast<const Bridge*>(state.bridge.entry)->set_threads(threads);
    }
    for (const CoreFormat& format : kCoreFormats) {
        const LoadedPlugin& plugin = state.codecs[static_cast<size_t>(&format - kCoreFormats)];
        if (plugin.entry != nullptr) static_cast<const Codec*>(plugin.entry)->set_threads(threads);
    }
}

}  // namespace lentora::cli::io
