// SPDX-License-Identifier: Apache-2.0
// Text operations of the utility table: CopyText and FormatText. Neither ever writes past the
// destination's capacity, both always terminate it, and a cut never splits a UTF-8 character.
// FormatText takes only the conversions it has arguments for, so a format text (a translation,
// say) can never read past its arguments.
#include <charconv>
#include <cstring>

#include "host_internal.h"

namespace lentora::host::detail {

namespace {

/// Length of the longest prefix of text[0, length) that fits limit bytes without splitting a
/// UTF-8 sequence.
size_t FitLength(const char* text, size_t length, size_t limit) {
    if (length <= limit) {
        return length;
    }
    size_t cut = limit;
    // Step back over continuation bytes (10xxxxxx) to the start of the character that the cut
    // would split.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return cut;
}

/// Appends to a bounded buffer; remembers when something did not fit.
class BoundedWriter {
public:
    BoundedWriter(char* dst, uint32_t capacity) : dst_(dst), limit_(capacity - 1) {}

    void Append(const char* text, size_t length) {
        if (full_) {
            return;
        }
        const size_t room = limit_ - used_;
        const size_t take = FitLength(text, length, room);
        std::memcpy(dst_ + used_, text, take);
        used_ += take;
        if (take < length) {
            full_ = true;
        }
    }
    void Finish() { dst_[used_] = '\0'; }

private:
    char* dst_;
    size_t limit_;
    size_t used_ = 0;
    bool full_ = false;
};

ZR_Err CopyTextOp(char* dst, uint32_t capacity, const char* src) {
    if (dst == nullptr || capacity == 0) {
        return kErrBadArgument;
    }
    if (src == nullptr) {
        dst[0] = '\0';
        return kErrBadArgument;
    }
    CopyTruncated(dst, capacity, src, std::strlen(src));
    return 0;
}

ZR_Err FormatTextOp(char* dst, uint32_t capacity, const char* format, uint32_t arg_count,
                    const int64_t* args) {
    if (dst == nullptr || capacity == 0) {
        return kErrBadArgument;
    }
    if (format == nullptr) {
        dst[0] = '\0';
        return kErrBadArgument;
    }
    if (args == nullptr) {
        arg_count = 0;
    }
    if (arg_count == 0) {
        CopyTruncated(dst, capacity, format, std::strlen(format));
        return 0;
    }
    BoundedWriter out(dst, capacity);
    uint32_t next = 0;
    const char* p = format;
    while (*p != '\0') {
        const char* percent = std::strchr(p, '%');
        if (percent == nullptr) {
            out.Append(p, std::strlen(p));
            break;
        }
        out.Append(p, static_cast<size_t>(percent - p));
        if (percent[1] == '%') {
            out.Append("%", 1);
            p = percent + 2;
        } else if (percent[1] == 'l' && percent[2] == 'd' && next < arg_count) {
            char digits[24];
            const auto result = std::to_chars(digits, digits + sizeof digits, args[next++]);
            out.Append(digits, static_cast<size_t>(result.ptr - digits));
            p = percent + 3;
        } else {
            // Not a conversion this host has an argument for: printed as it stands.
            out.Append("%", 1);
            p = percent + 1;
        }
    }
    out.Finish();
    return 0;
}

}  // namespace

void CopyTruncated(char* dst, uint32_t capacity, const char* text, size_t length) {
    const size_t take = FitLength(text, length, capacity - 1);
    std::memcpy(dst, text, take);
    dst[take] = '\0';
}

int32_t CountLongConversions(const char* text) {
    int32_t count = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (p[0] == '%' && p[1] == '%') {
            ++p;
        } else if (p[0] == '%' && p[1] == 'l' && p[2] == 'd') {
            ++count;
            p += 2;
        }
    }
    return count;
}

void FillTextOps(ZR_UtilityTable& utils) {
    utils.FormatText = &FormatTextOp;
    utils.CopyText = &CopyTextOp;
}

}  // namespace lentora::host::detail
