// SPDX-License-Identifier: Apache-2.0
// TIFF over libtiff. Every directory of a file is a part. The reader gives the samples as stored
// (packed bits widened to 8, 16 or 32 bits, palettes looked up to RGB, min-is-white inverted, as
// OpenImageIO gives them) and decodes large compressed images in parallel, each worker through
// a libtiff handle of its own (a handle is not safe to share between threads). The writer
// stores contiguous strips of about 64 KiB.
#include <fcntl.h>
#include <sys/stat.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "imageio/image_file.h"

namespace lentora::cli::io {

namespace {

/// The text tags and the names of their attributes. The writer writes the first
/// kWrittenTextTags of them; the camera's make and model and a page name are read only.
struct TextTag {
    ttag_t tag;
    const char* name;
};
constexpr TextTag kTextTags[] = {
    {TIFFTAG_IMAGEDESCRIPTION, "ImageDescription"},
    {TIFFTAG_SOFTWARE, "Software"},
    {TIFFTAG_DATETIME, "DateTime"},
    {TIFFTAG_ARTIST, "Artist"},
    {TIFFTAG_COPYRIGHT, "Copyright"},
    {TIFFTAG_DOCUMENTNAME, "DocumentName"},
    {TIFFTAG_HOSTCOMPUTER, "HostComputer"},
    {TIFFTAG_MAKE, "Make"},
    {TIFFTAG_MODEL, "Model"},
    {TIFFTAG_PAGENAME, "tiff:PageName"},
};
constexpr size_t kWrittenTextTags = 7;

/// The largest single allocation libtiff may make for one handle, and the largest block (strip
/// or row of tiles) this reader decodes at once.
constexpr tmsize_t kMaxAlloc = tmsize_t{1} << 30;
/// The most directories a file may have.
constexpr uint32_t kMaxDirectories = 4096;
/// The most uncompressed bytes one byte of file may stand for: beyond what any codec reaches on
/// real images, far below what a header with huge dimensions over a small file claims.
constexpr uint64_t kMaxExpansion = 65536;

/// Keeps the first message libtiff reports for a handle, on one line.
int KeepFirstError(TIFF*, void* user_data, const char* module, const char* fmt, va_list ap) {
    auto* sink = static_cast<std::string*>(user_data);
    if (!sink->empty()) return 1;
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    std::string line;
    if (module != nullptr && *module != '\0' &&
        std::strncmp(text, module, std::strlen(module)) != 0) {
        line = std::string(module) + ": ";
    }
    line += text;
    for (char& c : line) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    *sink = std::move(line);
    return 1;
}

int IgnoreWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

/// A libtiff handle with its own error text.
struct Handle {
    TIFF* tif = nullptr;
    std::string error;

    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (tif != nullptr) TIFFClose(tif);
    }
    /// The error libtiff reported, or fallback when it reported none; clears it.
    std::string take_error(const std::string& fallback) {
        std::string e = error.empty() ? fallback : error;
        error.clear();
        return e;
    }
};

TIFFOpenOptions* NewOptions(std::string* sink) {
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts, kMaxAlloc);
    TIFFOpenOptionsSetErrorHandlerExtR(opts, KeepFirstError, sink);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, IgnoreWarning, nullptr);
    return opts;
}

std::unique_ptr<Handle> OpenForReading(const std::string& path) {
    auto h = std::make_unique<Handle>();
    TIFFOpenOptions* opts = NewOptions(&h->error);
    // "m": read with read(2), not through a mapping of the file. An uncompressed strip or tile
    // is then read straight into its destination, a file of a sequence costs no page faults, and
    // a file cut short by another program while it is read is a read error instead of SIGBUS.
    h->tif = TIFFOpenExt(path.c_str(), "rm", opts);
    TIFFOpenOptionsFree(opts);
    return h;
}

struct CompressionName {
    uint16_t code;
    const char* name;
};

constexpr CompressionName kCompressions[] = {
    {COMPRESSION_NONE, "none"},
    {COMPRESSION_LZW, "lzw"},
    {COMPRESSION_ADOBE_DEFLATE, "zip"},
    {COMPRESSION_DEFLATE, "zip"},
    {COMPRESSION_CCITTRLE, "ccittrle"},
    {COMPRESSION_CCITTFAX3, "ccittfax3"},
    {COMPRESSION_CCITTFAX4, "ccittfax4"},
    {COMPRESSION_OJPEG, "ojpeg"},
    {COMPRESSION_JPEG, "jpeg"},
    {COMPRESSION_NEXT, "next"},
    {COMPRESSION_CCITTRLEW, "ccittrle2"},
    {COMPRESSION_PACKBITS, "packbits"},
    {COMPRESSION_THUNDERSCAN, "thunderscan"},
    {COMPRESSION_PIXARFILM, "pixarfilm"},
    {COMPRESSION_PIXARLOG, "pixarlog"},
    {COMPRESSION_DCS, "dcs"},
    {COMPRESSION_JBIG, "isojbig"},
    {COMPRESSION_SGILOG, "sgilog"},
    {COMPRESSION_SGILOG24, "sgilog24"},
    {COMPRESSION_JP2000, "jp2000"},
    {COMPRESSION_LZMA, "lzma"},
    {COMPRESSION_ZSTD, "zstd"},
    {COMPRESSION_WEBP, "webp"},
};

const char* CompressionNameOf(uint16_t code) {
    for (const CompressionName& c : kCompressions) {
        if (c.code == code) return c.name;
    }
    return "unknown";
}

/// Widens a b-bit value to out_bits by its range, rounded down (1 becomes 255 in 8 bits, a
/// 12-bit 4095 becomes 65535 in 16), as OpenImageIO widens packed samples.
inline uint32_t WidenBits(uint32_t v, int from_bits, int to_bits) {
    const uint64_t to_max = (uint64_t{1} << to_bits) - 1;
    const uint64_t from_max = (uint64_t{1} << from_bits) - 1;
    return static_cast<uint32_t>(v * to_max / from_max);
}

/// How the current directory stores its samples, and what the reader makes of them.
struct Layout {
    uint32_t width = 0, height = 0;
    uint16_t spp = 1;  // samples stored per pixel
    uint16_t bits = 8;
    uint16_t sample_format = SAMPLEFORMAT_UINT;
    uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    uint16_t planar = PLANARCONFIG_CONTIG;
    uint16_t compression = COMPRESSION_NONE;
    bool tiled = false;
    uint32_t tile_width = 0, tile_height = 0;
    uint32_t block_rows = 0;  // rows per strip or per tile
    uint32_t rows_per_strip_tag = 0;
    Type stored;  // the type a stored sample widens to
    bool palette = false;
    bool invert = false;
    std::vector<uint16_t> colormap;  // red, green, blue entries, 1 << bits each
    int32_t nchannels = 0;           // channels given (3 for a palette)

    bool packed() const { return bits != 8 && bits != 16 && bits != 32 && bits != 64; }
    uint32_t blocks_down() const { return (height + block_rows - 1) / block_rows; }
    /// Bytes of one stored row of a block (a strip's row or a tile's), for one plane or all.
    uint64_t row_bytes(uint32_t pixels) const {
        const uint64_t samples =
            static_cast<uint64_t>(pixels) * (planar == PLANARCONFIG_SEPARATE ? 1 : spp);
        return (samples * bits + 7) / 8;
    }
};

class TiffInput final : public ImageInput {
public:
    TiffInput(std::string path, std::unique_ptr<Handle> main, int32_t count, uint64_t file_size)
        : path_(std::move(path)), main_(std::move(main)), count_(count), file_size_(file_size) {}

    const char* format_name() const override { return "tiff"; }
    int32_t subimages() override { return count_; }
    int32_t current_subimage() const override { return current_; }
    const ImageSpec& spec() const override { return spec_; }
    int32_t band_rows() const override {
        // Whole blocks, and for compressed files two a thread so that a band keeps every
        // worker busy.
        const int32_t block = static_cast<int32_t>(std::max<uint32_t>(layout_.block_rows, 1));
        int32_t rows = 256;
        if (layout_.compression != COMPRESSION_NONE) {
            const int32_t threads =
                CodecThreads() > 0 ? CodecThreads() : tbb::this_task_arena::max_concurrency();
            rows = static_cast<int32_t>(
                std::min<int64_t>(std::max<int64_t>(rows, int64_t{2} * threads * block), 4096));
        }
        return std::max<int32_t>(1, (rows + block - 1) / block) * block;
    }
    std::string error() override { return std::exchange(error_, {}); }

    bool seek_subimage(int32_t index) override {
        if (index == current_ && current_ >= 0) return true;
        if (index < 0 || index >= count_) {
            error_ = "tiff: no subimage " + std::to_string(index);
            return false;
        }
        workers_.clear();
        current_ = -1;
        if (!TIFFSetDirectory(main_->tif, static_cast<tdir_t>(index))) {
            error_ = "tiff: " + main_->take_error("cannot read directory " + std::to_string(index));
            return false;
        }
        if (!Describe()) return false;
        current_ = index;
        return true;
    }

    bool read_rows(int32_t row_begin, int32_t row_end, int32_t chbegin, int32_t chend, Type type,
                   void* data, ptrdiff_t xstride, ptrdiff_t ystride) override;

    /// Reads the first directory; false (error() set) when it is not one this reader decodes.
    bool Start() { return seek_subimage(0); }

private:
    bool Describe();
    void DescribeAttributes();
    /// Decodes block b (a strip or a row of tiles) through h into out: the block's rows, every
    /// pixel of the width, the given channels interleaved in the ImageSpec's format.
    bool DecodeBlock(Handle& h, uint32_t b, std::vector<uint8_t>& raw, std::vector<uint8_t>& wide,
                     uint8_t* out, std::string& message) const;
    bool ReadStored(Handle& h, uint32_t b, uint32_t rows, std::vector<uint8_t>& raw, uint8_t* wide,
                    std::string& message) const;
    /// Rows of a decoded block to the caller.
    void Deliver(const uint8_t* block, uint32_t block_first, uint32_t rows, int32_t row_begin,
                 int32_t row_end, int32_t chbegin, int32_t chend, Type type, uint8_t* data,
                 ptrdiff_t xstride, ptrdiff_t ystride) const;
    bool PrepareHandle(Handle& h) const;

    std::string path_;
    std::unique_ptr<Handle> main_;
    int32_t count_ = 1;
    int32_t current_ = -1;
    uint64_t file_size_ = 0;
    ImageSpec spec_;
    Layout layout_;
    std::string error_;
    struct Worker {
        std::unique_ptr<Handle> handle;
        bool ready = false;
        std::vector<uint8_t> raw, wide, block;
    };
    tbb::enumerable_thread_specific<Worker> workers_;
    std::vector<uint8_t> raw_, wide_, block_;
};

bool TiffInput::PrepareHandle(Handle& h) const {
    if (layout_.compression == COMPRESSION_JPEG && layout_.photometric == PHOTOMETRIC_YCBCR) {
        TIFFSetField(h.tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    return true;
}

bool TiffInput::Describe() {
    TIFF* tif = main_->tif;
    Layout L;
    uint16_t extra_count = 0;
    uint16_t* extra = nullptr;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &L.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &L.height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &L.spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &L.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &L.sample_format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &L.planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &L.compression);
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &L.photometric)) {
        L.photometric = L.spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    }
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
    L.tiled = TIFFIsTiled(tif) != 0;
    if (L.tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &L.tile_width);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &L.tile_height);
        L.block_rows = L.tile_height;
    } else {
        uint32_t rps = 0;
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
        L.rows_per_strip_tag = rps;
        L.block_rows = std::min(rps == 0 ? L.height : rps, L.height);
    }
    auto fail = [this](const std::string& why) {
        error_ = "tiff: " + why;
        return false;
    };
    if (L.width == 0 || L.height == 0 || L.width > static_cast<uint32_t>(INT32_MAX) ||
        L.height > static_cast<uint32_t>(INT32_MAX)) {
        return fail("bad image size " + std::to_string(L.width) + "x" + std::to_string(L.height));
    }
    if (L.spp == 0) return fail("no samples per pixel");
    if (L.tiled && (L.tile_width == 0 || L.tile_height == 0 || L.tile_width > (1u << 20) ||
                    L.tile_height > (1u << 20))) {
        return fail("bad tile size");
    }
    if (L.block_rows == 0) return fail("no rows per strip");
    if (L.planar != PLANARCONFIG_CONTIG && L.planar != PLANARCONFIG_SEPARATE) {
        return fail("unknown planar configuration " + std::to_string(L.planar));
    }

    // The type each sample widens to.
    switch (L.sample_format) {
        case SAMPLEFORMAT_UINT:
        case SAMPLEFORMAT_VOID:
            if (L.bits >= 1 && L.bits <= 8) {
                L.stored = kUint8;
            } else if (L.bits <= 16) {
                L.stored = kUint16;
            } else if (L.bits <= 32) {
                L.stored = kUint32;
            }
            break;
        case SAMPLEFORMAT_INT:
            if (L.bits == 8) L.stored = Type(Base::kInt8);
            if (L.bits == 16) L.stored = Type(Base::kInt16);
            if (L.bits == 32) L.stored = Type(Base::kInt32);
            break;
        case SAMPLEFORMAT_IEEEFP:
            if (L.bits == 16) L.stored = kHalf;
            if (L.bits == 32) L.stored = kFloat;
            if (L.bits == 64) L.stored = kDouble;
            break;
        default:
            break;
    }
    if (L.stored.base == Base::kUnknown) {
        return fail("unsupported sample type (" + std::to_string(L.bits) + " bits, format " +
                    std::to_string(L.sample_format) + ")");
    }

    switch (L.photometric) {
        case PHOTOMETRIC_MINISWHITE:
            // OpenImageIO turns 8 bits and fewer the right way up and leaves wider samples be.
            L.invert = L.stored == kUint8;
            break;
        case PHOTOMETRIC_MINISBLACK:
        case PHOTOMETRIC_RGB:
        case PHOTOMETRIC_SEPARATED:
            break;
        case PHOTOMETRIC_PALETTE: {
            uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
            if (L.spp != 1 || L.bits > 16 || L.stored.IsFloat() ||
                !TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b)) {
                return fail("unsupported palette image");
            }
            const size_t entries = size_t{1} << L.bits;
            L.colormap.resize(entries * 3);
            std::copy(r, r + entries, L.colormap.begin());
            std::copy(g, g + entries, L.colormap.begin() + static_cast<ptrdiff_t>(entries));
            std::copy(b, b + entries, L.colormap.begin() + static_cast<ptrdiff_t>(2 * entries));
            L.palette = true;
            break;
        }
        case PHOTOMETRIC_YCBCR:
            if (L.compression != COMPRESSION_JPEG) {
                return fail("YCbCr samples other than JPEG-compressed ones are not supported");
            }
            break;
        default:
            return fail("unsupported photometric interpretation " + std::to_string(L.photometric));
    }
    if (L.compression != COMPRESSION_NONE && TIFFIsCODECConfigured(L.compression) == 0) {
        return fail(std::string("compression \"") + CompressionNameOf(L.compression) +
                    "\" is not available");
    }
    L.nchannels = L.palette ? 3 : L.spp;

    // What the header claims against what the file can hold.
    const uint64_t block_width = L.tiled ? L.tile_width : L.width;
    const uint64_t block_bytes = L.row_bytes(static_cast<uint32_t>(block_width)) * L.block_rows *
                                 (L.planar == PLANARCONFIG_SEPARATE ? L.spp : 1);
    const uint64_t widened =
        static_cast<uint64_t>(L.width) * L.block_rows * L.nchannels * L.stored.BaseSize();
    // Separate planes store one sample a pixel in each of spp planes. Saturating: a header's
    // dimensions may multiply past 64 bits.
    uint64_t image_bytes = 0;
    if (__builtin_mul_overflow(L.row_bytes(L.width), uint64_t{L.height}, &image_bytes) ||
        __builtin_mul_overflow(
            image_bytes, uint64_t{L.planar == PLANARCONFIG_SEPARATE ? L.spp : 1u}, &image_bytes)) {
        image_bytes = UINT64_MAX;
    }
    if (block_bytes > static_cast<uint64_t>(kMaxAlloc) ||
        widened > static_cast<uint64_t>(kMaxAlloc)) {
        return fail("strips or tiles too large");
    }
    if (image_bytes / kMaxExpansion > std::max<uint64_t>(file_size_, 4096)) {
        return fail("an image of " + std::to_string(L.width) + " x " + std::to_string(L.height) +
                    " pixels cannot be held by a file of " + std::to_string(file_size_) + " bytes");
    }
    // The bytes the strips or tiles say they hold (each at most the file) must be able to give
    // the image: all of it when stored plainly, within any codec's reach when compressed.
    {
        const uint32_t blocks = TIFFNumberOfStrips(tif);
        const uint64_t per_block = L.row_bytes(static_cast<uint32_t>(block_width)) *
                                   (L.tiled ? L.tile_height : L.block_rows);
        uint64_t held = 0;
        for (uint32_t i = 0; i < blocks; ++i) {
            held += std::min<uint64_t>(TIFFGetStrileByteCount(tif, i), file_size_);
        }
        // Strips: the last holds only the rows left.
        const uint64_t needed = L.tiled ? per_block * blocks
                                        : L.row_bytes(L.width) * L.height * (blocks == 0 ? 0 : 1) *
                                              (L.planar == PLANARCONFIG_SEPARATE ? L.spp : 1);
        const uint64_t reach = L.compression == COMPRESSION_NONE ? held : held * kMaxExpansion;
        if (blocks == 0 || needed > reach) {
            return fail("the strips or tiles hold " + std::to_string(held) +
                        " bytes, too few for " + std::to_string(L.width) + " x " +
                        std::to_string(L.height) + " pixels");
        }
    }
    layout_ = std::move(L);
    const Layout& l = layout_;
    PrepareHandle(*main_);

    ImageSpec s(static_cast<int32_t>(l.width), static_cast<int32_t>(l.height), l.nchannels,
                l.palette && l.bits == 16 ? kUint16 : (l.palette ? kUint8 : l.stored));
    // Channel names as OpenImageIO gives them: Y for one channel, otherwise R, G, B, A,
    // channel4, ...; the extra samples say which is alpha.
    s.channelnames.clear();
    s.alpha_channel = -1;
    for (int32_t c = 0; c < s.nchannels; ++c) {
        static const char* const kRgba[] = {"R", "G", "B", "A"};
        static const char* const kCmyk[] = {"C", "M", "Y", "K"};
        if (s.nchannels == 1) {
            s.channelnames.emplace_back("Y");
        } else if (c < 4) {
            s.channelnames.emplace_back(l.photometric == PHOTOMETRIC_SEPARATED ? kCmyk[c]
                                                                               : kRgba[c]);
        } else {
            s.channelnames.push_back("channel" + std::to_string(c));
        }
    }
    if (s.nchannels >= 4 && l.photometric != PHOTOMETRIC_SEPARATED) s.alpha_channel = 3;
    bool unassociated = false;
    if (!l.palette && extra_count > 0 && extra != nullptr && extra_count <= l.spp) {
        for (int32_t i = 0, c = l.spp - extra_count; i < extra_count; ++i, ++c) {
            if (extra[i] == EXTRASAMPLE_ASSOCALPHA || extra[i] == EXTRASAMPLE_UNASSALPHA) {
                s.alpha_channel = c;
                unassociated = unassociated || extra[i] == EXTRASAMPLE_UNASSALPHA;
            } else if (s.alpha_channel == c) {
                s.channelnames[static_cast<size_t>(c)] = "channel" + std::to_string(c);
                s.alpha_channel = -1;
            }
        }
        if (s.alpha_channel >= 0) {
            s.channelnames[static_cast<size_t>(s.alpha_channel)] = "A";
            if (s.nchannels == 2 && s.alpha_channel == 1) s.channelnames[0] = "Y";
        }
    }
    if (l.tiled) {
        s.tile_width = static_cast<int32_t>(l.tile_width);
        s.tile_height = static_cast<int32_t>(l.tile_height);
    }
    // The data window's origin is stored in resolution units, the display window's size in
    // Pixar's tags, as OpenImageIO writes and reads them (a display window then starts at 0).
    float xpos = 0.0f, ypos = 0.0f, xres = 1.0f, yres = 1.0f;
    TIFFGetField(tif, TIFFTAG_XPOSITION, &xpos);
    TIFFGetField(tif, TIFFTAG_YPOSITION, &ypos);
    if (xpos != 0.0f || ypos != 0.0f) {
        if (!TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xres) || !(xres > 0.0f)) xres = 1.0f;
        if (!TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yres) || !(yres > 0.0f)) yres = 1.0f;
        // In float, as OpenImageIO multiplies (30 / 72 × 72 is 30, not 29.99...).
        const double x = std::trunc(static_cast<double>(xpos * xres));
        const double y = std::trunc(static_cast<double>(ypos * yres));
        constexpr double kMin = std::numeric_limits<int32_t>::min();
        constexpr double kMax = std::numeric_limits<int32_t>::max();
        if (!(x >= kMin && x <= kMax && y >= kMin && y <= kMax)) {
            return fail("the pixel window's position (" + std::to_string(xpos) + ", " +
                        std::to_string(ypos) + ") is beyond the integer range");
        }
        s.x = s.full_x = static_cast<int32_t>(x);
        s.y = s.full_y = static_cast<int32_t>(y);
    }
    uint32_t full_width = 0, full_height = 0;
    if (TIFFGetField(tif, TIFFTAG_PIXAR_IMAGEFULLWIDTH, &full_width) &&
        TIFFGetField(tif, TIFFTAG_PIXAR_IMAGEFULLLENGTH, &full_height) && full_width > 0 &&
        full_height > 0) {
        if (full_width > static_cast<uint32_t>(INT32_MAX) ||
            full_height > static_cast<uint32_t>(INT32_MAX)) {
            return fail("the display window's size " + std::to_string(full_width) + " x " +
                        std::to_string(full_height) + " is beyond the integer range");
        }
        s.full_x = 0;
        s.full_y = 0;
        s.full_width = static_cast<int32_t>(full_width);
        s.full_height = static_cast<int32_t>(full_height);
    }
    spec_ = std::move(s);
    if (unassociated) {
        spec_.set("oiio:UnassociatedAlpha", 1);
        spec_.set("tiff:UnassociatedAlpha", 1);
    }
    DescribeAttributes();
    return true;
}

void TiffInput::DescribeAttributes() {
    TIFF* tif = main_->tif;
    const Layout& l = layout_;
    ImageSpec& s = spec_;
    s.set("compression", CompressionNameOf(l.compression));
    s.set("tiff:Compression", static_cast<int32_t>(l.compression));
    s.set("tiff:PhotometricInterpretation", static_cast<int32_t>(l.photometric));
    s.set("tiff:PlanarConfiguration", static_cast<int32_t>(l.planar));
    s.set("planarconfig", l.planar == PLANARCONFIG_SEPARATE ? "separate" : "contig");
    if (!l.tiled) {
        s.set("tiff:RowsPerStrip",
              static_cast<int32_t>(std::min<uint32_t>(l.rows_per_strip_tag, INT32_MAX)));
    }
    if (l.photometric == PHOTOMETRIC_SEPARATED) s.set("tiff:ColorSpace", "CMYK");
    if (l.photometric == PHOTOMETRIC_YCBCR) s.set("tiff:ColorSpace", "YCbCr");
    if (l.palette) {
        s.set("tiff:ColorSpace", "palette");
        if (l.bits < 8) s.set("tiff:BitsPerSample", static_cast<int32_t>(l.bits));
    }
    if (static_cast<size_t>(l.bits) != l.stored.BaseSize() * 8 && !l.palette) {
        s.set("oiio:BitsPerSample", static_cast<int32_t>(l.bits));
    }
    uint16_t orientation = 0;
    if (TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation)) {
        s.set("Orientation", static_cast<int32_t>(orientation));
    }
    float xres = 0.0f, yres = 0.0f;
    const bool has_x = TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xres) != 0;
    const bool has_y = TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yres) != 0;
    if (has_x) s.set("XResolution", xres);
    if (has_y) s.set("YResolution", yres);
    uint16_t unit = 0;
    if (TIFFGetField(tif, TIFFTAG_RESOLUTIONUNIT, &unit)) {
        s.set("ResolutionUnit", unit == RESUNIT_INCH         ? "in"
                                : unit == RESUNIT_CENTIMETER ? "cm"
                                                             : "none");
    }
    if (has_x && has_y && xres > 0.0f && yres > 0.0f) {
        s.set("PixelAspectRatio", yres / xres);
    }
    uint32_t icc_size = 0;
    void* icc = nullptr;
    if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &icc_size, &icc) && icc != nullptr && icc_size > 0) {
        s.set_bytes("ICCProfile", icc, icc_size);
    }
    for (const TextTag& t : kTextTags) {
        const char* text = nullptr;
        if (TIFFGetField(tif, t.tag, &text) && text != nullptr) s.set(t.name, text);
    }
}

bool TiffInput::ReadStored(Handle& h, uint32_t b, uint32_t rows, std::vector<uint8_t>& raw,
                           uint8_t* wide, std::string& message) const {
    // Reads block b's stored bytes plane by plane (one plane when contiguous) and widens them
    // into wide: rows × width pixels of spp samples of the stored type.
    const Layout& l = layout_;
    const bool separate = l.planar == PLANARCONFIG_SEPARATE;
    const uint32_t planes = separate ? l.spp : 1;
    const uint32_t per_plane = separate ? 1 : l.spp;
    const size_t out_size = l.stored.BaseSize();
    const size_t out_pixel = out_size * l.spp;
    const uint32_t block_width = l.tiled ? l.tile_width : l.width;
    const uint64_t row_bytes = l.row_bytes(block_width);
    const uint64_t block_bytes = row_bytes * (l.tiled ? l.tile_height : rows);
    if (raw.size() < block_bytes) raw.resize(block_bytes);
    const uint32_t across = l.tiled ? (l.width + l.tile_width - 1) / l.tile_width : 1;
    for (uint32_t p = 0; p < planes; ++p) {
        for (uint32_t t = 0; t < across; ++t) {
            tmsize_t got;
            uint32_t index;
            if (l.tiled) {
                index = TIFFComputeTile(h.tif, t * l.tile_width, b * l.tile_height, 0,
                                        static_cast<uint16_t>(p));
                got = TIFFReadEncodedTile(h.tif, index, raw.data(),
                                          static_cast<tmsize_t>(block_bytes));
            } else {
                index = p * l.blocks_down() + b;
                got = TIFFReadEncodedStrip(h.tif, index, raw.data(),
                                           static_cast<tmsize_t>(block_bytes));
            }
            if (got < 0 || static_cast<uint64_t>(got) < block_bytes) {
                message =
                    h.take_error(std::string(l.tiled ? "tile " : "strip ") + std::to_string(index) +
                                 (got < 0 ? " does not decode" : " is short"));
                return false;
            }
            const uint32_t x0 = t * block_width;
            const uint32_t cols = std::min(block_width, l.width - x0);
            for (uint32_t r = 0; r < rows; ++r) {
                const uint8_t* src = raw.data() + r * row_bytes;
                uint8_t* dst =
                    wide + (static_cast<size_t>(r) * l.width + x0) * out_pixel + p * out_size;
                if (!l.packed() && !separate) {
                    std::memcpy(dst, src, static_cast<size_t>(cols) * out_pixel);
                } else if (!l.packed()) {
                    for (uint32_t x = 0; x < cols; ++x) {
                        std::memcpy(dst + x * out_pixel, src + x * out_size, out_size);
                    }
                } else {
                    // A big-endian stream of bits-wide samples, widened by repeating bits.
                    const int to_bits = static_cast<int>(out_size * 8);
                    uint64_t bit = 0;
                    for (uint32_t x = 0; x < cols; ++x) {
                        for (uint32_t c = 0; c < per_plane; ++c) {
                            uint32_t v = 0;
                            for (int k = 0; k < l.bits; ++k, ++bit) {
                                v = (v << 1) | ((src[bit >> 3] >> (7 - (bit & 7))) & 1u);
                            }
                            if (!l.palette) v = WidenBits(v, l.bits, to_bits);
                            uint8_t* d = dst + x * out_pixel + c * out_size;
                            if (out_size == 1) {
                                *d = static_cast<uint8_t>(v);
                            } else if (out_size == 2) {
                                const auto v16 = static_cast<uint16_t>(v);
                                std::memcpy(d, &v16, 2);
                            } else {
                                std::memcpy(d, &v, 4);
                            }
                        }
                    }
                }
            }
        }
    }
    return true;
}

bool TiffInput::DecodeBlock(Handle& h, uint32_t b, std::vector<uint8_t>& raw,
                            std::vector<uint8_t>& wide, uint8_t* out, std::string& message) const {
    const Layout& l = layout_;
    const uint32_t first = b * l.block_rows;
    const uint32_t rows = std::min(l.block_rows, l.height - first);
    const size_t pixels = static_cast<size_t>(rows) * l.width;
    uint8_t* target = out;
    if (l.palette) {
        if (wide.size() < pixels * l.stored.BaseSize()) wide.resize(pixels * l.stored.BaseSize());
        target = wide.data();
    }
    if (!ReadStored(h, b, rows, raw, target, message)) return false;
    if (l.palette) {
        const size_t entries = size_t{1} << l.bits;
        const uint16_t* map = l.colormap.data();
        for (size_t i = 0; i < pixels; ++i) {
            size_t index = l.stored.BaseSize() == 1 ? wide[i] : 0;
            if (l.stored.BaseSize() == 2) {
                uint16_t v;
                std::memcpy(&v, &wide[i * 2], 2);
                index = v;
            }
            index = std::min(index, entries - 1);
            if (l.bits == 16) {
                const uint16_t rgb[3] = {map[index], map[entries + index],
                                         map[2 * entries + index]};
                std::memcpy(out + i * 6, rgb, 6);
            } else {
                out[i * 3 + 0] = static_cast<uint8_t>(map[index] / 257);
                out[i * 3 + 1] = static_cast<uint8_t>(map[entries + index] / 257);
                out[i * 3 + 2] = static_cast<uint8_t>(map[2 * entries + index] / 257);
            }
        }
    } else if (l.invert) {
        const size_t n = pixels * l.spp;
        if (l.stored.BaseSize() == 1) {
            for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(255 - out[i]);
        } else if (l.stored.BaseSize() == 2) {
            auto* p = reinterpret_cast<uint16_t*>(out);
            for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint16_t>(65535 - p[i]);
        } else {
            auto* p = reinterpret_cast<uint32_t*>(out);
            for (size_t i = 0; i < n; ++i) p[i] = 0xffffffffu - p[i];
        }
    }
    return true;
}

void TiffInput::Deliver(const uint8_t* block, uint32_t block_first, uint32_t rows,
                        int32_t row_begin, int32_t row_end, int32_t chbegin, int32_t chend,
                        Type type, uint8_t* data, ptrdiff_t xstride, ptrdiff_t ystride) const {
    const Type from = spec_.format;
    const size_t sample = from.BaseSize();
    const size_t pixel = sample * static_cast<size_t>(spec_.nchannels);
    const int64_t lo = std::max<int64_t>(row_begin, block_first);
    const int64_t hi = std::min<int64_t>(row_end, static_cast<int64_t>(block_first) + rows);
    const size_t width = static_cast<size_t>(spec_.width);
    const bool whole = from == type && chbegin == 0 && chend == spec_.nchannels &&
                       xstride == static_cast<ptrdiff_t>(pixel);
    for (int64_t y = lo; y < hi; ++y) {
        const uint8_t* src = block + static_cast<size_t>(y - block_first) * width * pixel;
        uint8_t* dst = data + (y - row_begin) * ystride;
        if (whole) {
            std::memcpy(dst, src, width * pixel);
            continue;
        }
        for (int32_t c = chbegin; c < chend; ++c) {
            ConvertSamples(
                from, src + static_cast<size_t>(c) * sample, static_cast<ptrdiff_t>(pixel), type,
                dst + static_cast<ptrdiff_t>(c - chbegin) * static_cast<ptrdiff_t>(type.BaseSize()),
                xstride, width);
        }
    }
}

bool TiffInput::read_rows(int32_t row_begin, int32_t row_end, int32_t chbegin, int32_t chend,
                          Type type, void* data, ptrdiff_t xstride, ptrdiff_t ystride) {
    if (current_ < 0) {
        error_ = "tiff: no subimage is current";
        return false;
    }
    const Layout& l = layout_;
    if (row_begin < 0 || row_end > spec_.height || row_begin > row_end || chbegin < 0 ||
        chend > spec_.nchannels || chbegin >= chend) {
        error_ = "tiff: rows or channels out of range";
        return false;
    }
    if (row_begin == row_end) return true;
    if (type != kUint8 && type != kUint16 && type != kFloat && type != kHalf) {
        error_ = std::string("tiff: cannot read into ") + type.BaseName();
        return false;
    }
    auto* out = static_cast<uint8_t*>(data);
    const uint32_t b0 = static_cast<uint32_t>(row_begin) / l.block_rows;
    const uint32_t b1 = static_cast<uint32_t>(row_end - 1) / l.block_rows + 1;
    const size_t pixel = spec_.format.BaseSize() * static_cast<size_t>(spec_.nchannels);
    const size_t block_size = static_cast<size_t>(l.block_rows) * l.width * pixel;
    // Straight into the caller's rows when they are laid out as decoded: whole contiguous
    // strips of every channel in the stored type.
    const bool direct = !l.tiled && !l.packed() && !l.palette && !l.invert &&
                        l.planar == PLANARCONFIG_CONTIG && type == spec_.format && chbegin == 0 &&
                        chend == spec_.nchannels && xstride == static_cast<ptrdiff_t>(pixel) &&
                        ystride == static_cast<ptrdiff_t>(pixel * l.width);

    // Decodes block b through h into the caller's rows; message says why when it cannot.
    auto decode = [&](Handle& h, uint32_t b, std::vector<uint8_t>& raw, std::vector<uint8_t>& wide,
                      std::vector<uint8_t>& block, std::string& message) {
        const uint32_t first = b * l.block_rows;
        const uint32_t rows = std::min(l.block_rows, l.height - first);
        if (direct && first >= static_cast<uint32_t>(row_begin) &&
            first + rows <= static_cast<uint32_t>(row_end)) {
            const auto want = static_cast<tmsize_t>(static_cast<size_t>(rows) * l.width * pixel);
            uint8_t* dst =
                out + static_cast<ptrdiff_t>(first - static_cast<uint32_t>(row_begin)) * ystride;
            const tmsize_t got = TIFFReadEncodedStrip(h.tif, b, dst, want);
            if (got < want) {
                message = h.take_error("strip " + std::to_string(b) +
                                       (got < 0 ? " does not decode" : " is short"));
                return false;
            }
            return true;
        }
        if (block.size() < block_size) block.resize(block_size);
        if (!DecodeBlock(h, b, raw, wide, block.data(), message)) return false;
        Deliver(block.data(), first, rows, row_begin, row_end, chbegin, chend, type, out, xstride,
                ystride);
        return true;
    };

    const int32_t threads =
        CodecThreads() > 0 ? CodecThreads() : tbb::this_task_arena::max_concurrency();
    const uint64_t bytes = static_cast<uint64_t>(b1 - b0) * block_size;
    const bool parallel = threads > 1 && b1 - b0 >= 2 && l.compression != COMPRESSION_NONE &&
                          bytes >= (uint64_t{1} << 20);
    if (!parallel) {
        for (uint32_t b = b0; b < b1; ++b) {
            std::string message;
            if (!decode(*main_, b, raw_, wide_, block_, message)) {
                error_ = "tiff: " + message;
                return false;
            }
        }
        return true;
    }
    std::atomic<bool> failed{false};
    std::mutex error_mutex;
    std::string first_error;
    tbb::task_arena arena(threads);
    arena.execute([&] {
        tbb::parallel_for(
            tbb::blocked_range<uint32_t>(b0, b1, 1), [&](const tbb::blocked_range<uint32_t>& r) {
                Worker& w = workers_.local();
                if (!w.ready) {
                    w.ready = true;
                    w.handle = OpenForReading(path_);
                    if (w.handle->tif != nullptr &&
                        !TIFFSetDirectory(w.handle->tif, static_cast<tdir_t>(current_))) {
                        TIFFClose(w.handle->tif);
                        w.handle->tif = nullptr;
                    }
                    if (w.handle->tif != nullptr) PrepareHandle(*w.handle);
                }
                for (uint32_t b = r.begin(); b != r.end(); ++b) {
                    if (failed.load(std::memory_order_relaxed)) return;
                    std::string message;
                    const bool ok =
                        w.handle->tif != nullptr
                            ? decode(*w.handle, b, w.raw, w.wide, w.block, message)
                            : (message = w.handle->take_error("cannot reopen the file"), false);
                    if (!ok) {
                        std::lock_guard<std::mutex> lock(error_mutex);
                        if (!failed.exchange(true)) first_error = message;
                        return;
                    }
                }
            });
    });
    if (failed) {
        error_ = "tiff: " + first_error;
        return false;
    }
    return true;
}

/// Where a written file's bytes go: a file descriptor, every write checked.
struct Sink {
    int fd = -1;
    bool failed = false;
};

tmsize_t SinkRead(thandle_t h, void* buf, tmsize_t size) {
    auto* s = static_cast<Sink*>(h);
    tmsize_t done = 0;
    while (done < size) {
        const ssize_t n =
            ::read(s->fd, static_cast<uint8_t*>(buf) + done, static_cast<size_t>(size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    return done;
}

tmsize_t SinkWrite(thandle_t h, void* buf, tmsize_t size) {
    auto* s = static_cast<Sink*>(h);
    tmsize_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(s->fd, static_cast<const uint8_t*>(buf) + done,
                                  static_cast<size_t>(size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            s->failed = true;
            break;
        }
        done += n;
    }
    return done;
}

toff_t SinkSeek(thandle_t h, toff_t offset, int whence) {
    auto* s = static_cast<Sink*>(h);
    const off_t r = ::lseek(s->fd, static_cast<off_t>(offset), whence);
    return r < 0 ? static_cast<toff_t>(-1) : static_cast<toff_t>(r);
}

int SinkClose(thandle_t h) {
    auto* s = static_cast<Sink*>(h);
    if (s->fd < 0) return 0;
    const int r = ::close(s->fd);
    s->fd = -1;
    if (r != 0) s->failed = true;
    return r;
}

toff_t SinkSize(thandle_t h) {
    struct stat st {};
    if (::fstat(static_cast<Sink*>(h)->fd, &st) != 0) return 0;
    return static_cast<toff_t>(st.st_size);
}

int SinkMap(thandle_t, void**, toff_t*) { return 0; }
void SinkUnmap(thandle_t, void*, toff_t) {}

/// How one part is stored.
struct PartPlan {
    uint16_t bits = 8, sample_format = SAMPLEFORMAT_UINT, compression = COMPRESSION_NONE;
    int32_t quality = -1;  // zip level or JPEG quality; -1: the codec's default
    uint32_t rows_per_strip = 1;
    Type stored;
    size_t row_bytes = 0;
};

class TiffOutput final : public ImageOutput {
public:
    ~TiffOutput() override { Abandon(); }
    const char* format_name() const override { return "tiff"; }
    bool supports(std::string_view feature) const override {
        return feature == "multiimage" || feature == "alpha";
    }
    bool reports_short_writes() const override { return true; }
    std::string error() override { return std::exchange(error_, {}); }

    bool open(const std::string& path, const std::vector<ImageSpec>& parts) override;
    bool write_rows(int32_t part, int32_t row_begin, int32_t row_end, Type type, const void* data,
                    ptrdiff_t xstride, ptrdiff_t ystride) override;
    bool close() override;

private:
    bool Fail(const std::string& why) {
        error_ = "tiff: " + (tiff_error_.empty() ? why : tiff_error_);
        tiff_error_.clear();
        return false;
    }
    bool StartPart(int32_t part);
    bool FlushStrip();
    void Abandon() {
        if (tif_ != nullptr) {
            TIFFClose(tif_);
            tif_ = nullptr;
        }
        SinkClose(&sink_);
    }

    TIFF* tif_ = nullptr;
    Sink sink_;
    std::vector<ImageSpec> parts_;
    std::vector<PartPlan> plans_;
    int32_t part_ = -1;
    int32_t next_row_ = 0;
    uint32_t strip_ = 0;
    uint32_t strip_rows_ = 0;  // rows gathered for the current strip
    std::vector<uint8_t> strip_data_;
    std::string error_, tiff_error_;
};

bool PlanPart(const ImageSpec& s, PartPlan& plan, std::string& why) {
    if (s.width <= 0 || s.height <= 0 || s.nchannels <= 0 || s.nchannels > 65535) {
        why = "bad image size or channel count";
        return false;
    }
    plan.stored = s.format;
    if (s.format == kUint8 || s.format == kUint16) {
        plan.bits = static_cast<uint16_t>(s.format.BaseSize() * 8);
        plan.sample_format = SAMPLEFORMAT_UINT;
    } else if (s.format == kFloat || s.format == kDouble) {
        plan.bits = static_cast<uint16_t>(s.format.BaseSize() * 8);
        plan.sample_format = SAMPLEFORMAT_IEEEFP;
    } else {
        why = std::string("cannot store ") + s.format.BaseName() + " samples";
        return false;
    }
    std::string name = s.get_string("compression", "none");
    int32_t quality = -1;
    if (const size_t colon = name.find(':'); colon != std::string::npos) {
        quality = std::atoi(name.c_str() + colon + 1);
        name.resize(colon);
    }
    if (name == "none") {
        plan.compression = COMPRESSION_NONE;
    } else if (name == "lzw") {
        plan.compression = COMPRESSION_LZW;
    } else if (name == "zip") {
        plan.compression = COMPRESSION_ADOBE_DEFLATE;
        if (quality >= 1 && quality <= 9) plan.quality = quality;
    } else if (name == "packbits") {
        plan.compression = COMPRESSION_PACKBITS;
    } else if ((name == "zstd" || name == "lzma") &&
               TIFFIsCODECConfigured(name == "zstd" ? COMPRESSION_ZSTD : COMPRESSION_LZMA) != 0) {
        plan.compression = name == "zstd" ? COMPRESSION_ZSTD : COMPRESSION_LZMA;
    } else if (name == "jpeg" && s.format == kUint8 && (s.nchannels == 1 || s.nchannels == 3)) {
        plan.compression = COMPRESSION_JPEG;
        plan.quality = quality >= 1 && quality <= 100 ? quality : 95;
    } else {
        // A compression carried from another file that this one cannot take (JPEG of 16 bits
        // or of alpha, a fax code of one bit, an unknown name): Deflate, as OpenImageIO does.
        plan.compression = COMPRESSION_ADOBE_DEFLATE;
    }
    plan.row_bytes =
        static_cast<size_t>(s.width) * static_cast<size_t>(s.nchannels) * s.format.BaseSize();
    uint32_t rps = static_cast<uint32_t>(std::max<size_t>(1, 65536 / plan.row_bytes));
    if (plan.compression == COMPRESSION_JPEG) rps = std::max<uint32_t>(16, rps / 16 * 16);
    plan.rows_per_strip = std::min(rps, static_cast<uint32_t>(s.height));
    return true;
}

bool TiffOutput::open(const std::string& path, const std::vector<ImageSpec>& parts) {
    Abandon();
    if (parts.empty()) return Fail("no image to write");
    plans_.assign(parts.size(), PartPlan{});
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string why;
        if (!PlanPart(parts[i], plans_[i], why)) return Fail(why);
    }
    parts_ = parts;
    uint64_t total = 0;
    for (size_t i = 0; i < parts.size(); ++i)
        total += plans_[i].row_bytes * static_cast<uint64_t>(parts[i].height);
    sink_ = Sink{};
    sink_.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (sink_.fd < 0) return Fail("cannot create " + path + ": " + std::strerror(errno));
    TIFFOpenOptions* opts = NewOptions(&tiff_error_);
    // Classic TIFF addresses 4 GiB; larger images need BigTIFF.
    const char* mode = total > (uint64_t{4000} << 20) ? "w8" : "w";
    tif_ = TIFFClientOpenExt(path.c_str(), mode, &sink_, SinkRead, SinkWrite, SinkSeek, SinkClose,
                             SinkSize, SinkMap, SinkUnmap, opts);
    TIFFOpenOptionsFree(opts);
    if (tif_ == nullptr) {
        SinkClose(&sink_);
        return Fail("cannot create " + path);
    }
    part_ = -1;
    return StartPart(0);
}

bool TiffOutput::StartPart(int32_t part) {
    if (part > 0 && !TIFFWriteDirectory(tif_)) return Fail("cannot write a directory");
    const ImageSpec& s = parts_[static_cast<size_t>(part)];
    const PartPlan& p = plans_[static_cast<size_t>(part)];
    TIFF* t = tif_;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(s.width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(s.height));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(s.nchannels));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, p.bits);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, p.sample_format);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    const int32_t colour = s.nchannels >= 3 ? 3 : 1;
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, colour == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    if (s.nchannels > colour) {
        std::vector<uint16_t> extra(static_cast<size_t>(s.nchannels - colour),
                                    EXTRASAMPLE_UNSPECIFIED);
        if (s.alpha_channel >= colour && s.alpha_channel < s.nchannels) {
            extra[static_cast<size_t>(s.alpha_channel - colour)] =
                s.get_int("oiio:UnassociatedAlpha", 0) != 0 ? EXTRASAMPLE_UNASSALPHA
                                                            : EXTRASAMPLE_ASSOCALPHA;
        }
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, static_cast<uint16_t>(extra.size()), extra.data());
    }
    TIFFSetField(t, TIFFTAG_COMPRESSION, p.compression);
    if (p.compression == COMPRESSION_LZW || p.compression == COMPRESSION_ADOBE_DEFLATE ||
        p.compression == COMPRESSION_ZSTD || p.compression == COMPRESSION_LZMA) {
        TIFFSetField(t, TIFFTAG_PREDICTOR,
                     p.sample_format == SAMPLEFORMAT_IEEEFP ? PREDICTOR_FLOATINGPOINT
                                                            : PREDICTOR_HORIZONTAL);
        if (p.compression == COMPRESSION_ADOBE_DEFLATE && p.quality > 0) {
            TIFFSetField(t, TIFFTAG_ZIPQUALITY, p.quality);
        }
    }
    if (p.compression == COMPRESSION_JPEG) {
        if (s.nchannels == 3) {
            TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
            TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        }
        TIFFSetField(t, TIFFTAG_JPEGQUALITY, p.quality);
    }
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, p.rows_per_strip);
    const int64_t orientation = s.get_int("Orientation", 1);
    if (orientation >= 1 && orientation <= 8) {
        TIFFSetField(t, TIFFTAG_ORIENTATION, static_cast<uint16_t>(orientation));
    }
    // The pixel aspect ratio is the ratio of the resolutions (height over width of a pixel is
    // XResolution over YResolution), as OpenImageIO stores it: YResolution from XResolution
    // (1 when not given) and the ratio.
    const double aspect = s.get_float("PixelAspectRatio", 0.0);
    const bool has_aspect =
        s.find("PixelAspectRatio") != nullptr && aspect > 0.0 && std::isfinite(aspect);
    if (s.find("XResolution") != nullptr || has_aspect) {
        const auto x = static_cast<float>(s.get_float("XResolution", 1.0));
        const auto y = has_aspect ? static_cast<float>(x * aspect)
                                  : static_cast<float>(s.get_float("YResolution", x));
        TIFFSetField(t, TIFFTAG_XRESOLUTION, x);
        TIFFSetField(t, TIFFTAG_YRESOLUTION, y);
    }
    if (const Attribute* unit = s.find("ResolutionUnit"); unit != nullptr) {
        const std::string u = s.get_string("ResolutionUnit");
        const uint16_t code = u == "in" || u == "inch" ? RESUNIT_INCH
                              : u == "cm"              ? RESUNIT_CENTIMETER
                                                       : RESUNIT_NONE;
        TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, code);
    }
    if (const std::vector<uint8_t> icc = s.get_bytes("ICCProfile"); !icc.empty()) {
        TIFFSetField(t, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(icc.size()), icc.data());
    }
    for (const TextTag& text : std::span(kTextTags).first(kWrittenTextTags)) {
        const Attribute* a = s.find(text.name);
        if (a != nullptr && a->type.base == Base::kString && !a->strings.empty()) {
            TIFFSetField(t, text.tag, a->strings.front().c_str());
        }
    }
    if (!tiff_error_.empty()) return Fail("cannot set the tags");
    part_ = part;
    next_row_ = 0;
    strip_ = 0;
    strip_rows_ = 0;
    strip_data_.assign(p.row_bytes * p.rows_per_strip, 0);
    return true;
}

bool TiffOutput::FlushStrip() {
    const PartPlan& p = plans_[static_cast<size_t>(part_)];
    const auto size = static_cast<tmsize_t>(p.row_bytes * strip_rows_);
    if (TIFFWriteEncodedStrip(tif_, strip_, strip_data_.data(), size) < 0 || sink_.failed) {
        return Fail("cannot write strip " + std::to_string(strip_) + ": " + std::strerror(errno));
    }
    ++strip_;
    strip_rows_ = 0;
    return true;
}

bool TiffOutput::write_rows(int32_t part, int32_t row_begin, int32_t row_end, Type type,
                            const void* data, ptrdiff_t xstride, ptrdiff_t ystride) {
    if (tif_ == nullptr) return Fail("not open");
    if (part != part_) {
        if (part != part_ + 1 || next_row_ != parts_[static_cast<size_t>(part_)].height ||
            part >= static_cast<int32_t>(parts_.size())) {
            return Fail("parts must be written in order, each in full");
        }
        if (!StartPart(part)) return false;
    }
    const ImageSpec& s = parts_[static_cast<size_t>(part_)];
    const PartPlan& p = plans_[static_cast<size_t>(part_)];
    if (row_begin != next_row_ || row_end < row_begin || row_end > s.height) {
        return Fail("rows must be written in order");
    }
    const size_t sample = p.stored.BaseSize();
    const size_t pixel = sample * static_cast<size_t>(s.nchannels);
    const auto* in = static_cast<const uint8_t*>(data);
    // Rows already in the stored type with the channels side by side are copied whole.
    const bool whole =
        type == p.stored && p.stored != kDouble && xstride == static_cast<ptrdiff_t>(pixel);
    for (int32_t y = row_begin; y < row_end; ++y) {
        const uint8_t* src = in + static_cast<ptrdiff_t>(y - row_begin) * ystride;
        uint8_t* dst = strip_data_.data() + p.row_bytes * strip_rows_;
        if (whole) {
            std::memcpy(dst, src, pixel * static_cast<size_t>(s.width));
        }
        for (int32_t c = 0; c < s.nchannels && !whole; ++c) {
            const uint8_t* from =
                src + static_cast<ptrdiff_t>(c) * static_cast<ptrdiff_t>(type.BaseSize());
            uint8_t* to = dst + static_cast<size_t>(c) * sample;
            if (p.stored == kDouble) {
                // Doubles are stored from floats, a widening that loses nothing.
                std::vector<float> row(static_cast<size_t>(s.width));
                ConvertSamples(type, from, xstride, kFloat, row.data(), sizeof(float), row.size());
                for (size_t x = 0; x < row.size(); ++x) {
                    const double v = row[x];
                    std::memcpy(to + x * pixel, &v, sizeof v);
                }
            } else {
                ConvertSamples(type, from, xstride, p.stored, to, static_cast<ptrdiff_t>(pixel),
                               static_cast<size_t>(s.width));
            }
        }
        ++next_row_;
        if (++strip_rows_ == p.rows_per_strip || next_row_ == s.height) {
            if (!FlushStrip()) return false;
        }
    }
    return true;
}

bool TiffOutput::close() {
    if (tif_ == nullptr) return Fail("not open");
    if (part_ != static_cast<int32_t>(parts_.size()) - 1 || next_row_ != parts_.back().height) {
        Abandon();
        return Fail("the image was not written in full");
    }
    const bool flushed = TIFFFlush(tif_) != 0 && !sink_.failed;
    TIFFClose(tif_);
    tif_ = nullptr;
    if (!flushed || sink_.failed)
        return Fail(std::string("cannot finish the file: ") + std::strerror(errno));
    return true;
}

}  // namespace

std::unique_ptr<ImageInput> OpenTiffInput(const std::string& path, std::string& error) {
    uint8_t head[4] = {};
    size_t got = 0;
    uint64_t file_size = 0;
    if (FILE* f = std::fopen(path.c_str(), "rb"); f != nullptr) {
        got = std::fread(head, 1, sizeof head, f);
        struct stat st {};
        if (::fstat(fileno(f), &st) == 0) file_size = static_cast<uint64_t>(st.st_size);
        std::fclose(f);
    } else {
        error = "tiff: cannot open " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    if (!LooksLikeTiff(head, got)) {
        error = "tiff: " + path + " is not a TIFF file";
        return nullptr;
    }
    std::unique_ptr<Handle> main = OpenForReading(path);
    if (main->tif == nullptr) {
        error = "tiff: " + main->take_error("cannot open " + path);
        return nullptr;
    }
    const tdir_t directories = TIFFNumberOfDirectories(main->tif);
    if (directories == 0) {
        error = "tiff: " + main->take_error("no image in " + path);
        return nullptr;
    }
    const auto count = static_cast<int32_t>(std::min<uint64_t>(directories, kMaxDirectories));
    main->error.clear();
    auto input = std::make_unique<TiffInput>(path, std::move(main), count, file_size);
    if (!input->Start()) {
        error = input->error();
        return nullptr;
    }
    return input;
}

std::unique_ptr<ImageOutput> CreateTiffOutput() { return std::make_unique<TiffOutput>(); }

}  // namespace lentora::cli::io
