// SPDX-License-Identifier: Apache-2.0
// A core format's plug-in entry: each core format's reader and writer is a plug-in of the
// program's own (lentora_exr.so, lentora_tiff.so, lentora_png.so, lentora_jpeg.so), built with the
// same compiler and standard library, so that a command loads a format's library (OpenEXR,
// libtiff, libpng, libjpeg-turbo, and theirs) only when it reads or writes a file of that format:
// `--version`, `info` and a render of TIFF files load no OpenEXR.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "imageio/image_file.h"

namespace lentora::cli::io {

struct Codec {
    static constexpr uint32_t kVersion = 1;
    uint32_t version = kVersion;
    /// Opens a file of the format; null with error set.
    std::unique_ptr<ImageInput> (*open_input)(const std::string& path, std::string& error);
    /// A writer of the format.
    std::unique_ptr<ImageOutput> (*create_output)();
    /// Limits the threads the format decodes and encodes with (its plug-in's SetCodecThreads).
    void (*set_threads)(int32_t threads);
};

/// The name of every core format plug-in's entry point.
inline constexpr const char* kCodecEntry = "lentora_codec";
using CodecEntry = const Codec* (*)();

}  // namespace lentora::cli::io
