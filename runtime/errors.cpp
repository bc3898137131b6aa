// SPDX-License-Identifier: Apache-2.0
// Texts for the error codes of the effect and of the host, and the quoting of names, shell words
// and numbers in the texts the hosts show.
#include "lentora_host/errors.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace lentora::host {

std::string ErrorCodeText(ZR_Err code) {
    switch (code) {
        case 0:
            return "success";
        case 3:
            return "the output's pixel depth is not supported";
        case kErrOutOfMemory:
            return "out of memory";
        case 13:
            return "a host service the effect needs is missing";
        case 516:
            return "a host service could not be acquired or released";
        case kErrBadArgument:
            return "invalid argument to a host operation";
        case kErrNoService:
            return "the host has no such service";
        case kErrCancelled:
            return "render cancelled";
        case kErrNotRequested:
            return "the effect fetched pixels it had not requested";
        case kErrBadRelease:
            return "the effect gave back something the host had not handed out";
        default:
            return "error " + std::to_string(code);
    }
}

namespace {

/// Length of the well-formed UTF-8 sequence at text[at] (2 to 4 bytes) and its code point, or 0
/// for a byte that does not start one.
size_t Utf8Sequence(std::string_view text, size_t at, uint32_t& code_point) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length = 0;
    uint32_t min = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code_point = lead & 0x1Fu;
        min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code_point = lead & 0x0Fu;
        min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code_point = lead & 0x07u;
        min = 0x10000;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        code_point = (code_point << 6) | (byte(at + i) & 0x3Fu);
    }
    // Overlong forms, UTF-16 surrogates and values past U+10FFFF are not characters.
    if (code_point < min || (code_point >= 0xD800 && code_point <= 0xDFFF) ||
        code_point > 0x10FFFF) {
        return 0;
    }
    return length;
}

}  // namespace

std::string QuotedName(std::string_view name) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    out.reserve(name.size() + 2);
    for (size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c >= 0x20 && c < 0x7F) {
            if (c == '"' || c == '\\') out += '\\';
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c >= 0x80) {
            uint32_t code_point = 0;
            if (const size_t length = Utf8Sequence(name, i, code_point); length > 0) {
                // C1 controls (U+0080 to U+009F) act on terminals like escape sequences, and
                // the line and paragraph separators end lines in some viewers.
                const bool control =
                    code_point <= 0x9F || code_point == 0x2028 || code_point == 0x2029;
                if (!control) {
                    out.append(name.substr(i, length));
                } else {
                    out += "\\u";
                    for (int shift = 12; shift >= 0; shift -= 4) {
                        out += kHex[(code_point >> shift) & 0xF];
                    }
                }
                i += length;
                continue;
            }
        }
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\x";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
                break;
        }
        ++i;
    }
    out += '"';
    return out;
}

std::string ShellWord(std::string_view word) {
    static constexpr std::string_view kPlain =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_./-=,:@+%";
    // '#' starts a comment only at the start of a word, so frame patterns stay unquoted.
    const bool plain =
        !word.empty() && word[0] != '#' && std::all_of(word.begin(), word.end(), [](char c) {
            return c == '#' || kPlain.find(c) != std::string_view::npos;
        });
    if (plain) return std::string(word);
    std::string out = "'";
    for (const char c : word) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

std::string ShortestNumber(double value) {
    if (value == 0.0) return "0";
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

}  // namespace lentora::host
