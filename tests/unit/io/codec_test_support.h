// SPDX-License-Identifier: Apache-2.0
// What the core formats' reader and writer tests share: a folder for their files, whole files as
// bytes, the conversion between our sample types and OpenImageIO's, files written with
// OpenImageIO's writer, and the comparison of our metadata with what OpenImageIO reads.
#pragma once

#include <OpenImageIO/imageio.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "imageio/image_file.h"

namespace lentora::cli::io::codec_test {

/// The test program's own folder under the temporary directory: made on first use and removed,
/// with everything in it, when the program ends (a forked child leaves it alone).
const std::filesystem::path& TempFolder();
/// A file of the given name in that folder.
std::filesystem::path TempFile(const std::string& name);

std::vector<uint8_t> ReadBytes(const std::filesystem::path& path);
void WriteBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

/// Our sample or attribute type as OpenImageIO's, and back (base, aggregate, semantics, array).
OIIO::TypeDesc Oiio(Type type);
Type Ours(OIIO::TypeDesc type);

/// Writes one subimage for each spec with OpenImageIO's writer, from pixels[i] of type from
/// (contiguous); a failure fails the test.
void WriteWithOiio(const std::filesystem::path& path, const std::vector<OIIO::ImageSpec>& parts,
                   OIIO::TypeDesc from, const std::vector<const void*>& pixels);
void WriteWithOiio(const std::filesystem::path& path, const OIIO::ImageSpec& spec,
                   OIIO::TypeDesc from, const void* pixels);

/// What one comparison of metadata leaves out, and how strictly it compares.
struct AttributeRules {
    /// OpenImageIO's attributes that ours need not have (decoded fields we carry whole, say).
    std::function<bool(const std::string& name)> theirs_only;
    /// Ours that OpenImageIO need not have.
    std::function<bool(const std::string& name)> ours_only;
    /// Types equal in aggregate, semantics and array length too, and floats bit for bit;
    /// otherwise an integer of any width is our int and floats are equal to 4 ulps.
    bool exact = false;
};

/// Every attribute OpenImageIO gives is ours with the same type and value, and we have none it
/// does not give, but for what the rules leave out.
void ExpectSameAttributes(const OIIO::ImageSpec& theirs, const ImageSpec& ours,
                          const AttributeRules& rules = {});

}  // namespace lentora::cli::io::codec_test
