// SPDX-License-Identifier: Apache-2.0
// The OpenImageIO bridge's entry: a plug-in of the program's own (lentora_oiio.so), built with
// the same compiler and standard library, which hands back readers and writers of the program's
// interface over OpenImageIO. The program loads it with dlopen the first time a file of a format
// other than the core ones is met.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "imageio/image_file.h"

namespace lentora::cli::io {

struct Bridge {
    static constexpr uint32_t kVersion = 1;
    uint32_t version = kVersion;
    /// Opens a file with OpenImageIO's reader for it; null with error set.
    std::unique_ptr<ImageInput> (*open_input)(const std::string& path, std::string& error);
    /// A writer for the name's extension; null when OpenImageIO knows none (error set when it
    /// knows one but could not start it).
    std::unique_ptr<ImageOutput> (*create_output)(const std::string& path, std::string& error);
    /// The format OpenImageIO writes for the name, or empty.
    std::string (*output_format_of)(const std::string& path);
    /// True when OpenImageIO reads or writes files with the extension (without the dot).
    bool (*knows_extension)(const std::string& extension);
    /// Limits OpenImageIO's threads (0: no limit).
    void (*set_threads)(int32_t threads);
};

/// The name of the bridge's entry point.
inline constexpr const char* kBridgeEntry = "lentora_oiio_bridge";
using BridgeEntry = const Bridge* (*)();

}  // namespace lentora::cli::io
