// SPDX-License-Identifier: Apache-2.0
// Image files for the end-to-end tests: whole files read and written as interleaved float pixels
// through OpenImageIO.
#pragma once

#include <OpenImageIO/imageio.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lentora::test {

/// A whole image file as interleaved float pixels of spec.nchannels channels.
struct ImageFile {
    OIIO::ImageSpec spec;
    std::vector<float> data;
};

/// Reads every pixel of the file's first subimage as float. With keep_straight_alpha, colour
/// stays as a straight-alpha file stores it (no premultiplication on reading). nullopt, with the
/// reader's reason in *why when given, when the file is not a complete image.
std::optional<ImageFile> ReadImageFile(const std::filesystem::path& path, bool keep_straight_alpha,
                                       std::string* why = nullptr);

/// Writes data (spec.width * spec.height * spec.nchannels floats) as a file in spec.format.
/// Returns the writer's reason when it fails, else an empty text.
std::string WriteImageFile(const std::filesystem::path& path, const OIIO::ImageSpec& spec,
                           const float* data);

}  // namespace lentora::test
