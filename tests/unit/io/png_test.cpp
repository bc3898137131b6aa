// SPDX-License-Identifier: Apache-2.0
// The PNG reader gives the samples and metadata OpenImageIO gives for the same files (written by
// OpenImageIO, or by libpng for what OpenImageIO does not write: palettes, transparency chunks,
// low bit depths, interlacing); what the writer writes reads back through OpenImageIO as it was
// meant; damaged files fail with one line of error.
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tbb/global_control.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "imageio/image_file.h"
#include "tests/unit/io/codec_test_support.h"

// OpenImageIO's PNG reader, asked to read a truncated file, leaves a string of its own behind
// when libpng's error jumps out of its read callback; the leak checker of sanitized builds is
// told of that one place (with whole stacks, which name it), and nothing else is excused.
extern "C" const char* __lsan_default_suppressions() {
    // A suppression matches when its text occurs in a frame of the leak's stack, and the text here
    // spells out the versioned namespace. A build against an OpenImageIO with another inline
    // namespace needs this string changed to match.
    return "leak:OpenImageIO_v2_4::PNGInput::PngReadCallback\n";
}
// The fast unwinder follows frame pointers and can stop inside a library built without them. The
// slow one reaches the read callback's frame below libpng, which the suppression above has to see.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace lentora::cli::io {
namespace {

namespace fs = std::filesystem;

using namespace codec_test;

/// Samples that differ from pixel to pixel and channel to channel, over the whole range.
template <typename T>
std::vector<T> Noise(size_t count, uint32_t seed, uint32_t max) {
    // The standard fixes the output of mt19937 for a given seed, so a failing image is the same on
    // every machine and every run.
    std::mt19937 rng(seed);
    std::vector<T> v(count);
    // Both ends are included: a max of 1 gives 0 or 1. The caller keeps max within T and below the
    // largest uint32_t, where max + 1 would wrap to a divisor of 0.
    for (T& x : v) x = static_cast<T>(rng() % (max + 1));
    return v;
}

/// Samples in the bytes of type (uint8 or uint16, native byte order), as a caller hands them over.
std::vector<uint8_t> NativeBytes(const std::vector<uint16_t>& samples, Type type) {
    std::vector<uint8_t> native(samples.size() * type.BaseSize());
    for (size_t i = 0; i < samples.size(); ++i) {
        if (type == kUint8) {
            native[i] = static_cast<uint8_t>(samples[i]);
        } else {
            std::memcpy(&native[2 * i], &samples[i], 2);
        }
    }
    return native;
}

/// A small ICC profile that libpng accepts: the header of an RGB display profile and its white
/// point, D50, then bytes no tag points at (libpng refuses profiles much shorter).
std::vector<uint8_t> TinyIccProfile() {
    std::vector<uint8_t> p = Noise<uint8_t>(564, 9, 255);
    // The 164 bytes are the 128-byte header, a 4-byte tag count, one 12-byte tag entry and that
    // tag's 20 bytes. Clearing them leaves the reserved fields zero, while the noise after them
    // stays.
    std::fill(p.begin(), p.begin() + 164, uint8_t{0});
    // Numbers in an ICC profile are big-endian, so the top byte goes first whatever the machine's
    // own order.
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            p[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
    };
    // The size field has to equal the real length, the 564 bytes allocated above. Change both
    // together.
    put32(0, 564);
    put32(8, 0x02100000);
    // Three 4-byte fields in a row: the device class, the colour space, which must suit an RGB
    // image, and the connection space. The trailing blanks are part of the codes.
    std::memcpy(&p[12], "mntrRGB XYZ ", 12);
    std::memcpy(&p[36], "acsp", 4);
    for (const size_t at : {68u, 152u}) {  // the illuminant, and the white point tag's value
        // Signed 16.16 fixed point: 0xF6D6 is 63190, and 63190 / 65536 is 0.9642. The next two
        // values are 1.0 and 0.8249.
        put32(at, 0x0000F6D6);
        put32(at + 4, 0x00010000);
        put32(at + 8, 0x0000D32D);
    }
    // The entry sits at 132, after the count, and is 12 bytes long, so the tag's data can begin at
    // 144. Its value follows 8 bytes of type and reserved space, which gives the 152 used above.
    put32(128, 1);  // one tag: wtpt at 144, 20 bytes
    std::memcpy(&p[132], "wtpt", 4);
    put32(136, 144);
    put32(140, 20);
    std::memcpy(&p[144], "XYZ ", 4);
    return p;
}

/// What a fixture written with libpng holds besides its samples.
struct LibpngExtras {
    // Left empty, no PLTE chunk is written. Palette fixtures must fill it.
    std::vector<png_color> palette;
    // Entry i is the alpha of palette entry i. The list may be shorter than the palette, and the
    // entries past its end are opaque.
    std::vector<uint8_t> trns_alpha;  // palette transparency
    bool trns_colour = false;         // grey or RGB transparency of colour
    // Compared with samples as the file stores them, so it is given at the file's own bit depth
    // and not scaled to 8 bits.
    png_color_16 trns_value{};
    bool interlace = false;
    bool text = false;  // tEXt, zTXt and iTXt
    bool icc = false;
    bool phys = false;
    // The value for the gAMA chunk, the exponent the samples were encoded with, so 1 / 1.8 and not
    // 1.8. Zero writes no chunk.
    double gamma = 0.0;
};

/// Writes a PNG with libpng: rows of packed samples as the file stores them (big-endian).
void WriteWithLibpng(const fs::path& path, int width, int height, int depth, int colour,
                     const std::vector<uint8_t>& packed, const LibpngExtras& extras) {
    FILE* f = std::fopen(path.c_str(), "wb");
    // A fatal assertion in a helper returns from the helper alone; the test that called it carries
    // on with its next statement.
    ASSERT_NE(f, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    // The header comes before the other setters because libpng checks some of them, the palette
    // for one, against the colour type and depth given here.
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height),
                 depth, colour, extras.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!extras.palette.empty()) {
        png_set_PLTE(png, info, extras.palette.data(), static_cast<int>(extras.palette.size()));
    }
    if (!extras.trns_alpha.empty()) {
        png_set_tRNS(png, info, extras.trns_alpha.data(),
                     static_cast<int>(extras.trns_alpha.size()), nullptr);
    }
    // The colour form of transparency has no alpha list, so that is null with a count of 0 and the
    // key goes in the last argument.
    if (extras.trns_colour) png_set_tRNS(png, info, nullptr, 0, &extras.trns_value);
    if (extras.gamma > 0.0) png_set_gAMA(png, info, extras.gamma);
    const std::vector<uint8_t> icc = TinyIccProfile();
    if (extras.icc)
        png_set_iCCP(png, info, "tiny", 0, icc.data(), static_cast<png_uint_32>(icc.size()));
    // 3780 pixels per metre is about 96 per inch. The vertical figure is twice that, so a reader
    // that swaps the axes, or takes the pixels for square, gives a different answer.
    if (extras.phys) png_set_pHYs(png, info, 3780, 7560, PNG_RESOLUTION_METER);
    std::string keys[] = {"Description", "Author", "Creation Time", "Comment", "Title"};
    std::string values[] = {"a described image", "someone", "2021-05-06", std::string(300, 'z'),
                            "named"};
    // Zeroed so that the language fields an iTXt entry may carry are null, which libpng takes as
    // empty.
    png_text texts[5] = {};
    // Matched to the keys and values by index, so that each of the three chunk types occurs and
    // iTXt occurs both plain and compressed: Description is tEXt, Title is compressed iTXt.
    const int modes[] = {PNG_TEXT_COMPRESSION_NONE, PNG_TEXT_COMPRESSION_zTXt,
                         PNG_ITXT_COMPRESSION_NONE, PNG_TEXT_COMPRESSION_zTXt,
                         PNG_ITXT_COMPRESSION_zTXt};
    for (int i = 0; i < 5; ++i) {
        texts[i].compression = modes[i];
        texts[i].key = keys[i].data();
        texts[i].text = values[i].data();
        texts[i].text_length = values[i].size();
    }
    if (extras.text) png_set_text(png, info, texts, 5);
    // This writes the chunks that stand before the image data, so everything set above has to be
    // in place by now.
    png_write_info(png, info);
    // The packed row size, rounded up to a byte: 37 pixels of 1 bit take 5 bytes. The packed
    // vector must hold height rows of exactly this size, which is how Pack lays them out.
    const size_t row = png_get_rowbytes(png, info);
    std::vector<png_bytep> rows(static_cast<size_t>(height));
    for (size_t y = 0; y < rows.size(); ++y)
        rows[y] = const_cast<uint8_t*>(packed.data()) + y * row;
    // Makes the seven passes of an interlaced file itself, and so needs pointers to all rows at
    // once instead of a row at a time.
    png_write_image(png, rows.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

/// Writes a PNG with OpenImageIO's writer.
void WriteWithOiio(const fs::path& path, OIIO::ImageSpec spec, const void* data) {
    spec.attribute("oiio:UnassociatedAlpha", 1);  // the samples as given, alpha or not
    codec_test::WriteWithOiio(path, spec, spec.format, data);
}

// The hint asks for colour that is not multiplied by alpha, OpenImageIO's default being to
// multiply. Without it the samples of files with alpha would differ from those stored. Gives null
// when the open fails.
std::unique_ptr<OIIO::ImageInput> OpenWithOiio(const fs::path& path) {
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    return OIIO::ImageInput::open(path.string(), &config);
}

/// Every attribute OpenImageIO shows is ours with the same value, and we have no other.
void ExpectSameAttributes(const OIIO::ImageSpec& theirs, const ImageSpec& ours) {
    const auto theirs_only = [&](const std::string& name) {
        // Exif and the fields of an ICC profile (which is carried whole) are not decoded.
        // oiio:UnassociatedAlpha is asked of OpenImageIO's reader, which then says so of any
        // file, alpha or not.
        return name.rfind("Exif:", 0) == 0 || name.rfind("ICCProfile:", 0) == 0 ||
               (name == "oiio:UnassociatedAlpha" && theirs.alpha_channel < 0);
    };
    codec_test::ExpectSameAttributes(theirs, ours, {theirs_only, nullptr, false});
}

/// Reads the file with ours and OpenImageIO's reader and expects the same image: sizes,
/// channels, metadata, and every sample at the file's type and as float, also into 4-sample
/// pixels (as the program reads), and rows asked for out of order.
void ExpectReadsAsOiio(const fs::path& path) {
    SCOPED_TRACE(path.filename().string());
    auto theirs = OpenWithOiio(path);
    ASSERT_TRUE(theirs) << OIIO::geterror();
    std::string error;
    auto ours = OpenPngInput(path.string(), error);
    ASSERT_TRUE(ours) << error;
    // Both are references into the readers, which therefore have to stay alive until the function
    // ends.
    const OIIO::ImageSpec& ts = theirs->spec();
    const ImageSpec& os = ours->spec();
    // The dimensions and channel count are fatal because the buffers below are sized from their
    // spec and filled by both readers. The fields after them are compared without stopping.
    ASSERT_EQ(os.width, ts.width);
    ASSERT_EQ(os.height, ts.height);
    ASSERT_EQ(os.nchannels, ts.nchannels);
    EXPECT_EQ(os.x, ts.x);
    EXPECT_EQ(os.y, ts.y);
    EXPECT_EQ(os.full_width, ts.full_width);
    EXPECT_EQ(os.full_height, ts.full_height);
    EXPECT_EQ(os.alpha_channel, ts.alpha_channel);
    EXPECT_EQ(Oiio(os.format), ts.format);
    for (int c = 0; c < ts.nchannels; ++c) EXPECT_EQ(os.channel_name(c), ts.channel_name(c));
    EXPECT_STREQ(ours->format_name(), theirs->format_name());
    ExpectSameAttributes(ts, os);

    const size_t n = static_cast<size_t>(ts.width) * static_cast<size_t>(ts.height);
    const int nch = ts.nchannels;
    // The file's own type shows the decoded samples as they are, and float adds the conversion.
    // For both the bytes must be identical, with no tolerance.
    for (const Type type : {os.format, kFloat}) {
        SCOPED_TRACE(type.BaseName());
        const size_t bytes = type.BaseSize();
        // Typed as bytes so that one buffer serves each sample type. An 8-bit RGB pixel takes 3
        // bytes here and 12 as float.
        std::vector<uint8_t> mine(n * static_cast<size_t>(nch) * bytes);
        std::vector<uint8_t> oiio(mine.size());
        const auto px = static_cast<ptrdiff_t>(static_cast<size_t>(nch) * bytes);
        ASSERT_TRUE(ours->read_image(0, nch, type, mine.data(), px, px * ts.width))
            << ours->error();
        ASSERT_TRUE(theirs->read_image(0, 0, 0, nch, Oiio(type), oiio.data()));
        // Compared inside EXPECT_TRUE so that a mismatch does not print two whole images.
        EXPECT_TRUE(mine == oiio);
    }
    // Into 4-sample pixels, a channel run from the first, as the program reads.
    const int run = std::min(nch, 3);
    // The fill shows stray writes: samples convert to 0 to 1, so -1 cannot come from the file. For
    // a grey file, three of every four floats must still be -1 afterwards.
    std::vector<float> mine(n * 4, -1.0f);
    std::vector<float> oiio(n * 4, -1.0f);
    // Strides are in bytes: 16 is one pixel of four floats, whatever number of channels is read
    // into it.
    ASSERT_TRUE(ours->read_image(0, run, kFloat, mine.data(), 16, 16 * ts.width)) << ours->error();
    ASSERT_TRUE(theirs->read_image(0, 0, 0, run, OIIO::TypeFloat, oiio.data(), 16, 16 * ts.width));
    EXPECT_TRUE(mine == oiio);
    // Later rows first, then earlier ones: the reader starts again.
    const int32_t h = ts.height;
    // Counted in samples, not bytes, hence the factor of 4 where it becomes a stride: 37 RGB
    // pixels are 111 samples, or 444 bytes.
    const size_t row = static_cast<size_t>(ts.width) * static_cast<size_t>(nch);
    std::vector<float> band(row * static_cast<size_t>(h), -1.0f);
    // The end row is not included, and the pointer is where the first requested row goes, not row
    // 0 of the image. With 23 rows this call fills 11 to 22 and the next fills 0 to 10.
    ASSERT_TRUE(ours->read_rows(h / 2, h, 0, nch, kFloat,
                                band.data() + row * static_cast<size_t>(h / 2), 4 * nch,
                                static_cast<ptrdiff_t>(row * 4)));
    ASSERT_TRUE(ours->read_rows(0, h / 2, 0, nch, kFloat, band.data(), 4 * nch,
                                static_cast<ptrdiff_t>(row * 4)));
    // Both halves are compared with one straight read. A row that neither call had filled would
    // still hold -1 and fail.
    std::vector<float> whole(band.size());
    ASSERT_TRUE(theirs->read_image(0, 0, 0, nch, OIIO::TypeFloat, whole.data()));
    EXPECT_TRUE(band == whole);
}

// Odd sizes on purpose of the checks below: 37 samples of 1, 2 or 4 bits end partway through a
// byte, and neither side is a multiple of the 8 x 8 interlacing block.
constexpr int kW = 37;
constexpr int kH = 23;

/// Packs samples of depth bits (big-endian for 16) into rows as a PNG stores them.
std::vector<uint8_t> Pack(const std::vector<uint16_t>& samples, int per_row, int depth) {
    // The depth is 1, 2, 4, 8 or 16, and each sample must fit in it, since a larger one would
    // spill into the bits of its neighbour.
    std::vector<uint8_t> out;
    const size_t rows = samples.size() / static_cast<size_t>(per_row);
    for (size_t y = 0; y < rows; ++y) {
        // Started anew for each row, because a PNG row begins on a byte boundary.
        int bits = 0;
        uint32_t acc = 0;
        for (int i = 0; i < per_row; ++i) {
            const uint16_t s = samples[y * static_cast<size_t>(per_row) + static_cast<size_t>(i)];
            // Two-byte samples bypass the accumulator, so bits stays 0 and the padding step after
            // the loop adds nothing.
            if (depth == 16) {
                out.push_back(static_cast<uint8_t>(s >> 8));
                out.push_back(static_cast<uint8_t>(s));
                continue;
            }
            // Earlier samples end up in the higher bits: at depth 2 the samples 1, 3, 0, 2 become
            // 01 11 00 10, which is 0x72.
            acc = (acc << depth) | s;
            bits += depth;
            // The depths that get here divide 8, so the count reaches 8 exactly and never steps
            // over it.
            if (bits == 8) {
                out.push_back(static_cast<uint8_t>(acc));
                acc = 0;
                bits = 0;
            }
        }
        // Moves a partial last byte up against its high end. For 37 one-bit samples the last byte
        // holds 5 of them and 3 zero bits.
        if (bits > 0) out.push_back(static_cast<uint8_t>(acc << (8 - bits)));
    }
    return out;
}

// Pairs a file name with the function that writes the file, so a new kind of file needs just one
// more entry in the list below.
struct Fixture {
    const char* name;
    std::function<void(const fs::path&)> make;
};

std::vector<Fixture> Fixtures() {
    // Returns a writer to be run later. It captures by copy because it outlives this call and the
    // locals of Fixtures.
    auto oiio = [](int channels, OIIO::TypeDesc type, std::function<void(OIIO::ImageSpec&)> meta) {
        return [=](const fs::path& path) {
            OIIO::ImageSpec spec(kW, kH, channels, type);
            // Entries that pass nullptr give an empty function, and calling one of those would
            // throw.
            if (meta) meta(spec);
            const size_t n = static_cast<size_t>(kW * kH * channels);
            // Everything that is not 16-bit is written as bytes, so these entries use just the two
            // integer types.
            if (type == OIIO::TypeUInt16) {
                WriteWithOiio(path, spec, Noise<uint16_t>(n, 7, 65535).data());
            } else {
                WriteWithOiio(path, spec, Noise<uint8_t>(n, 7, 255).data());
            }
        };
    };
    // The max keeps samples legal for the kind of file: palette indices must stay below the number
    // of entries, and 1-bit samples are 0 or 1.
    auto libpng = [](int depth, int colour, int channels, uint32_t max, LibpngExtras extras) {
        return [=](const fs::path& path) {
            // Samples are made as 16-bit numbers at every depth, and Pack reduces them to what the
            // file stores.
            const auto samples = Noise<uint16_t>(static_cast<size_t>(kW * kH * channels), 11, max);
            WriteWithLibpng(path, kW, kH, depth, colour, Pack(samples, kW * channels, depth),
                            extras);
        };
    };
    LibpngExtras palette;
    // Sixteen entries, which is what 4 bits can index. The three channels run differently, entry 1
    // being (16, 246, 5), so swapped channels or indices show.
    for (int i = 0; i < 16; ++i) {
        palette.palette.push_back(png_color{static_cast<png_byte>(i * 16),
                                            static_cast<png_byte>(255 - i * 9),
                                            static_cast<png_byte>(i * 5)});
    }
    LibpngExtras palette_trns = palette;
    // Four alphas for sixteen entries: pixels of entry 1 come out half transparent, and entries 4
    // to 15 have to come out opaque.
    palette_trns.trns_alpha = {0, 128, 255, 7};
    LibpngExtras grey_trns;
    grey_trns.trns_colour = true;
    // One of the four values a 2-bit sample can take, so about a quarter of the pixels match the
    // key.
    grey_trns.trns_value.gray = 2;
    LibpngExtras rgb_trns;
    rgb_trns.trns_colour = true;
    // The fields are index, red, green, blue, grey. The samples of this fixture run from 0 to 5,
    // so one pixel in 216 matches on average, about 4 of the 851; over the full 8-bit range a
    // match would be unlikely.
    rgb_trns.trns_value = png_color_16{0, 3, 3, 3, 0};
    LibpngExtras interlaced;
    interlaced.interlace = true;
    LibpngExtras described;
    described.text = true;
    described.icc = true;
    described.phys = true;
    LibpngExtras gamma;
    // Stored in the file times 100000 and rounded, as 55556, so readers work from a slightly
    // rounded gamma.
    gamma.gamma = 1.0 / 1.8;
    LibpngExtras linear;
    linear.gamma = 1.0;
    return {
        {"grey8.png", oiio(1, OIIO::TypeUInt8, nullptr)},
        {"grey_alpha16.png", oiio(2, OIIO::TypeUInt16, nullptr)},
        {"rgb8_metadata.png", oiio(3, OIIO::TypeUInt8,
                                   [](OIIO::ImageSpec& s) {
                                       s.attribute("ImageDescription", "words");
                                       s.attribute("Artist", "an artist");
                                       s.attribute("Copyright", "all rights");
                                       s.attribute("DateTime", "2022:03:04 05:06:07");
                                       s.attribute("XResolution", 300.0f);
                                       s.attribute("YResolution", 300.0f);
                                       s.attribute("ResolutionUnit", "in");
                                       s.attribute("oiio:ColorSpace", "sRGB");
                                   })},
        {"rgba16.png", oiio(4, OIIO::TypeUInt16, nullptr)},
        {"rgb8_icc_aspect.png", oiio(3, OIIO::TypeUInt8,
                                     [](OIIO::ImageSpec& s) {
                                         // The local profile may end with this function, because
                                         // the spec keeps its own copy of the bytes.
                                         const auto icc = TinyIccProfile();
                                         s.attribute("ICCProfile",
                                                     OIIO::TypeDesc(OIIO::TypeDesc::UINT8,
                                                                    static_cast<int>(icc.size())),
                                                     icc.data());
                                         s.attribute("PixelAspectRatio", 2.0f);
                                         s.attribute("oiio:ColorSpace", "Gamma2.2");
                                     })},
        {"palette.png", libpng(4, PNG_COLOR_TYPE_PALETTE, 1, 15, palette)},
        {"palette_trns.png", libpng(8, PNG_COLOR_TYPE_PALETTE, 1, 15, palette_trns)},
        {"grey1.png", libpng(1, PNG_COLOR_TYPE_GRAY, 1, 1, {})},
        {"grey2_trns.png", libpng(2, PNG_COLOR_TYPE_GRAY, 1, 3, grey_trns)},
        {"grey4_gamma.png", libpng(4, PNG_COLOR_TYPE_GRAY, 1, 15, gamma)},
        {"rgb8_trns.png", libpng(8, PNG_COLOR_TYPE_RGB, 3, 5, rgb_trns)},
        {"rgb16_linear.png", libpng(16, PNG_COLOR_TYPE_RGB, 3, 65535, linear)},
        {"rgba8_interlaced.png", libpng(8, PNG_COLOR_TYPE_RGB_ALPHA, 4, 255, interlaced)},
        {"grey_alpha16_interlaced.png",
         libpng(16, PNG_COLOR_TYPE_GRAY_ALPHA, 2, 65535, interlaced)},
        {"rgb8_icc_text_phys.png", libpng(8, PNG_COLOR_TYPE_RGB, 3, 255, described)},
        // Taller than the reader's bands of rows, and than the program's.
        {"rgba16_tall.png",
         [](const fs::path& path) {
             WriteWithOiio(path, OIIO::ImageSpec(301, 555, 4, OIIO::TypeUInt16),
                           Noise<uint16_t>(301 * 555 * 4, 4, 65535).data());
         }},
        {"rgb8_tall_interlaced.png",
         [interlaced](const fs::path& path) {
             // Pack takes samples per row, not pixels, hence 301 * 3.
             WriteWithLibpng(path, 301, 555, 8, PNG_COLOR_TYPE_RGB,
                             Pack(Noise<uint16_t>(301 * 555 * 3, 6, 255), 301 * 3, 8), interlaced);
         }},
    };
}

TEST(PngReader, GivesOpenImageIOsSamplesAndMetadataForEveryKindOfFile) {
    for (const Fixture& f : Fixtures()) {
        const fs::path path = TempFolder() / f.name;
        f.make(path);
        ExpectReadsAsOiio(path);
    }
}

TEST(PngReader, TellsPngByItsSignature) {
    const uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    const uint8_t jpeg[] = {0xff, 0xd8, 0xff, 0xe0, 0, 0x10, 'J', 'F'};
    EXPECT_TRUE(LooksLikePng(png, 8));
    EXPECT_FALSE(LooksLikePng(png, 7));
    EXPECT_FALSE(LooksLikePng(jpeg, 8));
    std::string error;
    WriteBytes(TempFolder() / "not.png", {jpeg, jpeg + 8});
    EXPECT_EQ(OpenPngInput((TempFolder() / "not.png").string(), error), nullptr);
    EXPECT_NE(error.find("not a PNG"), std::string::npos) << error;
    EXPECT_EQ(OpenPngInput((TempFolder() / "absent.png").string(), error), nullptr);
    EXPECT_FALSE(error.empty());
}

/// The CRC of the chunk whose type starts at at (its data follows, length before it).
void FixCrc(std::vector<uint8_t>& file, size_t type_at) {
    // Takes the position of the type, as FindChunk returns it, and reads the length from the 4
    // bytes before. The whole chunk must lie inside the file.
    const uint32_t length = (uint32_t{file[type_at - 4]} << 24) |
                            (uint32_t{file[type_at - 3]} << 16) |
                            (uint32_t{file[type_at - 2]} << 8) | file[type_at - 1];
    // The CRC covers the type and the data but not the length, which makes 4 + length bytes.
    uLong crc = crc32(0, file.data() + type_at, 4 + length);
    for (int i = 0; i < 4; ++i) {
        file[type_at + 4 + length + static_cast<size_t>(i)] =
            static_cast<uint8_t>(crc >> (24 - 8 * i));
    }
}

// Searches for the bytes and does not walk the chunks, returning where the type starts, 4 past the
// start of the chunk. The search begins behind the 8-byte signature, so 0 can stand for not found.
size_t FindChunk(const std::vector<uint8_t>& file, const char* type) {
    for (size_t i = 8; i + 4 <= file.size(); ++i) {
        if (std::memcmp(&file[i], type, 4) == 0) return i;
    }
    return 0;
}

/// Opens and reads the whole file; the error when either fails, else empty.
std::string ReadFails(const fs::path& path) {
    std::string error;
    auto in = OpenPngInput(path.string(), error);
    // The substitute text keeps a failure without a message from looking like success, which is
    // the empty string.
    if (!in) return error.empty() ? "no error text" : error;
    const ImageSpec& s = in->spec();
    // Sized from the header's claims, so a reader has to refuse absurd dimensions when opening:
    // 900000 x 900000 RGBA pixels as float would need about 13 TB here.
    std::vector<float> pixels(static_cast<size_t>(s.width) * static_cast<size_t>(s.height) *
                              static_cast<size_t>(s.nchannels));
    if (in->read_image(0, s.nchannels, kFloat, pixels.data(), 4 * s.nchannels,
                       4 * s.nchannels * s.width)) {
        return {};
    }
    error = in->error();
    return error.empty() ? "no error text" : error;
}

/// After a failed read, and after a start again that failed (the file gone), every read fails
/// with an error: none reads from a half-open file or reports rows it did not decode.
TEST(PngReader, FailsAgainAfterAFailedReadAndAfterTheFileIsGone) {
    const fs::path full = TempFolder() / "whole_for_cut.png";
    {
        OIIO::ImageSpec spec(301, 97, 3, OIIO::TypeUInt8);
        auto out = OIIO::ImageOutput::create(full.string());
        ASSERT_TRUE(out && out->open(full.string(), spec));
        std::mt19937 rng(2);
        std::vector<uint8_t> px(301 * 97 * 3);
        for (uint8_t& v : px) v = static_cast<uint8_t>(rng());
        ASSERT_TRUE(out->write_image(OIIO::TypeUInt8, px.data()) && out->close());
    }
    const std::vector<uint8_t> bytes = ReadBytes(full);
    const fs::path cut = TempFolder() / "cut.png";
    WriteBytes(cut, {bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(bytes.size() / 2)});
    std::string error;
    auto in = OpenPngInput(cut.string(), error);
    ASSERT_TRUE(in) << error;
    std::vector<uint8_t> pixels(301 * 97 * 3);
    for (int attempt = 0; attempt < 2; ++attempt) {  // failed, and failed again from the start
        EXPECT_FALSE(in->read_image(0, 3, kUint8, pixels.data(), 3, 3 * 301));
        EXPECT_FALSE(in->error().empty());
    }
    // Rows before those read start the file again; when it has gone, that fails, and so does
    // every read after it.
    auto whole = OpenPngInput(full.string(), error);
    ASSERT_TRUE(whole) << error;
    ASSERT_TRUE(whole->read_rows(20, 30, 0, 3, kUint8, pixels.data(), 3, 3 * 301));
    fs::remove(full);
    EXPECT_FALSE(whole->read_rows(0, 10, 0, 3, kUint8, pixels.data(), 3, 3 * 301));
    EXPECT_FALSE(whole->error().empty());
    EXPECT_FALSE(whole->read_rows(40, 50, 0, 3, kUint8, pixels.data(), 3, 3 * 301));
    EXPECT_FALSE(whole->error().empty());
}

TEST(PngReader, FailsCleanlyOnDamagedFilesWhereOpenImageIOFailsToo) {
    const fs::path good = TempFolder() / "good.png";
    OIIO::ImageSpec spec(301, 97, 4, OIIO::TypeUInt8);
    WriteWithOiio(good, spec, Noise<uint8_t>(301 * 97 * 4, 3, 255).data());
    const std::vector<uint8_t> bytes = ReadBytes(good);
    const size_t idat = FindChunk(bytes, "IDAT");
    ASSERT_GT(idat, 0u);

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool oiio_fails_too;
    };
    std::vector<Case> cases;
    cases.push_back({"truncated_in_data.png",
                     {bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(bytes.size() / 2)},
                     true});
    cases.push_back({"truncated_in_header.png", {bytes.begin(), bytes.begin() + 20}, true});
    cases.push_back({"no_end.png", {bytes.begin(), bytes.end() - 12}, false});
    std::vector<uint8_t> crc = bytes;
    crc[idat + 4 + 100] ^= 0x5a;  // the data no longer matches its CRC
    cases.push_back({"bad_data_crc.png", crc, true});
    std::vector<uint8_t> deflate = bytes;
    for (size_t i = 0; i < 64; ++i) deflate[idat + 4 + 40 + i] = static_cast<uint8_t>(i * 37);
    FixCrc(deflate, idat);  // a matching CRC over data that does not inflate
    cases.push_back({"bad_deflate.png", deflate, true});
    std::vector<uint8_t> huge = bytes;
    const size_t ihdr = FindChunk(bytes, "IHDR");
    for (size_t i : {0u, 4u}) {  // 900000 x 900000 pixels in 3 KB
        huge[ihdr + 4 + i] = 0x00;
        huge[ihdr + 5 + i] = 0x0d;
        huge[ihdr + 6 + i] = 0xbb;
        huge[ihdr + 7 + i] = 0xa0;
    }
    FixCrc(huge, ihdr);
    cases.push_back({"huge.png", huge, false});
    std::vector<uint8_t> beyond = huge;
    beyond[ihdr + 4] = 0x7f;  // beyond the limit of a million a side
    FixCrc(beyond, ihdr);
    cases.push_back({"beyond_limit.png", beyond, true});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = TempFolder() / c.name;
        WriteBytes(path, c.bytes);
        const std::string error = ReadFails(path);
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        if (c.oiio_fails_too) {
            auto theirs = OpenWithOiio(path);
            bool ok = theirs != nullptr;
            if (ok) {
                std::vector<float> px(static_cast<size_t>(theirs->spec().image_pixels()) * 4);
                ok = theirs->read_image(0, 0, 0, 4, OIIO::TypeFloat, px.data());
            }
            if (theirs) (void)theirs->geterror();
            OIIO::geterror();
            EXPECT_FALSE(ok) << "OpenImageIO reads it";
        }
    }
}

/// An image of every channel count and depth, written from samples of the file's type in
/// one call and from float samples in 4-sample pixels in bands.
TEST(PngWriter, WritesWhatOpenImageIOReadsBackSampleForSample) {
    for (const int nch : {1, 2, 3, 4}) {
        for (const Type type : {kUint8, kUint16}) {
            SCOPED_TRACE(std::to_string(nch) + " channels of " + type.BaseName());
            const size_t n = static_cast<size_t>(kW * kH * nch);
            const uint32_t max = type == kUint8 ? 255 : 65535;
            const auto samples = Noise<uint16_t>(n, static_cast<uint32_t>(nch), max);
            const std::vector<uint8_t> native = NativeBytes(samples, type);
            std::vector<float> floats(static_cast<size_t>(kW * kH) * 4, 0.5f);
            for (size_t i = 0; i < static_cast<size_t>(kW * kH); ++i) {
                for (int c = 0; c < nch; ++c) {
                    ConvertSamples(
                        type,
                        native.data() + (i * static_cast<size_t>(nch) + static_cast<size_t>(c)) *
                                            type.BaseSize(),
                        0, kFloat, &floats[i * 4 + static_cast<size_t>(c)], 0, 1);
                }
            }
            for (const bool from_float : {false, true}) {
                const fs::path path =
                    TempFolder() / ("written_" + std::to_string(nch) + type.BaseName() +
                                    (from_float ? "_f.png" : ".png"));
                ImageSpec spec(kW, kH, nch, type);
                auto out = CreatePngOutput();
                ASSERT_TRUE(out->open(path.string(), {spec})) << out->error();
                if (from_float) {
                    for (int y = 0; y < kH; y += 10) {
                        ASSERT_TRUE(out->write_rows(0, y, std::min(kH, y + 10), kFloat,
                                                    floats.data() + static_cast<size_t>(y * kW * 4),
                                                    16, 16 * kW));
                    }
                } else {
                    const auto px =
                        static_cast<ptrdiff_t>(static_cast<size_t>(nch) * type.BaseSize());
                    ASSERT_TRUE(out->write_rows(0, 0, kH, type, native.data(), px, px * kW));
                }
                ASSERT_TRUE(out->close()) << out->error();
                auto theirs = OpenWithOiio(path);
                ASSERT_TRUE(theirs);
                ASSERT_EQ(theirs->spec().nchannels, nch);
                EXPECT_EQ(theirs->spec().format, Oiio(type));
                EXPECT_EQ(theirs->spec().alpha_channel, nch == 2 ? 1 : (nch == 4 ? 3 : -1));
                std::vector<uint8_t> back(native.size());
                ASSERT_TRUE(theirs->read_image(0, 0, 0, nch, Oiio(type), back.data()));
                EXPECT_TRUE(back == native);
            }
        }
    }
}

TEST(PngWriter, CarriesMetadataThatOpenImageIOReads) {
    struct Case {
        const char* name;
        std::function<void(ImageSpec&)> set;
        std::vector<std::pair<const char*, std::string>> expect;  // as OpenImageIO shows them
    };
    const auto icc = TinyIccProfile();
    const std::vector<Case> cases = {
        {"text_time_resolution",
         [](ImageSpec& s) {
             s.set("ImageDescription", "a description");
             s.set("Artist", "the artist");
             s.set("Copyright", "(c) us");
             s.set("Software", "lentora");
             s.set("DateTime", "2023:11:12 13:14:15");
             s.set("XResolution", 300.0f);
             s.set("YResolution", 300.0f);
             s.set("ResolutionUnit", "in");
             s.set("oiio:ColorSpace", "sRGB");
         },
         {{"ImageDescription", "a description"},
          {"Artist", "the artist"},
          {"Copyright", "(c) us"},
          {"Software", "lentora"},
          {"DateTime", "2023:11:12 13:14:15"},
          {"ResolutionUnit", "inch"},
          {"XResolution", "299.999"},
          {"YResolution", "299.999"},
          {"oiio:ColorSpace", "sRGB"}}},
        {"aspect_gamma",
         [](ImageSpec& s) {
             s.set("PixelAspectRatio", 2.0f);
             s.set("oiio:ColorSpace", "Gamma1.8");
         },
         {{"PixelAspectRatio", "2"}, {"oiio:ColorSpace", "Gamma1.8"}, {"oiio:Gamma", "1.8"}}},
        {"linear_cm",
         [](ImageSpec& s) {
             s.set("oiio:ColorSpace", "linear");
             s.set("XResolution", 40.0f);
             s.set("ResolutionUnit", "cm");
         },
         {{"oiio:ColorSpace", "linear"}, {"XResolution", "101.6"}, {"YResolution", "101.6"}}},
        {"icc",
         [&icc](ImageSpec& s) {
             s.set_bytes("ICCProfile", icc.data(), icc.size());
             s.set("oiio:ColorSpace", "sRGB");
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = TempFolder() / (std::string(c.name) + ".png");
        ImageSpec spec(kW, kH, 3, kUint8);
        c.set(spec);
        auto out = CreatePngOutput();
        ASSERT_TRUE(out->open(path.string(), {spec})) << out->error();
        const auto pixels = Noise<uint8_t>(kW * kH * 3, 5, 255);
        ASSERT_TRUE(out->write_rows(0, 0, kH, kUint8, pixels.data(), 3, 3 * kW));
        ASSERT_TRUE(out->close()) << out->error();
        auto theirs = OpenWithOiio(path);
        ASSERT_TRUE(theirs);
        for (const auto& [name, value] : c.expect) {
            EXPECT_EQ(theirs->spec().metadata_val(*theirs->spec().find_attribute(name)),
                      theirs->spec().find_attribute(name)->type() == OIIO::TypeString
                          ? "\"" + value + "\""
                          : value)
                << name;
        }
        if (!spec.get_bytes("ICCProfile").empty()) {
            const OIIO::ParamValue* p = theirs->spec().find_attribute("ICCProfile");
            ASSERT_NE(p, nullptr);
            ASSERT_EQ(p->type().size(), icc.size());
            EXPECT_EQ(std::memcmp(p->data(), icc.data(), icc.size()), 0);
        }
        // And our reader sees what OpenImageIO sees.
        ExpectReadsAsOiio(path);
    }
}

/// The concatenated image data of a PNG file.
std::vector<uint8_t> ImageData(const std::vector<uint8_t>& file) {
    // Joins the data of all IDAT chunks, so files compare equal when their compressed streams are
    // equal, however each writer divided them into chunks.
    std::vector<uint8_t> data;
    // Starts behind the signature and needs room for the 12 bytes each chunk has besides its data.
    for (size_t at = 8; at + 12 <= file.size();) {
        const uint32_t length = (uint32_t{file[at]} << 24) | (uint32_t{file[at + 1]} << 16) |
                                (uint32_t{file[at + 2]} << 8) | file[at + 3];
        if (std::memcmp(&file[at + 4], "IDAT", 4) == 0) {
            data.insert(data.end(), file.begin() + static_cast<ptrdiff_t>(at + 8),
                        file.begin() + static_cast<ptrdiff_t>(at + 8 + length));
        }
        // Steps over the length, type, data and CRC: IHDR at 8 has 13 bytes of data, so the next
        // chunk is at 33.
        at += 12 + length;
    }
    return data;
}

/// What a zlib stream inflates to; empty when it is not a valid stream (zlib checks its Adler-32).
std::vector<uint8_t> Inflated(const std::vector<uint8_t>& stream) {
    std::vector<uint8_t> out(stream.size() * 4 + 1024);
    for (;;) {
        uLongf size = out.size();
        const int status = uncompress(out.data(), &size, stream.data(), stream.size());
        if (status == Z_BUF_ERROR && out.size() < (size_t{1} << 30)) {
            out.resize(out.size() * 2);
            continue;
        }
        if (status != Z_OK) return {};
        out.resize(size);
        return out;
    }
}

/// One zlib stream of data at level, as one deflate of the whole with the writer's strategy.
std::vector<uint8_t> OneStream(const std::vector<uint8_t>& data, int level) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::vector<uint8_t> out(deflateBound(&z, data.size()));
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

TEST(PngWriter, DeflatesChunksInParallelIntoOneValidStreamWhateverTheThreadsAndBands) {
    // 400 x 200 RGBA: 320 KB of filtered rows at 8 bits, three chunks of the stream (five at 16
    // bits); smooth with a little noise, as photographs are.
    const int w = 400, h = 200;
    const auto noise = Noise<uint16_t>(static_cast<size_t>(w * h * 4), 7, 15);
    for (const Type type : {kUint8, kUint16}) {
        const size_t n = static_cast<size_t>(w * h * 4);
        std::vector<uint16_t> samples(n);
        for (size_t i = 0; i < n; ++i) {
            const size_t x = i / 4 % w, y = i / 4 / w;
            const double v =
                0.5 + 0.4 * std::sin(0.02 * static_cast<double>(x) + 0.03 * static_cast<double>(y) +
                                     static_cast<double>(i % 4));
            const uint32_t max = type == kUint8 ? 255 : 65535;
            samples[i] = static_cast<uint16_t>(
                std::min<double>(max, v * max + noise[i] * (type == kUint8 ? 1 : 257)));
        }
        const std::vector<uint8_t> native = NativeBytes(samples, type);
        const auto px = static_cast<ptrdiff_t>(4 * type.BaseSize());
        for (const int level : {0, 1, 6, 9}) {
            if (level == 9 && type == kUint16) continue;  // slow, and no other path than 8 bits
            SCOPED_TRACE(std::string(type.BaseName()) + " at level " + std::to_string(level));
            // One thread, then every thread; each with all rows at once and bands of 37 rows.
            std::vector<std::vector<uint8_t>> files;
            for (const int threads : {1, 0}) {
                for (const int band : {h, 37}) {
                    std::optional<tbb::global_control> one;
                    if (threads == 1) one.emplace(tbb::global_control::max_allowed_parallelism, 1);
                    const fs::path path = TempFolder() / "parallel.png";
                    ImageSpec spec(w, h, 4, type);
                    spec.set("compression", "png:" + std::to_string(level));
                    auto out = CreatePngOutput();
                    ASSERT_TRUE(out->open(path.string(), {spec})) << out->error();
                    for (int y = 0; y < h; y += band) {
                        ASSERT_TRUE(out->write_rows(0, y, std::min(h, y + band), type,
                                                    native.data() + y * px * w, px, px * w));
                    }
                    ASSERT_TRUE(out->close()) << out->error();
                    files.push_back(ReadBytes(path));
                    auto theirs = OpenWithOiio(path);
                    ASSERT_TRUE(theirs);
                    std::vector<uint8_t> back(native.size());
                    ASSERT_TRUE(theirs->read_image(0, 0, 0, 4, Oiio(type), back.data()));
                    EXPECT_TRUE(back == native);
                }
            }
            // The same file on one thread as on all; the same stream however the rows come
            // (only where the IDAT chunks are cut follows the calls).
            EXPECT_TRUE(files[0] == files[2]);
            EXPECT_TRUE(files[1] == files[3]);
            EXPECT_TRUE(ImageData(files[0]) == ImageData(files[1]));
            const std::vector<uint8_t> stream = ImageData(files[0]);
            const std::vector<uint8_t> rows = Inflated(stream);
            ASSERT_EQ(rows.size(), static_cast<size_t>(h) * (1 + w * px)) << "not a valid stream";
            EXPECT_LE(static_cast<double>(stream.size()),
                      static_cast<double>(OneStream(rows, level).size()) * 1.02);
            EXPECT_EQ(stream[0], 0x78);
        }
    }
}

TEST(PngWriter, CompressesAsOpenImageIOsWriterDoes) {
    // A smooth image, where the choice of filters and the zlib level show in the output.
    const int w = 301, h = 199;
    std::vector<uint8_t> pixels(static_cast<size_t>(w * h * 4));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < 4; ++c) {
                pixels[static_cast<size_t>((y * w + x) * 4 + c)] =
                    static_cast<uint8_t>((x * (c + 1) + y * 3 + (x * y) / 97) & 0xff);
            }
        }
    }
    const fs::path theirs = TempFolder() / "by_oiio.png";
    WriteWithOiio(theirs, OIIO::ImageSpec(w, h, 4, OIIO::TypeUInt8), pixels.data());
    const std::vector<uint8_t> their_data = ImageData(ReadBytes(theirs));
    for (const char* compression : {"", "zip", "zip:6", "png:6"}) {
        const fs::path ours = TempFolder() / "by_us.png";
        ImageSpec spec(w, h, 4, kUint8);
        if (*compression != '\0') spec.set("compression", compression);
        auto out = CreatePngOutput();
        ASSERT_TRUE(out->open(ours.string(), {spec}));
        ASSERT_TRUE(out->write_rows(0, 0, h, kUint8, pixels.data(), 4, 4 * w));
        ASSERT_TRUE(out->close());
        // The same filters as libpng chooses for OpenImageIO, and (in chunks deflated apart)
        // nearly the same size.
        const std::vector<uint8_t> our_data = ImageData(ReadBytes(ours));
        EXPECT_TRUE(Inflated(our_data) == Inflated(their_data)) << compression;
        EXPECT_LE(static_cast<double>(our_data.size()),
                  static_cast<double>(their_data.size()) * 1.02)
            << compression;
    }
    const fs::path fast = TempFolder() / "fast.png";
    ImageSpec spec(w, h, 4, kUint8);
    spec.set("compression", "zip:1");
    auto out = CreatePngOutput();
    ASSERT_TRUE(out->open(fast.string(), {spec}));
    ASSERT_TRUE(out->write_rows(0, 0, h, kUint8, pixels.data(), 4, 4 * w));
    ASSERT_TRUE(out->close());
    EXPECT_LT(ImageData(ReadBytes(theirs)).size(), ImageData(ReadBytes(fast)).size());
}

TEST(PngWriter, RefusesWhatPngCannotHoldAndReportsMisuse) {
    auto out = CreatePngOutput();
    EXPECT_STREQ(out->format_name(), "png");
    EXPECT_TRUE(out->supports("alpha"));
    for (const char* f : {"multiimage", "channelformats", "displaywindow", "tiles"})
        EXPECT_FALSE(out->supports(f));
    const std::string path = (TempFolder() / "refused.png").string();
    EXPECT_FALSE(out->open(path, {ImageSpec(4, 4, 5, kUint8)}));
    EXPECT_FALSE(out->open(path, {ImageSpec(4, 4, 3, kFloat)}));
    EXPECT_FALSE(out->open(path, {ImageSpec(4, 4, 3, kUint8), ImageSpec(4, 4, 3, kUint8)}));
    EXPECT_FALSE(
        out->open((TempFolder() / "no_such_dir" / "x.png").string(), {ImageSpec(4, 4, 3, kUint8)}));
    EXPECT_FALSE(out->error().empty());
    ASSERT_TRUE(out->open(path, {ImageSpec(4, 4, 3, kUint8)}));
    const std::vector<uint8_t> px(4 * 4 * 3, 9);
    EXPECT_FALSE(out->write_rows(0, 1, 2, kUint8, px.data(), 3, 12));  // out of order
    ASSERT_TRUE(out->write_rows(0, 0, 2, kUint8, px.data(), 3, 12));
    EXPECT_FALSE(out->close());  // two rows short
    EXPECT_NE(out->error().find("rows"), std::string::npos);
}

TEST(PngWriter, ReportsAWriteCutShortByAFileSizeLimit) {
#if defined(__SANITIZE_THREAD__)
    // The writer starts threads in the forked child, which the thread sanitizer does not allow.
    GTEST_SKIP() << "the thread sanitizer does not support threads started after fork";
#endif
    const fs::path path = TempFolder() / "limited.png";
    const int w = 256, h = 256;
    const auto pixels = Noise<uint8_t>(static_cast<size_t>(w * h * 4), 1, 255);  // incompressible
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{65536, 65536};
        setrlimit(RLIMIT_FSIZE, &limit);
        auto out = CreatePngOutput();
        bool ok = out->open(path.string(), {ImageSpec(w, h, 4, kUint8)});
        ok = ok && out->write_rows(0, 0, h, kUint8, pixels.data(), 4, 4 * w);
        ok = ok && out->close();
        const std::string error = out->error();
        _exit(!ok && !error.empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the writer reported success";
    EXPECT_TRUE(CreatePngOutput()->reports_short_writes());
}

}  // namespace
}  // namespace lentora::cli::io
