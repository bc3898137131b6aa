// SPDX-License-Identifier: Apache-2.0
// Output compression for --compression and the JPEG quality of an input.
#include "programs/lentora/compression.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <fstream>
#include <vector>

#include "imageio/formats.h"
#include "lentora_host/errors.h"

namespace lentora::cli {
namespace {

/// One compression a format takes, and the range of QUALITY after ':' (0, 0: none taken).
struct CompressionChoice {
    std::string_view name;
    int min_quality;
    int max_quality;
};

struct FormatCompressions {
    std::string_view format;
    std::vector<CompressionChoice> choices;
};

/// The formats whose compression the program sets, with the names their writers take
/// (OpenImageIO's).
const std::vector<FormatCompressions>& Table() {
    static const std::vector<FormatCompressions> table = {
        {"openexr",
         {{"none", 0, 0},
          {"rle", 0, 0},
          {"zips", 0, 0},
          {"zip", 0, 0},
          {"piz", 0, 0},
          {"pxr24", 0, 0},
          {"b44", 0, 0},
          {"b44a", 0, 0},
          {"dwaa", 1, 1000},
          {"dwab", 1, 1000}}},
        {"tiff",
         {{"none", 0, 0}, {"lzw", 0, 0}, {"zip", 1, 9}, {"packbits", 0, 0}, {"jpeg", 1, 100}}},
        {"jpeg", {{"jpeg", 1, 100}}},
        // zlib's level: 0 stores, 1 is fastest, 9 smallest; 6 without one, as zlib's default.
        // "zip" as OpenImageIO's writer takes it.
        {"png", {{"png", 0, 9}, {"zip", 0, 9}}},
    };
    return table;
}

/// The user's text as messages quote it: on one line, control bytes written out.
std::string Shown(const std::string& text) { return host::QuotedName(text); }

/// The choices of a format as a message lists them: "none, rle, ..., dwaa[:1-1000]".
std::string ChoicesText(const FormatCompressions& format) {
    std::string text;
    for (const CompressionChoice& c : format.choices) {
        if (!text.empty()) text += ", ";
        text += c.name;
        if (c.max_quality > 0) {
            text +=
                "[:" + std::to_string(c.min_quality) + "-" + std::to_string(c.max_quality) + "]";
        }
    }
    return text;
}

/// The standard JPEG luminance quantization table (quality 50), in zigzag order as files store
/// it.
constexpr std::array<int, 64> kStandardLuminance = {
    16, 11, 12,  14,  12,  10, 16, 14,  13,  14,  18,  17,  16, 19,  24,  40,
    26, 24, 22,  22,  24,  49, 35, 37,  29,  40,  58,  51,  61, 60,  57,  51,
    56, 55, 64,  72,  92,  78, 64, 68,  87,  69,  55,  56,  80, 109, 81,  87,
    95, 98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99};

}  // namespace

std::string OutputFormatOf(const std::string& path) { return io::OutputFormatOf(path); }

Status CheckCompression(const std::string& path, std::string_view compression) {
    const size_t colon = compression.find(':');
    const std::string_view name = compression.substr(0, colon);
    const std::string format = OutputFormatOf(path);
    const FormatCompressions* entry = nullptr;
    for (const FormatCompressions& f : Table()) {
        if (f.format == format) entry = &f;
    }
    const std::string given = "--compression " + Shown(std::string(compression));
    if (entry == nullptr) {
        return Status::Fail(kExitUsage, given +
                                            ": the program sets the compression of OpenEXR, "
                                            "TIFF, JPEG and PNG files only, not of " +
                                            (format.empty() ? Shown(path) : format) +
                                            "; leave --compression out");
    }
    for (const CompressionChoice& c : entry->choices) {
        if (c.name != name) continue;
        if (colon == std::string_view::npos) return Status::Ok();
        const std::string_view quality = compression.substr(colon + 1);
        int value = 0;
        const auto [end, ec] =
            std::from_chars(quality.data(), quality.data() + quality.size(), value);
        if (c.max_quality == 0) {
            return Status::Fail(kExitUsage, given + ": " + std::string(name) + " takes no quality");
        }
        if (ec != std::errc() || end != quality.data() + quality.size() || value < c.min_quality ||
            value > c.max_quality) {
            return Status::Fail(kExitUsage, given + ": the quality of " + std::string(name) +
                                                " is a whole number from " +
                                                std::to_string(c.min_quality) + " to " +
                                                std::to_string(c.max_quality));
        }
        return Status::Ok();
    }
    return Status::Fail(kExitUsage, given + ": " + format + " takes " + ChoicesText(*entry));
}

std::vector<std::string_view> CompressionNames() {
    std::vector<std::string_view> names;
    for (const FormatCompressions& f : Table()) {
        for (const CompressionChoice& c : f.choices) {
            if (std::find(names.begin(), names.end(), c.name) == names.end()) {
                names.push_back(c.name);
            }
        }
    }
    return names;
}

std::optional<int> JpegQuality(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    auto byte = [&file]() -> int {
        const int c = file.get();
        return c == std::char_traits<char>::eof() ? -1 : c;
    };
    if (byte() != 0xFF || byte() != 0xD8) return std::nullopt;
    // Walk the markers up to the first quantization table (DQT, 0xDB) or the image data.
    while (file) {
        int marker = byte();
        if (marker != 0xFF) return std::nullopt;
        while (marker == 0xFF) marker = byte();
        if (marker < 0 || marker == 0xDA || marker == 0xD9) return std::nullopt;
        const int high = byte();
        const int low = byte();
        if (high < 0 || low < 0) return std::nullopt;
        const int length = high * 256 + low - 2;
        if (length < 0) return std::nullopt;
        if (marker != 0xDB) {
            file.seekg(length, std::ios::cur);
            continue;
        }
        const int info = byte();
        const bool sixteen_bits = (info >> 4) != 0;
        double scale = 0.0;
        for (int i = 0; i < 64; ++i) {
            int q = byte();
            if (sixteen_bits) q = q * 256 + byte();
            if (q <= 0) return std::nullopt;
            scale += 100.0 * q / kStandardLuminance[static_cast<size_t>(i)];
        }
        scale /= 64.0;
        // libjpeg scales the table by 5000 / quality below 50 and by 200 - 2 * quality above.
        const double quality = scale <= 100.0 ? (200.0 - scale) / 2.0 : 5000.0 / scale;
        return std::clamp(static_cast<int>(std::lround(quality)), 1, 100);
    }
    return std::nullopt;
}

}  // namespace lentora::cli
