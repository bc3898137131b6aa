// Placeholder until the tiff reader and writer are in.
#include <memory>
#include <string>

#include "standalone/cli/io/image_file.h"

namespace lentora::cli::io {

bool LooksLikeTiff(const uint8_t*, size_t) { return false; }

std::unique_ptr<ImageInput> OpenTiffInput(const std::string&, std::string& error) {
    error = "not built";
    return nullptr;
}

std::unique_ptr<ImageOutput> CreateTiffOutput() { return nullptr; }

}  // namespace lentora::cli::io
