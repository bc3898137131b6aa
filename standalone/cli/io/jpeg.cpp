// Placeholder until the jpeg reader and writer are in.
#include <memory>
#include <string>

#include "standalone/cli/io/image_file.h"

namespace lentora::cli::io {

bool LooksLikeJpeg(const uint8_t*, size_t) { return false; }

std::unique_ptr<ImageInput> OpenJpegInput(const std::string&, std::string& error) {
    error = "not built";
    return nullptr;
}

std::unique_ptr<ImageOutput> CreateJpegOutput() { return nullptr; }

}  // namespace lentora::cli::io
