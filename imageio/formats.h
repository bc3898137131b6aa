// SPDX-License-Identifier: Apache-2.0
// Which reader and writer a file gets: the core formats' own, picked by a file's first bytes
// (reading) or a name's extension (writing), each in its plug-in, and every other format through
// the OpenImageIO bridge; each plug-in is loaded the first time it is needed and never before.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "imageio/image_file.h"

namespace lentora::cli::io {

/// Opens path for reading: with a core format's reader when the file's first bytes are that
/// format's, else through the bridge. Null with error set when the file cannot be read.
std::unique_ptr<ImageInput> OpenInput(const std::string& path, std::string& error);

/// A writer for the format of path's extension. Null with error empty when no format is known for
/// the name, with error set when the bridge cannot be loaded.
std::unique_ptr<ImageOutput> CreateOutput(const std::string& path, std::string& error);

/// The name of the format written for path's extension ("openexr", "tiff", "png", "jpeg",
/// "dpx", ...); empty when none is known.
std::string OutputFormatOf(const std::string& path);

/// The core format of a file's first bytes, or empty.
std::string CoreFormatOfBytes(const uint8_t* head, size_t size);

/// Loads the bridge now, if it was not; false when it cannot be loaded.
bool PreloadBridge();

/// True when the extension names a format that the bridge reads or writes (it is loaded to ask).
bool BridgeKnowsExtension(const std::string& extension);

/// Loads every core format's plug-in now (the fuzzer's coverage of them starts with it); false
/// when one cannot be loaded.
bool PreloadCoreFormats();

/// The threads the plug-ins' libraries may use (0: no limit): passed to those loaded, and kept for
/// those loaded later.
void SetPluginThreads(int32_t threads);

}  // namespace lentora::cli::io
