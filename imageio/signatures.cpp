// SPDX-License-Identifier: Apache-2.0
// The core formats' signatures: what a file's first bytes must be for each format's reader. Kept
// out of the readers, so that the program tells a file's format before it loads the reader's
// plug-in.
#include <cstddef>
#include <cstdint>

#include "imageio/image_file.h"

namespace lentora::cli::io {

bool LooksLikeExr(const uint8_t* head, size_t size) {
    return size >= 4 && head[0] == 0x76 && head[1] == 0x2f && head[2] == 0x31 && head[3] == 0x01;
}

bool LooksLikeTiff(const uint8_t* head, size_t size) {
    if (size < 4) return false;
    const bool little =
        head[0] == 'I' && head[1] == 'I' && (head[2] == 42 || head[2] == 43) && head[3] == 0;
    const bool big =
        head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43);
    return little || big;
}

bool LooksLikePng(const uint8_t* head, size_t size) {
    // The PNG signature (what libpng's png_sig_cmp compares, without loading libpng for it).
    static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (size < sizeof kSignature) return false;
    for (size_t i = 0; i < sizeof kSignature; ++i) {
        if (head[i] != kSignature[i]) return false;
    }
    return true;
}

bool LooksLikeJpeg(const uint8_t* head, size_t size) {
    // The start-of-image marker, what OpenImageIO's JPEG reader also takes a JPEG by. libjpeg reads
    // past bytes between it and the next marker (with a warning, which the reader refuses), so a
    // file OpenImageIO would open as JPEG never reaches it (its IPTC decoding reads past its
    // buffer on such a file).
    return size >= 2 && head[0] == 0xff && head[1] == 0xd8;
}

}  // namespace lentora::cli::io
