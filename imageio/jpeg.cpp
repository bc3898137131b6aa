// SPDX-License-Identifier: Apache-2.0
// JPEG files over libjpeg: a reader that decodes rows in order and gives samples and metadata as
// OpenImageIO's JPEG reader gives them (the same library, decoding with its defaults), and a
// writer of 8-bit Y and RGB images that encodes to memory and then writes the file.
//
// libjpeg reports errors through a handler that must not return; ours records the message and
// longjmps back to a small function that called into the library. Those functions hold no C++
// object with a destructor, so nothing is skipped by the jump. A warning (corrupt or missing
// data, which the library fills in with grey) fails the read as an error would.
// jpeglib.h uses size_t and FILE without declaring them.
// clang-format off
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
#include <strings.h>
#include <jerror.h>
// clang-format on

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "imageio/image_file.h"

namespace lentora::cli::io {
namespace {

/// The library's error manager with where its handler jumps to and what it said.
struct JpegErrors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    char warning[JMSG_LENGTH_MAX];
    long warnings;
};

void OnJpegError(j_common_ptr cinfo) {
    auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, errors->message);
    std::longjmp(errors->jump, 1);
}

void OnJpegMessage(j_common_ptr cinfo, int level) {
    if (level >= 0) return;  // trace messages
    auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
    if (errors->warnings++ == 0) (*cinfo->err->format_message)(cinfo, errors->warning);
}

void OnJpegOutput(j_common_ptr) {}

void InstallErrors(JpegErrors* errors) {
    jpeg_std_error(&errors->manager);
    errors->manager.error_exit = OnJpegError;
    errors->manager.emit_message = OnJpegMessage;
    errors->manager.output_message = OnJpegOutput;
    errors->message[0] = '\0';
    errors->warning[0] = '\0';
    errors->warnings = 0;
}

/// A decompressor and its errors, kept together so that the handler finds them.
struct JpegDecoder {
    jpeg_decompress_struct cinfo;
    JpegErrors errors;
    bool created;
};

// The reader's calls into libjpeg, each with its own setjmp and nothing to unwind.

bool JpegOpen(JpegDecoder* d, FILE* file) {
    InstallErrors(&d->errors);
    d->cinfo.err = &d->errors.manager;
    if (setjmp(d->errors.jump)) return false;
    jpeg_create_decompress(&d->cinfo);
    d->created = true;
    // The whole-image buffers of progressive files are bounded; beyond it the library fails.
    d->cinfo.mem->max_memory_to_use = 2048L << 20;
    jpeg_stdio_src(&d->cinfo, file);
    jpeg_save_markers(&d->cinfo, JPEG_COM, 0xffff);
    jpeg_save_markers(&d->cinfo, JPEG_APP0 + 1, 0xffff);
    jpeg_save_markers(&d->cinfo, JPEG_APP0 + 2, 0xffff);
    jpeg_read_header(&d->cinfo, TRUE);
    return true;
}

bool JpegReadIcc(JpegDecoder* d, JOCTET** icc, unsigned int* size) {
    if (setjmp(d->errors.jump)) return false;
    if (!jpeg_read_icc_profile(&d->cinfo, icc, size)) {
        *icc = nullptr;
        *size = 0;
    }
    return true;
}

bool JpegStart(JpegDecoder* d, J_COLOR_SPACE out) {
    if (setjmp(d->errors.jump)) return false;
    d->cinfo.out_color_space = out;
    jpeg_start_decompress(&d->cinfo);
    return true;
}

/// Reads count rows (the library may give fewer a call).
bool JpegReadRows(JpegDecoder* d, JSAMPARRAY rows, JDIMENSION count) {
    if (setjmp(d->errors.jump)) return false;
    JDIMENSION done = 0;
    while (done < count) {
        const JDIMENSION n = jpeg_read_scanlines(&d->cinfo, rows + done, count - done);
        if (n == 0) ERREXIT(&d->cinfo, JERR_INPUT_EMPTY);
        done += n;
    }
    return true;
}

void JpegDestroy(JpegDecoder* d) {
    if (d->created) jpeg_destroy_decompress(&d->cinfo);
    d->created = false;
}

/// The name OpenImageIO gives the sampling of a file's first three components.
const char* SubsamplingName(const jpeg_decompress_struct& cinfo) {
    if (cinfo.num_components < 3) return nullptr;
    const jpeg_component_info* c = cinfo.comp_info;
    if (c[1].h_samp_factor != 1 || c[1].v_samp_factor != 1 || c[2].h_samp_factor != 1 ||
        c[2].v_samp_factor != 1) {
        return nullptr;
    }
    const int h = c[0].h_samp_factor;
    const int v = c[0].v_samp_factor;
    if (h == 1 && v == 1) return "4:4:4";
    if (h == 2 && v == 1) return "4:2:2";
    if (h == 2 && v == 2) return "4:2:0";
    if (h == 4 && v == 1) return "4:1:1";
    return nullptr;
}

/// The orientation tag of IFD0 in an Exif block ("Exif\0\0" and a TIFF stream), or 0.
int32_t ExifOrientation(const uint8_t* p, size_t size) {
    if (size < 6 + 8 || std::memcmp(p, "Exif\0\0", 6) != 0) return 0;
    p += 6;
    size -= 6;
    const bool little = p[0] == 'I' && p[1] == 'I';
    if (!little && !(p[0] == 'M' && p[1] == 'M')) return 0;
    auto u16 = [&](size_t at) -> uint32_t {
        return little ? static_cast<uint32_t>(p[at] | (p[at + 1] << 8))
                      : static_cast<uint32_t>((p[at] << 8) | p[at + 1]);
    };
    auto u32 = [&](size_t at) -> uint32_t {
        return little ? (u16(at) | (u16(at + 2) << 16)) : ((u16(at) << 16) | u16(at + 2));
    };
    const size_t ifd = u32(4);
    if (ifd > size || size - ifd < 2) return 0;
    const size_t entries = u16(ifd);
    for (size_t i = 0; i < entries; ++i) {
        const size_t at = ifd + 2 + i * 12;
        if (at > size || size - at < 12) return 0;
        if (u16(at) == 0x0112 && u16(at + 2) == 3) return static_cast<int32_t>(u16(at + 8));
    }
    return 0;
}

/// Pixels a compressed byte can make at most, with room for files of flat colour.
constexpr double kMaxPixelsPerByte = 16384.0;

class JpegInput final : public ImageInput {
public:
    explicit JpegInput(std::string path) : path_(std::move(path)) { decoder_.created = false; }
    ~JpegInput() override { Finish(); }

    /// Opens the file and reads its header, from the start; until it succeeds, reads fail
    /// (they start again).
    bool Start() {
        Finish();
        broken_ = true;
        file_ = std::fopen(path_.c_str(), "rb");
        if (file_ == nullptr)
            return Fail(std::string("cannot open the file: ") + std::strerror(errno));
        uint8_t head[2];
        if (std::fread(head, 1, 2, file_) != 2 || !LooksLikeJpeg(head, 2)) {
            return Fail("not a JPEG file");
        }
        if (std::fseek(file_, 0, SEEK_END) != 0) return Fail("cannot read the file");
        const long file_size = std::ftell(file_);
        if (file_size < 0 || std::fseek(file_, 0, SEEK_SET) != 0)
            return Fail("cannot read the file");
        if (!JpegOpen(&decoder_, file_)) return LibraryFailed();
        if (!Warned()) return false;
        jpeg_decompress_struct& cinfo = decoder_.cinfo;
        const double pixels = static_cast<double>(cinfo.image_width) * cinfo.image_height;
        if (pixels > kMaxPixelsPerByte * static_cast<double>(file_size)) {
            return Fail(
                std::to_string(cinfo.image_width) + " x " + std::to_string(cinfo.image_height) +
                " pixels cannot be held by a file of " + std::to_string(file_size) + " bytes");
        }
        JOCTET* icc = nullptr;
        unsigned int icc_size = 0;
        if (!JpegReadIcc(&decoder_, &icc, &icc_size)) return LibraryFailed();
        std::vector<uint8_t> profile(icc, icc + icc_size);
        std::free(icc);

        J_COLOR_SPACE out = JCS_RGB;
        cmyk_ = false;
        if (cinfo.jpeg_color_space == JCS_GRAYSCALE) {
            out = JCS_GRAYSCALE;
        } else if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK) {
            out = JCS_CMYK;  // made RGB here, as OpenImageIO makes it
            cmyk_ = true;
        }
        if (!JpegStart(&decoder_, out)) return LibraryFailed();
        if (!Warned()) return false;
        channels_ = cinfo.output_components;
        const int32_t channels = cmyk_ ? 3 : channels_;
        spec_ = ImageSpec(static_cast<int32_t>(cinfo.output_width),
                          static_cast<int32_t>(cinfo.output_height), channels, kUint8);
        spec_.alpha_channel = -1;
        FillAttributes(profile);
        next_row_ = 0;
        broken_ = false;
        return true;
    }

    const char* format_name() const override { return "jpeg"; }
    int32_t subimages() override { return 1; }
    bool seek_subimage(int32_t index) override {
        if (index == 0) return true;
        error_ = "a JPEG file has one image";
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
        if ((broken_ || row_begin < next_row_) && !Start()) return false;
        while (next_row_ < row_begin) {  // rows before the asked ones are decoded and dropped
            if (!ReadBand(std::min<int32_t>(row_begin - next_row_, kBand), nullptr, 0))
                return false;
        }
        const int32_t width = spec_.width;
        const int32_t nch = spec_.nchannels;
        const bool direct =
            !cmyk_ && type == kUint8 && chbegin == 0 && chend == nch && xstride == nch;
        auto* out = static_cast<uint8_t*>(data);
        for (int32_t y = row_begin; y < row_end;) {
            const int32_t n = std::min<int32_t>(row_end - y, kBand);
            uint8_t* dst = out + static_cast<ptrdiff_t>(y - row_begin) * ystride;
            if (direct) {
                if (!ReadBand(n, dst, ystride)) return false;
            } else {
                if (!ReadBand(n, nullptr, 0)) return false;
                const size_t row_bytes = static_cast<size_t>(width) * static_cast<size_t>(nch);
                for (int32_t i = 0; i < n; ++i) {
                    const uint8_t* src = band_.data() + static_cast<size_t>(i) * row_bytes;
                    uint8_t* row = dst + static_cast<ptrdiff_t>(i) * ystride;
                    const size_t ts = type.BaseSize();
                    for (int32_t c = chbegin; c < chend; ++c) {
                        ConvertSamples(kUint8, src + c, nch, type,
                                       row + static_cast<size_t>(c - chbegin) * ts, xstride,
                                       static_cast<size_t>(width));
                    }
                }
            }
            y += n;
        }
        return true;
    }

private:
    static constexpr int32_t kBand = 64;

    /// Decodes the next n rows into dst (a row every ystride bytes), or into band_ (as RGB when
    /// the file is CMYK) when dst is null.
    bool ReadBand(int32_t n, uint8_t* dst, ptrdiff_t ystride) {
        const size_t width = static_cast<size_t>(spec_.width);
        const size_t decoded = width * static_cast<size_t>(channels_);
        rows_.resize(static_cast<size_t>(n));
        if (dst != nullptr) {
            for (int32_t i = 0; i < n; ++i) {
                rows_[static_cast<size_t>(i)] = dst + static_cast<ptrdiff_t>(i) * ystride;
            }
        } else {
            raw_.resize(decoded * static_cast<size_t>(n));
            for (int32_t i = 0; i < n; ++i) {
                rows_[static_cast<size_t>(i)] = raw_.data() + static_cast<size_t>(i) * decoded;
            }
        }
        if (!JpegReadRows(&decoder_, rows_.data(), static_cast<JDIMENSION>(n))) {
            broken_ = true;
            return LibraryFailed();
        }
        if (!Warned()) {
            broken_ = true;
            return false;
        }
        next_row_ += n;
        if (dst != nullptr) return true;
        if (!cmyk_) {
            band_.swap(raw_);
            return true;
        }
        // CMYK as stored by Adobe's programs (inverted): each colour times black.
        band_.resize(width * 3 * static_cast<size_t>(n));
        const size_t count = width * static_cast<size_t>(n);
        for (size_t i = 0; i < count; ++i) {
            const uint8_t* cmyk = &raw_[i * 4];
            float k = 0.0f;
            ConvertSamples(kUint8, &cmyk[3], 1, kFloat, &k, 4, 1);
            for (int c = 0; c < 3; ++c) {
                float v = 0.0f;
                ConvertSamples(kUint8, &cmyk[c], 1, kFloat, &v, 4, 1);
                v *= k;
                ConvertSamples(kFloat, &v, 4, kUint8, &band_[i * 3 + static_cast<size_t>(c)], 1, 1);
            }
        }
        return true;
    }

    void FillAttributes(const std::vector<uint8_t>& profile) {
        const jpeg_decompress_struct& cinfo = decoder_.cinfo;
        spec_.set("oiio:ColorSpace", "sRGB");
        if (cinfo.density_unit == 1) {
            spec_.set("ResolutionUnit", "in");
        } else if (cinfo.density_unit == 2) {
            spec_.set("ResolutionUnit", "cm");
        }
        if (cinfo.saw_JFIF_marker && cinfo.X_density != 0 && cinfo.Y_density != 0) {
            if (cinfo.density_unit != 0) {
                spec_.set("XResolution", static_cast<float>(cinfo.X_density));
                spec_.set("YResolution", static_cast<float>(cinfo.Y_density));
            }
            if (cinfo.X_density != cinfo.Y_density) {
                spec_.set("PixelAspectRatio", static_cast<float>(cinfo.X_density) /
                                                  static_cast<float>(cinfo.Y_density));
            }
        }
        if (const char* sampling = SubsamplingName(cinfo)) spec_.set("jpeg:subsampling", sampling);
        if (cinfo.jpeg_color_space == JCS_CMYK) spec_.set("jpeg:ColorSpace", "CMYK");
        if (cinfo.jpeg_color_space == JCS_YCCK) spec_.set("jpeg:ColorSpace", "YCbCrK");
        if (!profile.empty()) spec_.set_bytes("ICCProfile", profile.data(), profile.size());
        for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next) {
            if (m->marker == JPEG_COM && spec_.find("ImageDescription") == nullptr) {
                size_t n = m->data_length;
                while (n > 0 && m->data[n - 1] == 0) --n;  // a C string's terminator
                spec_.set("ImageDescription",
                          std::string_view(reinterpret_cast<const char*>(m->data), n));
            } else if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 &&
                       std::memcmp(m->data, "Exif\0\0", 6) == 0 &&
                       spec_.find("jpeg:ExifBlock") == nullptr) {
                spec_.set_bytes("jpeg:ExifBlock", m->data, m->data_length);
                if (const int32_t o = ExifOrientation(m->data, m->data_length); o >= 1 && o <= 8) {
                    spec_.set("Orientation", o);
                }
            }
        }
    }

    /// False (with the library's first warning as the error) when the library has warned.
    bool Warned() {
        if (decoder_.errors.warnings == 0) return true;
        return Fail(decoder_.errors.warning);
    }

    bool LibraryFailed() { return Fail(decoder_.errors.message); }

    bool Fail(std::string message) {
        error_ = std::move(message);
        return false;
    }

    void Finish() {
        JpegDestroy(&decoder_);
        if (file_ != nullptr) std::fclose(file_);
        file_ = nullptr;
    }

    std::string path_;
    FILE* file_ = nullptr;
    JpegDecoder decoder_;
    ImageSpec spec_;
    int32_t channels_ = 0;  // components decoded (4 for CMYK)
    bool cmyk_ = false;
    bool broken_ = false;
    int32_t next_row_ = 0;
    std::vector<uint8_t> raw_;
    std::vector<uint8_t> band_;
    std::vector<JSAMPROW> rows_;
    std::string error_;
};

/// A compressor writing to memory, its errors, and what to put in the file.
struct JpegEncoder {
    jpeg_compress_struct cinfo;
    JpegErrors errors;
    bool created;
    unsigned char* buffer;
    unsigned long size;
};

struct JpegSettings {
    int width, height, channels, quality;
    int h_sampling, v_sampling;  // the luma's sampling factors (0: the library's)
    int density_unit;
    int x_density, y_density;  // 0: the library's
    const uint8_t* comment;
    size_t comment_size;
    const uint8_t* exif;
    size_t exif_size;
    const uint8_t* icc;
    size_t icc_size;
};

bool JpegEncodeStart(JpegEncoder* e, const JpegSettings* s) {
    InstallErrors(&e->errors);
    e->cinfo.err = &e->errors.manager;
    if (setjmp(e->errors.jump)) return false;
    jpeg_create_compress(&e->cinfo);
    e->created = true;
    jpeg_mem_dest(&e->cinfo, &e->buffer, &e->size);
    e->cinfo.image_width = static_cast<JDIMENSION>(s->width);
    e->cinfo.image_height = static_cast<JDIMENSION>(s->height);
    e->cinfo.input_components = s->channels;
    e->cinfo.in_color_space = s->channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&e->cinfo);
    jpeg_set_quality(&e->cinfo, s->quality, TRUE);
    if (s->channels == 3 && s->h_sampling > 0) {
        e->cinfo.comp_info[0].h_samp_factor = s->h_sampling;
        e->cinfo.comp_info[0].v_samp_factor = s->v_sampling;
    }
    if (s->x_density > 0) {
        e->cinfo.density_unit = static_cast<UINT8>(s->density_unit);
        e->cinfo.X_density = static_cast<UINT16>(s->x_density);
        e->cinfo.Y_density = static_cast<UINT16>(s->y_density);
    }
    jpeg_start_compress(&e->cinfo, TRUE);
    if (s->comment_size > 0) {
        jpeg_write_marker(&e->cinfo, JPEG_COM, s->comment,
                          static_cast<unsigned int>(s->comment_size));
    }
    if (s->exif_size > 0) {
        jpeg_write_marker(&e->cinfo, JPEG_APP0 + 1, s->exif,
                          static_cast<unsigned int>(s->exif_size));
    }
    if (s->icc_size > 0) {
        jpeg_write_icc_profile(&e->cinfo, s->icc, static_cast<unsigned int>(s->icc_size));
    }
    return true;
}

bool JpegEncodeRows(JpegEncoder* e, JSAMPARRAY rows, JDIMENSION count) {
    if (setjmp(e->errors.jump)) return false;
    JDIMENSION done = 0;
    while (done < count) done += jpeg_write_scanlines(&e->cinfo, rows + done, count - done);
    return true;
}

bool JpegEncodeFinish(JpegEncoder* e) {
    if (setjmp(e->errors.jump)) return false;
    jpeg_finish_compress(&e->cinfo);
    return true;
}

void JpegEncoderDestroy(JpegEncoder* e) {
    if (e->created) jpeg_destroy_compress(&e->cinfo);
    e->created = false;
    std::free(e->buffer);
    e->buffer = nullptr;
    e->size = 0;
}

/// What OpenImageIO's writer uses when no quality is asked for.
constexpr int kDefaultQuality = 98;

class JpegOutput final : public ImageOutput {
public:
    JpegOutput() {
        encoder_.created = false;
        encoder_.buffer = nullptr;
        encoder_.size = 0;
    }
    ~JpegOutput() override { Abandon(); }

    const char* format_name() const override { return "jpeg"; }
    bool supports(std::string_view) const override { return false; }
    bool reports_short_writes() const override { return true; }
    std::string error() override { return std::exchange(error_, {}); }

    bool open(const std::string& path, const std::vector<ImageSpec>& parts) override {
        Abandon();
        if (parts.size() != 1) return Fail("a JPEG file holds one image");
        spec_ = parts[0];
        if (spec_.width <= 0 || spec_.height <= 0 || spec_.width > JPEG_MAX_DIMENSION ||
            spec_.height > JPEG_MAX_DIMENSION || (spec_.nchannels != 1 && spec_.nchannels != 3) ||
            spec_.format != kUint8) {
            return Fail("JPEG holds 1 or 3 channels of 8 bits, up to 65500 pixels a side");
        }
        path_ = path;
        file_ = std::fopen(path.c_str(), "wb");
        if (file_ == nullptr) return Fail("cannot create " + path + ": " + std::strerror(errno));

        JpegSettings s{};
        s.width = spec_.width;
        s.height = spec_.height;
        s.channels = spec_.nchannels;
        s.quality = kDefaultQuality;
        const std::string compression = spec_.get_string("compression");
        if (compression.rfind("jpeg:", 0) == 0) {
            s.quality = std::clamp(std::atoi(compression.c_str() + 5), 1, 100);
        }
        const std::string sampling = spec_.get_string("jpeg:subsampling");
        static constexpr struct {
            const char* name;
            int h, v;
        } kSamplings[] = {{"4:4:4", 1, 1}, {"4:2:2", 2, 1}, {"4:2:0", 2, 2}, {"4:1:1", 4, 1}};
        for (const auto& k : kSamplings) {
            if (sampling == k.name) {
                s.h_sampling = k.h;
                s.v_sampling = k.v;
            }
        }
        SetDensity(s);
        const std::string description = spec_.get_string("ImageDescription");
        s.comment = reinterpret_cast<const uint8_t*>(description.data());
        s.comment_size = std::min<size_t>(description.size(), 65533);
        const Attribute* exif = spec_.find("jpeg:ExifBlock");
        if (exif != nullptr && exif->type.base == Base::kUint8 && exif->data.size() >= 6 &&
            exif->data.size() <= 65533 && std::memcmp(exif->data.data(), "Exif\0\0", 6) == 0) {
            s.exif = exif->data.data();
            s.exif_size = exif->data.size();
        }
        const std::vector<uint8_t> icc = spec_.get_bytes("ICCProfile");
        s.icc = icc.data();
        s.icc_size = icc.size();
        if (!JpegEncodeStart(&encoder_, &s)) return LibraryFailed();
        next_row_ = 0;
        return true;
    }

    bool write_rows(int32_t part, int32_t row_begin, int32_t row_end, Type type, const void* data,
                    ptrdiff_t xstride, ptrdiff_t ystride) override {
        if (!encoder_.created) return Fail("the file is not open");
        if (part != 0 || row_begin != next_row_ || row_end < row_begin || row_end > spec_.height ||
            !IsRowType(type)) {
            return Fail("write_rows: rows out of order or an unsupported type");
        }
        const size_t channels = static_cast<size_t>(spec_.nchannels);
        const size_t row_bytes = static_cast<size_t>(spec_.width) * channels;
        const auto* in = static_cast<const uint8_t*>(data);
        for (int32_t y = row_begin; y < row_end;) {
            const int32_t n = std::min<int32_t>(row_end - y, 64);
            rows_.resize(static_cast<size_t>(n));
            const uint8_t* src = in + static_cast<ptrdiff_t>(y - row_begin) * ystride;
            if (type == kUint8 && xstride == static_cast<ptrdiff_t>(channels)) {
                for (int32_t i = 0; i < n; ++i) {
                    rows_[static_cast<size_t>(i)] =
                        const_cast<JSAMPROW>(src + static_cast<ptrdiff_t>(i) * ystride);
                }
            } else {
                band_.resize(row_bytes * static_cast<size_t>(n));
                for (int32_t i = 0; i < n; ++i) {
                    uint8_t* row = band_.data() + static_cast<size_t>(i) * row_bytes;
                    const uint8_t* from = src + static_cast<ptrdiff_t>(i) * ystride;
                    for (size_t c = 0; c < channels; ++c) {
                        ConvertSamples(type, from + c * type.BaseSize(), xstride, kUint8, row + c,
                                       static_cast<ptrdiff_t>(channels),
                                       static_cast<size_t>(spec_.width));
                    }
                    rows_[static_cast<size_t>(i)] = row;
                }
            }
            if (!JpegEncodeRows(&encoder_, rows_.data(), static_cast<JDIMENSION>(n))) {
                return LibraryFailed();
            }
            y += n;
            next_row_ = y;
        }
        return true;
    }

    bool close() override {
        if (!encoder_.created || file_ == nullptr) return Fail("the file is not open");
        bool ok = true;
        if (next_row_ != spec_.height) {
            ok = Fail("only " + std::to_string(next_row_) + " of " + std::to_string(spec_.height) +
                      " rows were written");
        } else if (!JpegEncodeFinish(&encoder_)) {
            ok = LibraryFailed();
        } else if (std::fwrite(encoder_.buffer, 1, encoder_.size, file_) != encoder_.size ||
                   std::fflush(file_) != 0) {
            ok = Fail("cannot write the file");
        }
        if (std::fclose(file_) != 0 && ok) ok = Fail("cannot write the file");
        file_ = nullptr;
        JpegEncoderDestroy(&encoder_);
        return ok;
    }

private:
    /// The JFIF density: the resolution in its unit, the vertical one following the pixel
    /// aspect ratio (width over height) when that is given; the aspect ratio alone when no
    /// resolution is.
    void SetDensity(JpegSettings& s) const {
        const double xres = spec_.get_float("XResolution", 0.0);
        double yres = spec_.get_float("YResolution", xres);
        const double aspect = spec_.get_float("PixelAspectRatio", 1.0);
        const std::string unit = spec_.get_string("ResolutionUnit");
        if (xres > 0.0) {
            if (aspect > 0.0 && aspect != 1.0) yres = xres / aspect;
            s.density_unit =
                strcasecmp(unit.c_str(), "in") == 0 || strcasecmp(unit.c_str(), "inch") == 0 ? 1
                : strcasecmp(unit.c_str(), "cm") == 0                                        ? 2
                                                                                             : 0;
            s.x_density = static_cast<int>(std::clamp(xres + 0.5, 1.0, 65535.0));
            s.y_density = static_cast<int>(std::clamp(yres + 0.5, 1.0, 65535.0));
        } else if (aspect > 0.0 && aspect != 1.0) {
            s.density_unit = 0;
            s.x_density = static_cast<int>(std::clamp(aspect * 100.0 + 0.5, 1.0, 65535.0));
            s.y_density = 100;
        }
    }

    bool LibraryFailed() { return Fail(encoder_.errors.message); }

    bool Fail(std::string message) {
        error_ = std::move(message);
        return false;
    }

    /// Drops a file that was not closed.
    void Abandon() {
        JpegEncoderDestroy(&encoder_);
        if (file_ != nullptr) std::fclose(file_);
        file_ = nullptr;
    }

    std::string path_;
    FILE* file_ = nullptr;
    JpegEncoder encoder_;
    ImageSpec spec_;
    int32_t next_row_ = 0;
    std::vector<uint8_t> band_;
    std::vector<JSAMPROW> rows_;
    std::string error_;
};

}  // namespace

std::unique_ptr<ImageInput> OpenJpegInput(const std::string& path, std::string& error) {
    auto input = std::make_unique<JpegInput>(path);
    if (!input->Start()) {
        error = input->error();
        return nullptr;
    }
    return input;
}

std::unique_ptr<ImageOutput> CreateJpegOutput() { return std::make_unique<JpegOutput>(); }

}  // namespace lentora::cli::io
