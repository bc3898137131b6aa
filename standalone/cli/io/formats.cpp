#include "standalone/cli/io/formats.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "lentora_host/module.h"
#include "standalone/cli/io/bridge.h"

namespace lentora::cli::io {
namespace {

namespace fs = std::filesystem;

struct CoreFormat {
    std::string_view name;
    std::array<std::string_view, 6> extensions;
    bool (*looks_like)(const uint8_t*, size_t);
    std::unique_ptr<ImageInput> (*open)(const std::string&, std::string&);
    std::unique_ptr<ImageOutput> (*create)();
};

const CoreFormat kCoreFormats[] = {
    {"openexr", {"exr", "sxr", "mxr"}, LooksLikeExr, OpenExrInput, CreateExrOutput},
    {"tiff", {"tif", "tiff"}, LooksLikeTiff, OpenTiffInput, CreateTiffOutput},
    {"png", {"png"}, LooksLikePng, OpenPngInput, CreatePngOutput},
    {"jpeg",
     {"jpg", "jpeg", "jpe", "jfif", "jif", "jfi"},
     LooksLikeJpeg,
     OpenJpegInput,
     CreateJpegOutput},
};

// The extension without its dot, in ASCII lower case under the default C locale: "shots/A.EXR"
// gives "exr". A name with no extension, one ending in a dot, and a dot file such as ".exr" all
// give an empty string.
std::string LowerExtension(const std::string& path) {
    std::string extension = fs::path(path).extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    // std::tolower is undefined for negative values, which a plain char holds for non-ASCII bytes
    // where char is signed; hence the cast to unsigned char first.
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

// Looks only at the name, so the file need not exist. The result points into the static table and
// stays valid for the whole run.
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

// Null stands both for a file that cannot be opened and for bytes no core format claims. OpenInput
// therefore sends an unreadable path on to the bridge.
const CoreFormat* CoreByContent(const std::string& path) {
    uint8_t head[16] = {};
    std::FILE* f = std::fopen(path.c_str(), "rbe");
    if (f == nullptr) return nullptr;
    // A file shorter than the buffer gives a smaller count. Passing that count on keeps the tests
    // from taking the zero padding for file content.
    const size_t got = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    return CoreByBytes(head, got);
}

/// The bridge, loaded once; null (with the loader's message kept) when it cannot be.
struct LoadedBridge {
    std::once_flag once;
    const Bridge* bridge = nullptr;
    std::string error;
    int32_t threads = 0;
    bool loaded = false;
};

LoadedBridge& State() {
    static LoadedBridge state;
    return state;
}

/// The bridge's file: beside the program (a build tree), else in the installed module folder.
std::vector<std::string> BridgeCandidates() {
    const fs::path folder = host::ProgramFolder();
    std::vector<std::string> candidates = {(folder / "lentora_oiio.so").string()};
#ifdef LENTORA_MODULE_FROM_PROGRAM
    candidates.push_back(
        (folder / LENTORA_MODULE_FROM_PROGRAM / "lentora_oiio.so").lexically_normal().string());
#endif
    return candidates;
}

const Bridge* GetBridge(std::string& error) {
    LoadedBridge& state = State();
    std::call_once(state.once, [&state] {
        std::string tried;
        for (const std::string& file : BridgeCandidates()) {
            std::error_code ec;
            if (!fs::exists(file, ec)) {
                tried += (tried.empty() ? "" : ", ") + file;
                continue;
            }
            dlerror();
            // Never unloaded: OpenImageIO's plug-ins and thread pools live until the end.
            void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle == nullptr) {
                const char* text = dlerror();
                const std::string why = text != nullptr ? text : "unknown error";
                // Under an address-space limit the loader cannot map OpenImageIO's libraries:
                // that is memory running out, and is reported as such.
                if (why.find("failed to map segment") != std::string::npos ||
                    why.find("Cannot allocate memory") != std::string::npos ||
                    why.find("cannot allocate memory") != std::string::npos) {
                    state.error = "out of memory to load OpenImageIO for this format (" + why + ")";
                } else {
                    state.error = "cannot load the OpenImageIO bridge " + file + ": " + why;
                }
                return;
            }
            auto entry = reinterpret_cast<BridgeEntry>(dlsym(handle, kBridgeEntry));
            const Bridge* bridge = entry != nullptr ? entry() : nullptr;
            if (bridge == nullptr || bridge->version != Bridge::kVersion) {
                state.error = "the OpenImageIO bridge " + file + " is not of this program";
                return;
            }
            if (state.threads > 0) bridge->set_threads(state.threads);
            state.bridge = bridge;
            state.loaded = true;
            return;
        }
        state.error = "the OpenImageIO bridge (lentora_oiio.so) is missing; looked for " + tried;
    });
    if (state.bridge == nullptr) error = state.error;
    return state.bridge;
}

}  // namespace

std::unique_ptr<ImageInput> OpenInput(const std::string& path, std::string& error) {
    if (const CoreFormat* format = CoreByContent(path); format != nullptr) {
        return format->open(path, error);
    }
    const Bridge* bridge = GetBridge(error);
    if (bridge == nullptr) return nullptr;
    return bridge->open_input(path, error);
}

std::unique_ptr<ImageOutput> CreateOutput(const std::string& path, std::string& error) {
    error.clear();
    if (const CoreFormat* format = CoreByName(path); format != nullptr) return format->create();
    if (LowerExtension(path).empty()) return nullptr;
    const Bridge* bridge = GetBridge(error);
    if (bridge == nullptr) return nullptr;
    return bridge->create_output(path, error);
}

// Core extensions are answered from the table without loading anything; another extension loads
// the bridge. If that load fails, the message is dropped and the result is empty, as for an
// unknown format.
std::string OutputFormatOf(const std::string& path) {
    if (const CoreFormat* format = CoreByName(path); format != nullptr) {
        return std::string(format->name);
    }
    if (LowerExtension(path).empty()) return {};
    std::string error;
    const Bridge* bridge = GetBridge(error);
    return bridge != nullptr ? bridge->output_format_of(path) : std::string();
}

std::string CoreFormatOfName(const std::string& path) {
    const CoreFormat* format = CoreByName(path);
    return format != nullptr ? std::string(format->name) : std::string();
}

std::string CoreFormatOfFile(const std::string& path) {
    const CoreFormat* format = CoreByContent(path);
    return format != nullptr ? std::string(format->name) : std::string();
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

bool BridgeLoaded() { return State().loaded; }

void SetBridgeThreads(int32_t threads) {
    LoadedBridge& state = State();
    state.threads = threads;
    if (state.bridge != nullptr && threads > 0) state.bridge->set_threads(threads);
}

}  // namespace lentora::cli::io
