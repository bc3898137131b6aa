// SPDX-License-Identifier: Apache-2.0
// Output compression: the names each format takes through --compression NAME[:QUALITY], checked
// before any work, and the quality of a JPEG input, so that a JPEG written from it keeps about
// the same quality instead of the writer's default.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "programs/lentora/status.h"

namespace lentora::cli {

/// The name of the format written for path ("openexr", "tiff", "jpeg", ...); empty
/// when none is known for its name.
std::string OutputFormatOf(const std::string& path);

/// Refuses (kExitUsage) a compression that the format of path does not take, or a quality
/// outside the name's range, naming the choices the format has.
Status CheckCompression(const std::string& path, std::string_view compression);

/// Every compression name some format takes, once each, in the table's order (the shell
/// completion's choices for --compression).
std::vector<std::string_view> CompressionNames();

/// The quality (1 to 100, as libjpeg's quality setting) a JPEG file was written at, estimated
/// from its first quantization table against the standard luminance table; none when the file
/// cannot be read or holds no table.
std::optional<int> JpegQuality(const std::string& path);

}  // namespace lentora::cli
