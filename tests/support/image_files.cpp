// SPDX-License-Identifier: Apache-2.0
// Image files for the end-to-end tests.
#include "tests/support/image_files.h"

namespace lentora::test {

// Moves whole images between files and interleaved float buffers through OpenImageIO, which
// converts to and from the file's own pixel format. Failures come back as values: reading gives
// nullopt and an optional reason, writing gives a text that is empty on success.
std::optional<ImageFile> ReadImageFile(const std::filesystem::path& path, bool keep_straight_alpha,
                                       std::string* why) {
    OIIO::ImageSpec config;
    // Must be set before opening. Without it the reader premultiplies: a stored 0.8 with alpha 0.5
    // would arrive as 0.4.
    if (keep_straight_alpha) config.attribute("oiio:UnassociatedAlpha", 1);
    auto in = OIIO::ImageInput::open(path.string(), &config);
    if (!in) {
        const std::string reason = OIIO::geterror();
        if (why != nullptr) *why = reason;
        return std::nullopt;
    }
    ImageFile file;
    file.spec = in->spec();
    file.data.resize(file.spec.image_pixels() * file.spec.nchannels);
    if (!in->read_image(0, 0, 0, file.spec.nchannels, OIIO::TypeDesc::FLOAT, file.data.data())) {
        const std::string reason = in->geterror();
        if (why != nullptr) *why = reason;
        return std::nullopt;
    }
    return file;
}

std::string WriteImageFile(const std::filesystem::path& path, const OIIO::ImageSpec& spec,
                           const float* data) {
    auto out = OIIO::ImageOutput::create(path.string());
    if (!out) return "no writer for " + path.string() + ": " + OIIO::geterror();
    if (!out->open(path.string(), spec)) return out->geterror();
    if (!out->write_image(OIIO::TypeDesc::FLOAT, data)) return out->geterror();
    // Closing can still write buffered data, so its failure counts as a failed write.
    if (!out->close()) return out->geterror();
    return "";
}

}  // namespace lentora::test
