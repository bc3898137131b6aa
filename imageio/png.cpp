// SPDX-License-Identifier: Apache-2.0
// PNG files over libpng: a reader that decodes rows in order (the whole image at once when it is
// interlaced) and gives samples and metadata as OpenImageIO's PNG reader gives them, and a writer
// of 8- and 16-bit Y, YA, RGB and RGBA images with the metadata the program carries.
//
// libpng reports errors by calling a handler that must not return; ours records the message and
// longjmps back to a small function that called into libpng. Those functions hold no C++ object
// with a destructor, so nothing is skipped by the jump.
#include <png.h>
#include <strings.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "imageio/image_file.h"
#include "imageio/png_deflate.h"

namespace lentora::cli::io {
namespace {

/// Where libpng's error handler jumps to and what it said.
struct PngErrorState {
    std::jmp_buf jump;
    char message[256] = {};
    FILE* file = nullptr;  // the writer's file, for the write callbacks
};

void OnPngError(png_structp png, png_const_charp message) {
    auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
    std::snprintf(state->message, sizeof state->message, "%s", message);
    std::longjmp(state->jump, 1);
}

void OnPngWarning(png_structp, png_const_charp) {}

// The calls into libpng that can fail, each with its own setjmp and nothing to unwind.

bool PngReadInfo(png_structp png, png_infop info, PngErrorState* state) {
    if (setjmp(state->jump)) return false;
    png_read_info(png, info);
    return true;
}

/// The transforms OpenImageIO's reader asks for: palettes to RGB, low-bit grey to 8 bits, a
/// transparency chunk to an alpha channel; 16-bit samples to the machine's order.
bool PngSetTransforms(png_structp png, png_infop info, PngErrorState* state) {
    if (setjmp(state->jump)) return false;
    const int color_type = png_get_color_type(png, info);
    const int bit_depth = png_get_bit_depth(png, info);
    if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS) != 0) png_set_tRNS_to_alpha(png);
    if (bit_depth == 16 && std::endian::native == std::endian::little) png_set_swap(png);
    if (png_get_interlace_type(png, info) != PNG_INTERLACE_NONE) png_set_interlace_handling(png);
    png_read_update_info(png, info);
    return true;
}

bool PngReadRows(png_structp png, png_bytepp rows, png_uint_32 count, PngErrorState* state) {
    if (setjmp(state->jump)) return false;
    png_read_rows(png, rows, nullptr, count);
    return true;
}

bool PngReadImage(png_structp png, png_bytepp rows, PngErrorState* state) {
    if (setjmp(state->jump)) return false;
    png_read_image(png, rows);
    return true;
}

/// Reads the rest of the image data and the chunks after it, which checks the last data
/// chunk's CRC and the end of the compressed stream.
bool PngReadEnd(png_structp png, PngErrorState* state) {
    if (setjmp(state->jump)) return false;
    png_read_end(png, nullptr);
    return true;
}

/// Copies one row of interleaved samples of from (channels of them a pixel) to the caller's
/// layout: channels [chbegin, chend) of type, a pixel every xstride bytes.
void ConvertRow(Type from, const uint8_t* src, int32_t channels, int32_t width, int32_t chbegin,
                int32_t chend, Type to, uint8_t* dst, ptrdiff_t xstride) {
    const size_t fs = from.BaseSize();
    const size_t ts = to.BaseSize();
    const auto pixel = static_cast<ptrdiff_t>(fs * static_cast<size_t>(channels));
    const size_t run = static_cast<size_t>(chend - chbegin);
    if (from == to && xstride == static_cast<ptrdiff_t>(run * ts)) {
        if (run == static_cast<size_t>(channels)) {
            std::memcpy(dst, src, static_cast<size_t>(width) * run * ts);
            return;
        }
    }
    for (int32_t c = chbegin; c < chend; ++c) {
        ConvertSamples(from, src + static_cast<size_t>(c) * fs, pixel, to,
                       dst + static_cast<size_t>(c - chbegin) * ts, xstride,
                       static_cast<size_t>(width));
    }
}

/// The deflate stream of a file can expand it at most this many times.
constexpr double kMaxDeflateRatio = 1032.0;

class PngInput final : public ImageInput {
public:
    explicit PngInput(std::string path) : path_(std::move(path)) {}
    ~PngInput() override { Finish(); }

    /// Opens the file and reads its header, from the start; until it succeeds, reads fail
    /// (they start again).
    bool Start() {
        Finish();
        broken_ = true;
        file_ = std::fopen(path_.c_str(), "rb");
        if (file_ == nullptr)
            return Fail(std::string("cannot open the file: ") + std::strerror(errno));
        uint8_t signature[8];
        if (std::fread(signature, 1, 8, file_) != 8 || png_sig_cmp(signature, 0, 8) != 0) {
            return Fail("not a PNG file");
        }
        if (std::fseek(file_, 0, SEEK_END) != 0) return Fail("cannot read the file");
        const long file_size = std::ftell(file_);
        if (file_size < 0 || std::fseek(file_, 8, SEEK_SET) != 0)
            return Fail("cannot read the file");
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state_, OnPngError, OnPngWarning);
        if (png_ == nullptr) return Fail("out of memory");
        info_ = png_create_info_struct(png_);
        if (info_ == nullptr) return Fail("out of memory");
        png_init_io(png_, file_);
        png_set_sig_bytes(png_, 8);
        png_set_user_limits(png_, 1000000, 1000000);
        png_set_chunk_malloc_max(png_, 64u << 20);
        if (!PngReadInfo(png_, info_, &state_) || !PngSetTransforms(png_, info_, &state_)) {
            return Fail(state_.message);
        }
        const auto width = static_cast<int32_t>(png_get_image_width(png_, info_));
        const auto height = static_cast<int32_t>(png_get_image_height(png_, info_));
        const int channels = png_get_channels(png_, info_);
        const int depth = png_get_bit_depth(png_, info_);
        row_bytes_ = png_get_rowbytes(png_, info_);
        // Every row's bytes (and its filter byte) come out of the compressed data in the file.
        const double raw = static_cast<double>(height) * (static_cast<double>(row_bytes_) + 1.0);
        if (width <= 0 || height <= 0 || channels < 1 || channels > 4 ||
            (depth != 8 && depth != 16) ||
            raw > kMaxDeflateRatio * static_cast<double>(file_size) + 65536.0) {
            return Fail(std::to_string(width) + " x " + std::to_string(height) +
                        " pixels cannot be held by a file of " + std::to_string(file_size) +
                        " bytes");
        }
        interlaced_ = png_get_interlace_type(png_, info_) != PNG_INTERLACE_NONE;
        next_row_ = 0;
        broken_ = false;
        FillSpec(width, height, channels, depth);
        return true;
    }

    const char* format_name() const override { return "png"; }
    int32_t subimages() override { return 1; }
    bool seek_subimage(int32_t index) override {
        if (index == 0) return true;
        error_ = "a PNG file has one image";
        return false;
    }
    int32_t current_subimage() const override { return 0; }
    const ImageSpec& spec() const override { return spec_; }
    std::string error() override { return std::exchange(error_, {}); }

    bool read_rows(int32_t row_begin, int32_t row_end, int32_t chbegin, int32_t chend, Type type,
                   void* data, ptrdiff_t xstride, ptrdiff_t ystride) override {
        if (!IsRowRequestInside(spec_, row_begin, row_end, chbegin, chend, type)) {
            error_ = "read_rows: rows or channels outside the image, or an unsupported type";
            return false;
        }
        if (row_begin == row_end) return true;
        auto* out = static_cast<uint8_t*>(data);
        if (interlaced_) {
            if (whole_.empty() || broken_) {
                if (broken_ && !Start()) return false;
                // Adam7 passes fill the image in several sweeps: it is decoded all at once.
                whole_.assign(row_bytes_ * static_cast<size_t>(spec_.height), 0);
                std::vector<png_bytep> rows(static_cast<size_t>(spec_.height));
                for (size_t y = 0; y < rows.size(); ++y) rows[y] = whole_.data() + y * row_bytes_;
                if (!PngReadImage(png_, rows.data(), &state_) || !PngReadEnd(png_, &state_)) {
                    whole_.clear();
                    whole_.shrink_to_fit();
                    broken_ = true;
                    return Fail(state_.message);
                }
            }
            for (int32_t y = row_begin; y < row_end; ++y) {
                ConvertRow(spec_.format, whole_.data() + static_cast<size_t>(y) * row_bytes_,
                           spec_.nchannels, spec_.width, chbegin, chend, type,
                           out + static_cast<ptrdiff_t>(y - row_begin) * ystride, xstride);
            }
            return true;
        }
        if ((broken_ || row_begin < next_row_) && !Start()) return false;
        while (next_row_ < row_begin) {  // rows before the asked ones are decoded and dropped
            const int32_t n = std::min<int32_t>(row_begin - next_row_, kBand);
            if (!ReadBand(n, nullptr)) return false;
        }
        const size_t bytes = spec_.format.BaseSize();
        const bool direct = type == spec_.format && chbegin == 0 && chend == spec_.nchannels &&
                            xstride == static_cast<ptrdiff_t>(bytes) * spec_.nchannels;
        for (int32_t y = row_begin; y < row_end;) {
            const int32_t n = std::min<int32_t>(row_end - y, kBand);
            uint8_t* dst = out + static_cast<ptrdiff_t>(y - row_begin) * ystride;
            if (direct) {
                if (!ReadBand(n, dst, ystride)) return false;
            } else {
                if (!ReadBand(n, nullptr)) return false;
                for (int32_t i = 0; i < n; ++i) {
                    ConvertRow(spec_.format, band_.data() + static_cast<size_t>(i) * row_bytes_,
                               spec_.nchannels, spec_.width, chbegin, chend, type,
                               dst + static_cast<ptrdiff_t>(i) * ystride, xstride);
                }
            }
            y += n;
        }
        return true;
    }

private:
    static constexpr int32_t kBand = 64;

    /// Decodes the next n rows into dst (a row every ystride bytes), or into band_ when dst is
    /// null; after the last row, checks the end of the image data.
    bool ReadBand(int32_t n, uint8_t* dst, ptrdiff_t ystride = 0) {
        rows_.resize(static_cast<size_t>(n));
        if (dst == nullptr) {
            band_.resize(row_bytes_ * static_cast<size_t>(n));
            for (int32_t i = 0; i < n; ++i)
                rows_[static_cast<size_t>(i)] = band_.data() + static_cast<size_t>(i) * row_bytes_;
        } else {
            for (int32_t i = 0; i < n; ++i)
                rows_[static_cast<size_t>(i)] = dst + static_cast<ptrdiff_t>(i) * ystride;
        }
        if (!PngReadRows(png_, rows_.data(), static_cast<png_uint_32>(n), &state_)) {
            broken_ = true;
            return Fail(state_.message);
        }
        next_row_ += n;
        if (next_row_ == spec_.height && !PngReadEnd(png_, &state_)) {
            broken_ = true;
            return Fail(state_.message);
        }
        return true;
    }

    void FillSpec(int32_t width, int32_t height, int32_t channels, int32_t depth) {
        spec_ = ImageSpec(width, height, channels, depth == 16 ? kUint16 : kUint8);
        spec_.alpha_channel = channels == 2 ? 1 : (channels == 4 ? 3 : -1);
        if (spec_.alpha_channel >= 0) spec_.set("oiio:UnassociatedAlpha", int32_t{1});
        spec_.x = spec_.full_x = png_get_x_offset_pixels(png_, info_);
        spec_.y = spec_.full_y = png_get_y_offset_pixels(png_, info_);

        double gamma = 0.0;
        if (png_get_valid(png_, info_, PNG_INFO_sRGB) != 0) {
            spec_.set("oiio:ColorSpace", "sRGB");
        } else if (png_get_gAMA(png_, info_, &gamma) != 0 && gamma > 0.0) {
            // The exponent to the nearest hundredth: 2.2 rather than 2.19998.
            const float g = std::round(100.0f * static_cast<float>(1.0 / gamma)) / 100.0f;
            spec_.set("oiio:Gamma", g);
            char name[32];
            std::snprintf(name, sizeof name, "Gamma%.2g", static_cast<double>(g));
            spec_.set("oiio:ColorSpace", g == 1.0f ? "linear" : name);
        } else {
            spec_.set("oiio:ColorSpace", "sRGB");
        }

        png_charp icc_name = nullptr;
        int icc_compression = 0;
        png_bytep icc = nullptr;
        png_uint_32 icc_size = 0;
        if (png_get_iCCP(png_, info_, &icc_name, &icc_compression, &icc, &icc_size) != 0 &&
            icc != nullptr && icc_size > 0) {
            spec_.set_bytes("ICCProfile", icc, icc_size);
        }

        png_uint_32 resx = 0, resy = 0;
        int unit = 0;
        if (png_get_pHYs(png_, info_, &resx, &resy, &unit) != 0) {
            // Pixels a metre become pixels an inch, as the other formats give them.
            float scale = 1.0f;
            if (unit == PNG_RESOLUTION_METER) {
                scale = 2.54f / 100.0f;
                spec_.set("ResolutionUnit", "inch");
            } else {
                spec_.set("ResolutionUnit", "none");
            }
            spec_.set("XResolution", static_cast<float>(resx) * scale);
            spec_.set("YResolution", static_cast<float>(resy) * scale);
        }
        const float aspect = png_get_pixel_aspect_ratio(png_, info_);
        if (aspect != 0.0f && aspect != 1.0f) spec_.set("PixelAspectRatio", aspect);

        png_textp text = nullptr;
        const int texts = png_get_text(png_, info_, &text, nullptr);
        for (int i = 0; i < texts; ++i) {
            const std::string key = text[i].key;
            const std::string value = text[i].text != nullptr ? text[i].text : "";
            if (strcasecmp(key.c_str(), "Description") == 0) {
                spec_.set("ImageDescription", value);
            } else if (strcasecmp(key.c_str(), "Author") == 0) {
                spec_.set("Artist", value);
            } else if (strcasecmp(key.c_str(), "Title") == 0) {
                spec_.set("DocumentName", value);
            } else if (strcasecmp(key.c_str(), "XML:com.adobe.xmp") == 0) {
                // XMP packets are not decoded.
            } else {
                spec_.set(key, value);
            }
        }
        png_timep time = nullptr;
        if (png_get_tIME(png_, info_, &time) != 0 && time != nullptr) {
            char stamp[64];
            std::snprintf(stamp, sizeof stamp, "%04d:%02d:%02d %02d:%02d:%02d", time->year,
                          time->month, time->day, time->hour, time->minute, time->second);
            spec_.set("DateTime", stamp);
        }
    }

    bool Fail(std::string message) {
        error_ = std::move(message);
        return false;
    }

    void Finish() {
        if (png_ != nullptr)
            png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr);
        png_ = nullptr;
        info_ = nullptr;
        if (file_ != nullptr) std::fclose(file_);
        file_ = nullptr;
        whole_.clear();
    }

    std::string path_;
    FILE* file_ = nullptr;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    PngErrorState state_;
    ImageSpec spec_;
    size_t row_bytes_ = 0;
    bool interlaced_ = false;
    bool broken_ = false;
    int32_t next_row_ = 0;
    std::vector<uint8_t> whole_;
    std::vector<uint8_t> band_;
    std::vector<png_bytep> rows_;
    std::string error_;
};

// The writer's calls into libpng and its output callbacks.

void OnPngWrite(png_structp png, png_bytep data, size_t size) {
    auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
    if (std::fwrite(data, 1, size, state->file) != size) png_error(png, "cannot write the file");
}

void OnPngFlush(png_structp png) {
    auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
    if (std::fflush(state->file) != 0) png_error(png, "cannot write the file");
}

/// Writes the signature and every chunk before the image data: libpng writes the header and
/// the metadata; the image data (ParallelDeflateStream) and the end are the writer's own.
bool PngWriteInfo(png_structp png, png_infop info, PngErrorState* state) {
    if (setjmp(state->jump)) return false;
    png_write_info(png, info);
    return true;
}

/// Sets the header and the chunks before the image data; C-style, as libpng may jump out.
struct PngHeader {
    png_uint_32 width, height;
    int depth, color_type;
    int level;
    int srgb;            // 1: an sRGB chunk (with its gamma and chromaticities)
    double gamma;        // > 0: a gAMA chunk of 1 / gamma
    const uint8_t* icc;  // an iCCP chunk
    png_uint_32 icc_size;
    int phys;  // 1: a pHYs chunk
    png_uint_32 resx, resy;
    int unit;
    int offset;  // 1: an oFFs chunk
    png_int_32 x, y;
    png_textp texts;
    int text_count;
    int has_time;
    png_time time;
};

bool PngSetHeader(png_structp png, png_infop info, const PngHeader* h, PngErrorState* state) {
    if (setjmp(state->jump)) return false;
    png_set_benign_errors(png, 1);
    png_set_IHDR(png, info, h->width, h->height, h->depth, h->color_type, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, h->level);
    // zlib's own strategy rather than libpng's choice for filtered rows, as OpenImageIO's writer
    // leaves it: the same bytes for the same image, and a little smaller here.
    png_set_compression_strategy(png, Z_DEFAULT_STRATEGY);
    if (h->icc != nullptr) {
        png_set_iCCP(png, info, "Embedded Profile", PNG_COMPRESSION_TYPE_BASE, h->icc, h->icc_size);
    } else if (h->srgb != 0) {
        png_set_sRGB_gAMA_and_cHRM(png, info, PNG_sRGB_INTENT_ABSOLUTE);
    } else if (h->gamma > 0.0) {
        png_set_gAMA(png, info, 1.0 / h->gamma);
    }
    if (h->phys != 0) png_set_pHYs(png, info, h->resx, h->resy, h->unit);
    if (h->offset != 0) png_set_oFFs(png, info, h->x, h->y, PNG_OFFSET_PIXEL);
    if (h->text_count > 0) png_set_text(png, info, h->texts, h->text_count);
    if (h->has_time != 0) png_set_tIME(png, info, &h->time);
    return true;
}

class PngOutput final : public ImageOutput {
public:
    ~PngOutput() override { Abandon(); }

    const char* format_name() const override { return "png"; }
    bool supports(std::string_view feature) const override { return feature == "alpha"; }
    bool reports_short_writes() const override { return true; }
    std::string error() override { return std::exchange(error_, {}); }

    bool open(const std::string& path, const std::vector<ImageSpec>& parts) override {
        Abandon();
        if (parts.size() != 1) return Fail("a PNG file holds one image");
        spec_ = parts[0];
        if (spec_.width <= 0 || spec_.height <= 0 || spec_.nchannels < 1 || spec_.nchannels > 4 ||
            (spec_.format != kUint8 && spec_.format != kUint16)) {
            return Fail("PNG holds 1 to 4 channels of 8 or 16 bits");
        }
        path_ = path;
        file_ = std::fopen(path.c_str(), "wb");
        if (file_ == nullptr) return Fail("cannot create " + path + ": " + std::strerror(errno));
        state_.file = file_;
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state_, OnPngError, OnPngWarning);
        if (png_ == nullptr) return Fail("out of memory");
        info_ = png_create_info_struct(png_);
        if (info_ == nullptr) return Fail("out of memory");
        png_set_write_fn(png_, &state_, OnPngWrite, OnPngFlush);

        static constexpr int kColorTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                              PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
        PngHeader h{};
        h.width = static_cast<png_uint_32>(spec_.width);
        h.height = static_cast<png_uint_32>(spec_.height);
        h.depth = spec_.format == kUint16 ? 16 : 8;
        h.color_type = kColorTypes[spec_.nchannels - 1];
        h.level = 6;
        // "png:LEVEL" as the program takes it, "zip:LEVEL" as OpenImageIO's writer does.
        const std::string compression = spec_.get_string("compression", "zip");
        if (compression.rfind("zip:", 0) == 0 || compression.rfind("png:", 0) == 0) {
            h.level = std::clamp(std::atoi(compression.c_str() + 4), 0, 9);
        }
        const std::string colorspace = spec_.get_string("oiio:ColorSpace");
        const float gamma = static_cast<float>(spec_.get_float("oiio:Gamma", 0.0));
        const std::vector<uint8_t> icc = spec_.get_bytes("ICCProfile");
        if (!icc.empty()) {
            h.icc = icc.data();
            h.icc_size = static_cast<png_uint_32>(icc.size());
        }
        if (strcasecmp(colorspace.c_str(), "sRGB") == 0) {
            h.srgb = 1;
        } else if (strcasecmp(colorspace.c_str(), "linear") == 0) {
            h.gamma = 1.0;
        } else if (colorspace.rfind("Gamma", 0) == 0 || gamma > 0.0f) {
            h.gamma = gamma > 0.0f ? gamma : std::atof(colorspace.c_str() + 5);
        }
        SetResolution(h);
        if (spec_.x != 0 || spec_.y != 0) {
            h.offset = 1;
            h.x = spec_.x;
            h.y = spec_.y;
        }
        static constexpr const char* kTexts[][2] = {{"ImageDescription", "Description"},
                                                    {"Artist", "Author"},
                                                    {"DocumentName", "Title"},
                                                    {"Copyright", "Copyright"},
                                                    {"Software", "Software"}};
        for (const auto& [name, key] : kTexts) {
            const Attribute* a = spec_.find(name);
            if (a == nullptr || a->type.base != Base::kString || a->strings.empty()) continue;
            text_keys_.emplace_back(key);
            text_values_.push_back(a->strings.front());
        }
        texts_.resize(text_keys_.size());
        for (size_t i = 0; i < texts_.size(); ++i) {
            texts_[i] = png_text{};
            texts_[i].compression = PNG_TEXT_COMPRESSION_NONE;
            texts_[i].key = text_keys_[i].data();
            texts_[i].text = text_values_[i].data();
            texts_[i].text_length = text_values_[i].size();
        }
        h.texts = texts_.data();
        h.text_count = static_cast<int>(texts_.size());
        const std::string stamp = spec_.get_string("DateTime");
        int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
        if (std::sscanf(stamp.c_str(), "%4d:%2d:%2d %2d:%2d:%2d", &year, &month, &day, &hour,
                        &minute, &second) == 6) {
            h.has_time = 1;
            h.time = png_time{static_cast<png_uint_16>(year), static_cast<png_byte>(month),
                              static_cast<png_byte>(day),     static_cast<png_byte>(hour),
                              static_cast<png_byte>(minute),  static_cast<png_byte>(second)};
        }
        if (!PngSetHeader(png_, info_, &h, &state_) || !PngWriteInfo(png_, info_, &state_)) {
            return Fail(state_.message);
        }
        stream_ = std::make_unique<ParallelDeflateStream>(file_, h.level);
        above_.clear();
        next_row_ = 0;
        return true;
    }

    bool write_rows(int32_t part, int32_t row_begin, int32_t row_end, Type type, const void* data,
                    ptrdiff_t xstride, ptrdiff_t ystride) override {
        if (png_ == nullptr || stream_ == nullptr) return Fail("the file is not open");
        if (part != 0 || row_begin != next_row_ || row_end < row_begin || row_end > spec_.height ||
            !IsRowType(type)) {
            return Fail("write_rows: rows out of order or an unsupported type");
        }
        const size_t channels = static_cast<size_t>(spec_.nchannels);
        const size_t bytes = spec_.format.BaseSize();
        const size_t row_bytes = static_cast<size_t>(spec_.width) * channels * bytes;
        const auto* in = static_cast<const uint8_t*>(data);
        const auto count = static_cast<size_t>(row_end - row_begin);
        if (count == 0) return true;
        // The rows in the file's samples (16 bits big-endian), then filtered into the stream,
        // a row's filter reading the row above it; both on every core.
        band_.resize(row_bytes * count);
        ForEachIndex(count, [&](size_t i) {
            const uint8_t* src = in + static_cast<ptrdiff_t>(i) * ystride;
            uint8_t* row = band_.data() + i * row_bytes;
            for (size_t c = 0; c < channels; ++c) {
                ConvertSamples(type, src + c * type.BaseSize(), xstride, spec_.format,
                               row + c * bytes, static_cast<ptrdiff_t>(channels * bytes),
                               static_cast<size_t>(spec_.width));
            }
            if (bytes == 2 && std::endian::native == std::endian::little) {
                for (size_t k = 0; k + 1 < row_bytes; k += 2) std::swap(row[k], row[k + 1]);
            }
        });
        uint8_t* filtered = stream_->Extend((1 + row_bytes) * count);
        const size_t pixel_bytes = channels * bytes;
        ForEachIndex(count, [&](size_t i) {
            const uint8_t* above = i > 0            ? band_.data() + (i - 1) * row_bytes
                                   : above_.empty() ? nullptr
                                                    : above_.data();
            FilterScanline(band_.data() + i * row_bytes, above, row_bytes, pixel_bytes,
                           filtered + i * (1 + row_bytes));
        });
        above_.assign(band_.end() - static_cast<ptrdiff_t>(row_bytes), band_.end());
        next_row_ = row_end;
        if (!stream_->Flush()) return Fail(stream_->Error());
        return true;
    }

    bool close() override {
        if (png_ == nullptr || stream_ == nullptr) return Fail("the file is not open");
        bool ok = true;
        // The image data's end and the file's IEND chunk (length 0, its CRC fixed).
        static constexpr uint8_t kEnd[12] = {0,   0,   0,    0,    'I',  'E',
                                             'N', 'D', 0xAE, 0x42, 0x60, 0x82};
        if (next_row_ != spec_.height) {
            ok = Fail("only " + std::to_string(next_row_) + " of " + std::to_string(spec_.height) +
                      " rows were written");
        } else if (!stream_->Finish()) {
            ok = Fail(stream_->Error());
        } else if (std::fwrite(kEnd, 1, sizeof kEnd, file_) != sizeof kEnd) {
            ok = Fail("cannot write the file");
        }
        stream_.reset();
        png_destroy_write_struct(&png_, &info_);
        png_ = nullptr;
        info_ = nullptr;
        if (std::fflush(file_) != 0 && ok) ok = Fail("cannot write the file");
        if (std::fclose(file_) != 0 && ok) ok = Fail("cannot write the file");
        file_ = nullptr;
        return ok;
    }

private:
    /// pHYs as OpenImageIO's writer sets it: a resolution in pixels a metre (from inches or
    /// centimetres), the vertical one following the pixel aspect ratio when that is given.
    void SetResolution(PngHeader& h) const {
        float xres = static_cast<float>(spec_.get_float("XResolution", 0.0));
        float yres = static_cast<float>(spec_.get_float("YResolution", xres));
        const float aspect = static_cast<float>(spec_.get_float("PixelAspectRatio", 0.0));
        if (xres == 0.0f && yres == 0.0f && aspect == 0.0f) return;
        const std::string unit = spec_.get_string("ResolutionUnit");
        int type = PNG_RESOLUTION_UNKNOWN;
        float scale = 1.0f;
        if (strcasecmp(unit.c_str(), "meter") == 0 || strcasecmp(unit.c_str(), "m") == 0) {
            type = PNG_RESOLUTION_METER;
        } else if (strcasecmp(unit.c_str(), "cm") == 0) {
            type = PNG_RESOLUTION_METER;
            scale = 100.0f;
        } else if (strcasecmp(unit.c_str(), "inch") == 0 || strcasecmp(unit.c_str(), "in") == 0) {
            type = PNG_RESOLUTION_METER;
            scale = 100.0f / 2.54f;
        }
        if (aspect != 0.0f) {
            if (xres != 0.0f) {
                yres = 0.0f;
            } else {
                xres = 0.0f;
            }
        }
        const float pa = aspect != 0.0f ? aspect : 1.0f;
        if (xres == 0.0f && yres == 0.0f) {
            xres = 100.0f;
            yres = xres * pa;
        } else if (xres == 0.0f) {
            xres = yres / pa;
        } else if (yres == 0.0f) {
            yres = xres * pa;
        }
        h.phys = 1;
        h.resx = static_cast<png_uint_32>(std::max(0.0f, xres * scale));
        h.resy = static_cast<png_uint_32>(std::max(0.0f, yres * scale));
        h.unit = type;
    }

    bool Fail(std::string message) {
        error_ = std::move(message);
        return false;
    }

    /// Drops a file that was not closed.
    void Abandon() {
        stream_.reset();
        if (png_ != nullptr) png_destroy_write_struct(&png_, &info_);
        png_ = nullptr;
        info_ = nullptr;
        if (file_ != nullptr) std::fclose(file_);
        file_ = nullptr;
        text_keys_.clear();
        text_values_.clear();
        texts_.clear();
    }

    std::string path_;
    FILE* file_ = nullptr;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    PngErrorState state_;
    ImageSpec spec_;
    int32_t next_row_ = 0;
    std::vector<std::string> text_keys_;
    std::vector<std::string> text_values_;
    std::vector<png_text> texts_;
    std::unique_ptr<ParallelDeflateStream> stream_;
    std::vector<uint8_t> band_;   ///< the rows of a call in the file's samples
    std::vector<uint8_t> above_;  ///< the last row written, for the next row's filter
    std::string error_;
};

}  // namespace

std::unique_ptr<ImageInput> OpenPngInput(const std::string& path, std::string& error) {
    auto input = std::make_unique<PngInput>(path);
    if (!input->Start()) {
        error = input->error();
        return nullptr;
    }
    return input;
}

std::unique_ptr<ImageOutput> CreatePngOutput() { return std::make_unique<PngOutput>(); }

}  // namespace lentora::cli::io
