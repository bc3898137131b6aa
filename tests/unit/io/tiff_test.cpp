// SPDX-License-Identifier: Apache-2.0
// The TIFF reader gives what OpenImageIO gives for the same files (samples at the file's type and
// as floats, channel names, alpha, metadata), what the writer writes reads back through
// OpenImageIO as it was meant, and broken files fail with one line of error and no crash.
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "imageio/image_file.h"
#include "tests/unit/io/codec_test_support.h"

namespace lentora::cli::io {
namespace {

namespace fs = std::filesystem;

using namespace codec_test;

/// Deterministic samples in [-0.1, 1.1): the integer types clamp the ends.
std::vector<float> Samples(size_t count, uint32_t seed) {
    std::vector<float> v(count);
    // Unsigned arithmetic wraps by definition, so the same seed gives the same samples on any
    // platform. The added 1 keeps seed 0 from starting at state 0.
    uint32_t s = seed * 2654435761u + 1;
    for (float& x : v) {
        s = s * 1664525u + 1013904223u;
        // The upper 24 bits fit a float exactly, so the quotient lies in [0, 1) before it is
        // stretched and shifted. For example, s >> 8 = 8388608 gives 0.5, then 0.5 * 1.2 - 0.1 =
        // 0.5.
        x = static_cast<float>(s >> 8) / static_cast<float>(1u << 24) * 1.2f - 0.1f;
    }
    return v;
}

// Repeatable noise for strip data and ICC profiles. It steps the same generator as Samples from
// another starting state and keeps the bytes as they come, so they can stand for samples of
// whatever bit depth the file declares.
std::vector<uint8_t> Bytes(size_t count, uint32_t seed) {
    std::vector<uint8_t> v(count);
    uint32_t s = seed * 2654435761u + 7;
    for (uint8_t& x : v) {
        s = s * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of a generator that works modulo 2^32 repeat
        // after short cycles.
        x = static_cast<uint8_t>(s >> 24);
    }
    return v;
}

/// One subimage for OpenImageIO to write: its spec (with the attributes that pick the
/// variant) and its pixels, made from floats.
struct OiioPart {
    OIIO::ImageSpec spec;
    uint32_t seed = 1;
};

void WriteWithOiio(const std::string& path, const std::vector<OiioPart>& parts) {
    std::vector<OIIO::ImageSpec> specs;
    std::vector<std::vector<float>> pixels;
    std::vector<const void*> data;
    for (const OiioPart& p : parts) {
        specs.push_back(p.spec);
        pixels.push_back(
            Samples(static_cast<size_t>(p.spec.width) * p.spec.height * p.spec.nchannels, p.seed));
    }
    for (const std::vector<float>& px : pixels) data.push_back(px.data());
    codec_test::WriteWithOiio(path, specs, OIIO::TypeFloat, data);
}

// The attribute list holds strings only. Variants that need a number, a tile size or a window add
// it to the returned spec themselves.
OIIO::ImageSpec Spec(int w, int h, int channels, OIIO::TypeDesc type,
                     std::vector<std::pair<std::string, std::string>> attributes = {}) {
    OIIO::ImageSpec s(w, h, channels, type);
    for (const auto& [name, value] : attributes) s.attribute(name, value);
    return s;
}

/// A file written through libtiff directly, for what OpenImageIO does not write: palettes,
/// packed bits, min-is-white, big-endian byte order, signed samples.
struct RawTiff {
    // The defaults are uneven on purpose of coverage: 23 rows in strips of 8 give strips of 8, 8
    // and 7 rows, and 37 pixels do not fill whole bytes at 1, 2 or 4 bits, so rows end in padding.
    uint32_t width = 37, height = 23;
    uint16_t spp = 1, bits = 8, photometric = PHOTOMETRIC_MINISBLACK;
    uint16_t sample_format = SAMPLEFORMAT_UINT, compression = COMPRESSION_NONE;
    uint16_t planar = PLANARCONFIG_CONTIG;
    uint32_t rows_per_strip = 8;
    bool big_endian = false;
    bool bigtiff = false;
    std::vector<uint16_t> colormap;  // 3 << bits entries
    std::vector<uint16_t> extra;
    float xres = 0.0f, yres = 0.0f;  // 0: no resolution
    // The strip number is added to it when the file is written, so strips hold different bytes and
    // one decoded in another's place shows up.
    uint32_t seed = 3;
};

void WriteWithLibtiff(const std::string& path, const RawTiff& f) {
    // In libtiff's mode string 'b' and 'l' after the 'w' choose big-endian and little-endian order
    // ('b' does not mean binary), and '8' asks for BigTIFF. A big-endian BigTIFF is opened with
    // "wb8".
    const std::string mode = std::string(f.big_endian ? "wb" : "wl") + (f.bigtiff ? "8" : "");
    TIFF* t = TIFFOpen(path.c_str(), mode.c_str());
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, f.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, f.height);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, f.spp);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, f.bits);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, f.sample_format);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, f.photometric);
    TIFFSetField(t, TIFFTAG_COMPRESSION, f.compression);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, f.planar);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, f.rows_per_strip);
    if (f.xres > 0.0f) {
        TIFFSetField(t, TIFFTAG_XRESOLUTION, f.xres);
        TIFFSetField(t, TIFFTAG_YRESOLUTION, f.yres);
    }
    // This has to come after the bits per sample are set, since libtiff takes 1 << bits entries
    // from each of the three pointers. The map holds the whole red table, then green, then blue;
    // at 8 bits n is 256.
    if (!f.colormap.empty()) {
        const size_t n = f.colormap.size() / 3;
        TIFFSetField(t, TIFFTAG_COLORMAP, f.colormap.data(), f.colormap.data() + n,
                     f.colormap.data() + 2 * n);
    }
    // The samples per pixel must be set by now, because libtiff checks the number of extra samples
    // against them.
    if (!f.extra.empty()) {
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, static_cast<uint16_t>(f.extra.size()),
                     f.extra.data());
    }
    // With separate planes a strip holds one channel, so the loop runs once per channel and a row
    // holds a single sample per pixel. With contiguous samples there is one pass and a row holds
    // them all.
    const uint32_t planes = f.planar == PLANARCONFIG_SEPARATE ? f.spp : 1;
    const uint32_t per_plane = f.planar == PLANARCONFIG_SEPARATE ? 1 : f.spp;
    // Rows are padded to a whole byte. 37 pixels of 1 bit take (37 + 7) / 8 = 5 bytes, 37 of 10
    // bits take (370 + 7) / 8 = 47, and 37 of two 4-bit samples take exactly 37.
    const size_t row_bytes = (static_cast<size_t>(f.width) * per_plane * f.bits + 7) / 8;
    uint32_t strip = 0;
    for (uint32_t p = 0; p < planes; ++p) {
        // The strip index is not reset between planes, as TIFF numbers the strips of the second
        // plane after those of the first. Three planes of 23 rows in strips of 8 use the indices 0
        // to 8.
        for (uint32_t y = 0; y < f.height; y += f.rows_per_strip, ++strip) {
            // The last strip holds just the rows that are left: 23 - 16 = 7 with the defaults.
            // With 1000 rows per strip the minimum is 23 and the file has one strip.
            const uint32_t rows = std::min(f.rows_per_strip, f.height - y);
            std::vector<uint8_t> data = Bytes(row_bytes * rows, f.seed + strip);
            // libtiff takes samples in the host's byte order and swaps them itself for a
            // big-endian file, so on a little-endian host the exponent's top bits are in the odd
            // bytes for both file orders.
            if (f.bits == 16 && f.sample_format == SAMPLEFORMAT_IEEEFP) {
                // Finite halves only: clear the top exponent bit.
                for (size_t i = 1; i < data.size(); i += 2) data[i] &= 0xbf;
            }
            ASSERT_GE(
                TIFFWriteEncodedStrip(t, strip, data.data(), static_cast<tmsize_t>(data.size())),
                0);
        }
    }
    // Closing writes the directory, so the file can be read only after this.
    TIFFClose(t);
}

/// OpenImageIO's reader as the program used it: straight alpha kept straight. raw_color: CMYK
/// as stored, not made RGB.
std::unique_ptr<OIIO::ImageInput> OpenOiio(const std::string& path, bool raw_color = false) {
    OIIO::ImageSpec config;
    // Without this OpenImageIO would multiply the colours by an unassociated alpha, and the
    // samples would no longer be those stored in the file.
    config.attribute("oiio:UnassociatedAlpha", 1);
    if (raw_color) config.attribute("oiio:RawColor", 1);
    // The result is null when the file cannot be opened. Callers test for that and take the
    // message from OIIO::geterror().
    return OIIO::ImageInput::open(path, &config);
}

/// Metadata that OpenImageIO gives and this reader leaves out on purpose.
bool Unmatched(const std::string& name, const OIIO::ImageSpec& theirs) {
    if (name == "oiio:BitsPerSample") {
        // Given only when the file stores fewer bits than its type.
        return theirs.get_int_attribute(name) == static_cast<int>(theirs.format.size() * 8);
    }
    return name.rfind("Exif:", 0) == 0 || name.rfind("GPS:", 0) == 0 || name == "oiio:ColorSpace";
}

void ExpectSameAttributes(const ImageSpec& ours, const OIIO::ImageSpec& theirs,
                          const std::string& what) {
    SCOPED_TRACE(what);
    // OpenImageIO 2.4 has no name for the newer codecs.
    const int codec = theirs.get_int_attribute("tiff:Compression");
    codec_test::ExpectSameAttributes(
        theirs, ours,
        {[&](const std::string& name) { return Unmatched(name, theirs); },
         [codec](const std::string& name) {
             return name == "oiio:UnassociatedAlpha" || name == "oiio:BitsPerSample" ||
                    (name == "compression" &&
                     (codec == COMPRESSION_ZSTD || codec == COMPRESSION_WEBP));
         }});
}

/// Reads channels [chbegin, chend) as type, pixels xstride_samples apart, with both readers.
void ExpectSamePixels(ImageInput& ours, OIIO::ImageInput& theirs, int subimage, int chbegin,
                      int chend, Type type, int xstride_samples, const std::string& what) {
    // This is the spec of the subimage our reader stands on. The caller has to seek it to the same
    // subimage first, while OpenImageIO gets the number as an argument.
    const ImageSpec& s = ours.spec();
    // The stride may be wider than the channels read. Three float channels at 4 samples a pixel
    // give a stride of 16 bytes, of which 12 are written and 4 are a gap.
    const ptrdiff_t xstride = static_cast<ptrdiff_t>(type.BaseSize()) * xstride_samples;
    const ptrdiff_t ystride = xstride * s.width;
    const size_t bytes = static_cast<size_t>(ystride) * static_cast<size_t>(s.height);
    // Both buffers start from the same filler, so untouched gaps compare equal and a reader that
    // writes into a gap shows as a difference.
    std::vector<uint8_t> a(bytes, 0xcd), b(bytes, 0xcd);
    ASSERT_TRUE(ours.read_image(chbegin, chend, type, a.data(), xstride, ystride))
        << what << ": " << ours.error();
    ASSERT_TRUE(
        theirs.read_image(subimage, 0, chbegin, chend, Oiio(type), b.data(), xstride, ystride))
        << what << ": " << theirs.geterror();
    // The value bytes stands for no difference. The loop ends at the first mismatch, so the index
    // reported is the lowest one.
    size_t first = bytes;
    for (size_t i = 0; i < bytes && first == bytes; ++i) {
        if (a[i] != b[i]) first = i;
    }
    // The bytes around the first difference, ours/OpenImageIO's.
    std::string around;
    // Masking the low three bits shows the aligned group of eight bytes around the mismatch: for
    // byte 29 it prints bytes 24 to 31. The minimum keeps the loop inside the buffers near their
    // end.
    for (size_t i = first & ~size_t{7}; i < std::min(bytes, (first & ~size_t{7}) + 8); ++i) {
        around += " " + std::to_string(a[i]) + "/" + std::to_string(b[i]);
    }
    EXPECT_EQ(first, bytes) << what << ": channels [" << chbegin << "," << chend << ") as "
                            << type.BaseName() << " differ first at byte " << first << " of "
                            << bytes << ":" << around;
}

/// Every subimage of path through both readers: the same layout, metadata and samples.
void ExpectSameAsOiio(const std::string& path, const std::string& what) {
    std::string error;
    std::unique_ptr<ImageInput> ours = OpenTiffInput(path, error);
    ASSERT_TRUE(ours) << what << ": " << error;
    // This has to be known before OpenImageIO opens the file, because raw colour is part of its
    // open configuration. It is taken from the first subimage and applied to the whole file.
    const bool cmyk = ours->spec().get_string("tiff:ColorSpace") == "CMYK";
    auto theirs = OpenOiio(path, cmyk);
    ASSERT_TRUE(theirs) << what << ": " << OIIO::geterror();
    // OpenImageIO's subimages are counted by seeking until a seek fails. The loop below seeks both
    // readers again, so where this leaves OpenImageIO's does not matter.
    int count = 0;
    while (theirs->seek_subimage(count, 0)) ++count;
    EXPECT_EQ(ours->subimages(), count) << what;
    for (int i = 0; i < count; ++i) {
        const std::string part = what + " #" + std::to_string(i);
        ASSERT_TRUE(ours->seek_subimage(i)) << part << ": " << ours->error();
        ASSERT_TRUE(theirs->seek_subimage(i, 0));
        const ImageSpec& s = ours->spec();
        const OIIO::ImageSpec& t = theirs->spec();
        // The size and channel count are asserted, not just expected: the buffers are sized from
        // our spec, and a larger image on the other side would be written past their end.
        ASSERT_EQ(s.width, t.width) << part;
        ASSERT_EQ(s.height, t.height) << part;
        ASSERT_EQ(s.nchannels, t.nchannels) << part;
        EXPECT_EQ(Oiio(s.format), t.format) << part;
        EXPECT_EQ(s.channelnames, t.channelnames) << part;
        // OpenImageIO calls CMYK's fourth channel (K) alpha; it is not.
        EXPECT_EQ(s.alpha_channel, cmyk ? -1 : t.alpha_channel) << part;
        EXPECT_EQ(s.tile_width, t.tile_width) << part;
        // Put in vectors so that a mismatch prints the six values of both sides at once.
        EXPECT_EQ(std::vector({s.x, s.y, s.full_x, s.full_y, s.full_width, s.full_height}),
                  std::vector({t.x, t.y, t.full_x, t.full_y, t.full_width, t.full_height}))
            << part << ": windows";
        ExpectSameAttributes(s, t, part);
        // Samples are compared in the file's own type for these four formats. The others, such as
        // signed, 32-bit integer and double, are compared as floats below.
        if (s.format == kUint8 || s.format == kUint16 || s.format == kFloat || s.format == kHalf) {
            ExpectSamePixels(*ours, *theirs, i, 0, s.nchannels, s.format, s.nchannels, part);
        }
        // As the program reads: RGBA-like pixels of 4 samples, then a run of the other channels.
        ExpectSamePixels(*ours, *theirs, i, 0, std::min(s.nchannels, 4), kFloat, 4, part);
        // Starting at channel 1 makes the reader pick samples from inside a pixel. For RGB it
        // reads green and blue, packed 2 samples apart.
        if (s.nchannels > 1) {
            ExpectSamePixels(*ours, *theirs, i, 1, s.nchannels, kFloat, s.nchannels - 1, part);
        }
        // Reading 16-bit samples as 8-bit checks that both sides round the narrowing alike.
        if (s.format == kUint16)
            ExpectSamePixels(*ours, *theirs, i, 0, std::min(s.nchannels, 4), kUint8, 4, part);
    }
}

// Builds a palette of 2^bits entries per colour: the red table, then green, then blue. The tables
// follow different formulas, so mixed-up colours or a wrong offset change the result.
std::vector<uint16_t> Colormap(int bits) {
    const size_t n = size_t{1} << bits;
    std::vector<uint16_t> map(3 * n);
    for (size_t i = 0; i < n; ++i) {
        // A linear ramp that ends at exactly 65535. With 4 bits the step is 65535 / 15 = 4369.
        map[i] = static_cast<uint16_t>(i * 65535 / (n - 1));
        // The remainder is taken before the subtraction, so the value stays within 16 bits. Entry
        // 255 gives 249135 % 65536 = 52527, then 65535 - 52527 = 13008.
        map[n + i] = static_cast<uint16_t>(65535 - i * 977 % 65536);
        // The mask wraps the product into 16 bits: entry 2 gives 81006, which becomes 15470.
        map[2 * n + i] = static_cast<uint16_t>((i * 40503) & 0xffff);
    }
    return map;
}

TEST(TiffReader, GivesWhatOpenImageIOGivesForEachVariant) {
    using OIIO::TypeDesc;
    const std::vector<std::pair<std::string, std::vector<OiioPart>>> oiio_made = {
        {"rgb8 none", {{Spec(37, 23, 3, TypeDesc::UINT8, {{"compression", "none"}})}}},
        {"rgba16 unassociated lzw", {{[] {
             OIIO::ImageSpec s = Spec(37, 23, 4, TypeDesc::UINT16, {{"compression", "lzw"}});
             s.attribute("oiio:UnassociatedAlpha", 1);
             return s;
         }()}}},
        {"rgba16 associated zip", {{Spec(37, 23, 4, TypeDesc::UINT16, {{"compression", "zip"}})}}},
        {"float rgb zip", {{Spec(37, 23, 3, TypeDesc::FLOAT, {{"compression", "zip"}})}}},
        {"half rgb", {{Spec(37, 23, 3, TypeDesc::HALF, {{"compression", "lzw"}})}}},
        {"double grey", {{Spec(37, 23, 1, TypeDesc::DOUBLE)}}},
        {"tiled rgb8", {{[] {
             OIIO::ImageSpec s = Spec(37, 23, 3, TypeDesc::UINT8, {{"compression", "lzw"}});
             s.tile_width = 16;
             s.tile_height = 16;
             return s;
         }()}}},
        {"tiled separate planes float", {{[] {
             OIIO::ImageSpec s = Spec(37, 23, 3, TypeDesc::FLOAT,
                                      {{"planarconfig", "separate"}, {"compression", "zip"}});
             s.tile_width = 16;
             s.tile_height = 32;
             return s;
         }()}}},
        {"separate planes rgba8",
         {{Spec(37, 23, 4, TypeDesc::UINT8,
                {{"planarconfig", "separate"}, {"compression", "packbits"}})}}},
        {"grey8", {{Spec(37, 23, 1, TypeDesc::UINT8)}}},
        {"grey alpha 16", {{[] {
             OIIO::ImageSpec s = Spec(37, 23, 2, TypeDesc::UINT16);
             s.alpha_channel = 1;
             s.channelnames = {"Y", "A"};
             return s;
         }()}}},
        {"12-bit rgb", {{[] {
             OIIO::ImageSpec s = Spec(37, 23, 3, TypeDesc::UINT16);
             s.attribute("oiio:BitsPerSample", 12);
             return s;
         }()}}},
        {"5 channels", {{Spec(37, 23, 5, TypeDesc::UINT16, {{"compression", "lzw"}})}}},
        {"jpeg rgb", {{Spec(37, 23, 3, TypeDesc::UINT8, {{"compression", "jpeg:90"}})}}},
        {"jpeg grey", {{Spec(40, 24, 1, TypeDesc::UINT8, {{"compression", "jpeg"}})}}},
        {"metadata", {{[] {
             OIIO::ImageSpec s = Spec(37, 23, 3, TypeDesc::UINT8);
             s.attribute("XResolution", 300.0f);
             s.attribute("YResolution", 150.0f);
             s.attribute("ResolutionUnit", "cm");
             s.attribute("ImageDescription", "a lens grid");
             s.attribute("Artist", "someone");
             s.attribute("Copyright", "nobody");
             s.attribute("DocumentName", "grid");
             s.attribute("HostComputer", "here");
             s.attribute("Orientation", 6);
             const std::vector<uint8_t> icc = Bytes(301, 9);
             s.attribute("ICCProfile",
                         OIIO::TypeDesc(OIIO::TypeDesc::UINT8, static_cast<int>(icc.size())),
                         icc.data());
             return s;
         }()}}},
        {"windows", {{[] {
             OIIO::ImageSpec s = Spec(37, 23, 3, TypeDesc::UINT8);
             s.x = 10;
             s.y = 5;
             s.full_width = 100;
             s.full_height = 50;
             return s;
         }()}}},
        {"windows in resolution units", {{[] {
             OIIO::ImageSpec s = Spec(37, 23, 3, TypeDesc::UINT8);
             s.x = 30;
             s.y = 12;
             s.full_width = 100;
             s.full_height = 50;
             s.attribute("XResolution", 72.0f);
             s.attribute("YResolution", 72.0f);
             return s;
         }()}}},
        {"multi-directory",
         {{Spec(37, 23, 3, TypeDesc::UINT8), 1},
          {Spec(19, 11, 4, TypeDesc::UINT16, {{"compression", "lzw"}}), 2},
          {Spec(8, 5, 1, TypeDesc::FLOAT), 3}}},
    };
    for (const auto& [what, parts] : oiio_made) {
        const std::string path = TempFile("oiio.tif");
        WriteWithOiio(path, parts);
        ExpectSameAsOiio(path, what);
    }

    std::vector<std::pair<std::string, RawTiff>> raw_made;
    auto add = [&](const std::string& what, const std::function<void(RawTiff&)>& set) {
        RawTiff f;
        set(f);
        raw_made.emplace_back(what, f);
    };
    add("palette 8", [](RawTiff& f) {
        f.photometric = PHOTOMETRIC_PALETTE;
        f.colormap = Colormap(8);
    });
    add("palette 4", [](RawTiff& f) {
        f.photometric = PHOTOMETRIC_PALETTE;
        f.bits = 4;
        f.colormap = Colormap(4);
        f.compression = COMPRESSION_LZW;
    });
    add("1-bit", [](RawTiff& f) { f.bits = 1; });
    add("1-bit min-is-white fax", [](RawTiff& f) {
        f.bits = 1;
        f.photometric = PHOTOMETRIC_MINISWHITE;
        f.compression = COMPRESSION_PACKBITS;
    });
    add("2-bit", [](RawTiff& f) { f.bits = 2; });
    add("4-bit grey alpha", [](RawTiff& f) {
        f.bits = 4;
        f.spp = 2;
        f.extra = {EXTRASAMPLE_ASSOCALPHA};
    });
    add("min-is-white 16", [](RawTiff& f) {
        f.bits = 16;
        f.photometric = PHOTOMETRIC_MINISWHITE;
    });
    add("big-endian rgb16 lzw", [](RawTiff& f) {
        f.big_endian = true;
        f.bits = 16;
        f.spp = 3;
        f.photometric = PHOTOMETRIC_RGB;
        f.compression = COMPRESSION_LZW;
    });
    add("big-endian float separate", [](RawTiff& f) {
        f.big_endian = true;
        f.bits = 16;
        f.spp = 3;
        f.sample_format = SAMPLEFORMAT_IEEEFP;
        f.photometric = PHOTOMETRIC_RGB;
        f.planar = PLANARCONFIG_SEPARATE;
    });
    add("signed 16", [](RawTiff& f) {
        f.bits = 16;
        f.sample_format = SAMPLEFORMAT_INT;
    });
    add("signed 8 rgb", [](RawTiff& f) {
        f.sample_format = SAMPLEFORMAT_INT;
        f.spp = 3;
        f.photometric = PHOTOMETRIC_RGB;
    });
    add("uint32", [](RawTiff& f) { f.bits = 32; });
    add("rgba unspecified extra", [](RawTiff& f) {
        f.spp = 4;
        f.photometric = PHOTOMETRIC_RGB;
        f.extra = {EXTRASAMPLE_UNSPECIFIED};
    });
    add("rgb alpha and extra", [](RawTiff& f) {
        f.spp = 5;
        f.photometric = PHOTOMETRIC_RGB;
        f.extra = {EXTRASAMPLE_UNSPECIFIED, EXTRASAMPLE_UNASSALPHA};
    });
    add("no metadata, one strip", [](RawTiff& f) { f.rows_per_strip = 23; });
    add("rows per strip beyond the height", [](RawTiff& f) { f.rows_per_strip = 1000; });
    add("pixels twice as high as wide", [](RawTiff& f) {
        f.xres = 300.0f;
        f.yres = 150.0f;
    });
    add("10-bit", [](RawTiff& f) { f.bits = 10; });
    add("bigtiff", [](RawTiff& f) {
        f.bigtiff = true;
        f.spp = 3;
        f.photometric = PHOTOMETRIC_RGB;
        f.compression = COMPRESSION_ADOBE_DEFLATE;
    });
    add("big-endian bigtiff", [](RawTiff& f) {
        f.bigtiff = true;
        f.big_endian = true;
        f.bits = 32;
        f.sample_format = SAMPLEFORMAT_IEEEFP;
    });
    add("cmyk", [](RawTiff& f) {
        f.spp = 4;
        f.photometric = PHOTOMETRIC_SEPARATED;
    });
    add("1-bit fax group 4", [](RawTiff& f) {
        f.bits = 1;
        f.photometric = PHOTOMETRIC_MINISWHITE;
        f.compression = COMPRESSION_CCITTFAX4;
    });
    for (const uint16_t codec :
         std::initializer_list<uint16_t>{COMPRESSION_ZSTD, COMPRESSION_LZMA, COMPRESSION_WEBP}) {
        if (TIFFIsCODECConfigured(codec) == 0) continue;
        add("codec " + std::to_string(codec), [codec](RawTiff& f) {
            f.spp = 3;
            f.photometric = PHOTOMETRIC_RGB;
            f.compression = codec;
        });
    }
    for (const auto& [what, f] : raw_made) {
        const std::string path = TempFile("raw.tif");
        WriteWithLibtiff(path, f);
        ExpectSameAsOiio(path, what);
    }
}

TEST(TiffReader, DecodesLargeCompressedImagesInParallelAsOneThreadDoes) {
    const std::string path = TempFile("wide.tif");
    OIIO::ImageSpec strips = Spec(4096, 300, 4, OIIO::TypeDesc::UINT16, {{"compression", "zip"}});
    strips.attribute("tiff:RowsPerStrip", 3);
    OIIO::ImageSpec tiles = Spec(4096, 300, 3, OIIO::TypeDesc::UINT8, {{"compression", "lzw"}});
    tiles.tile_width = 64;
    tiles.tile_height = 48;
    for (const OIIO::ImageSpec& s : {strips, tiles}) {
        WriteWithOiio(path, {{s, 5}});
        for (const int threads : {1, 4}) {
            SetCodecThreads(threads);
            ExpectSameAsOiio(path, "4096 wide, tiled " + std::to_string(s.tile_width) +
                                       ", threads " + std::to_string(threads));
        }
    }
    SetCodecThreads(0);
}

/// Patches the first directory's entry for tag (classic little-endian TIFF) to one LONG value.
void PatchTag(std::vector<uint8_t>& file, uint16_t tag, uint32_t value) {
    // Assembles a little-endian 16-bit value byte by byte. It does no bounds check, so the file
    // must hold a complete directory.
    auto u16 = [&](size_t at) { return static_cast<uint16_t>(file[at] | file[at + 1] << 8); };
    uint32_t ifd;
    std::memcpy(&ifd, &file[4], 4);
    const uint16_t n = u16(ifd);
    for (uint16_t i = 0; i < n; ++i) {
        // A directory starts with a 2-byte entry count, and each entry has 12 bytes: tag, type,
        // count and value at offsets 0, 2, 4 and 8. With the directory at 100, entry 2 begins at
        // 126.
        const size_t e = ifd + 2 + 12u * i;
        if (u16(e) != tag) continue;
        // Type and count are rewritten too, because a small width may be stored as a 16-bit SHORT,
        // where a value such as 1 << 30 would be cut. TIFF type 4 is LONG, whose single value fits
        // inside the entry.
        const uint16_t type = 4, count = 1;
        std::memcpy(&file[e + 2], &type, 2);
        const uint32_t c32 = count;
        std::memcpy(&file[e + 4], &c32, 4);
        std::memcpy(&file[e + 8], &value, 4);
        return;
    }
    // A tag that is not there fails the test, as otherwise the unpatched file would be taken for
    // the broken one.
    ADD_FAILURE() << "no tag " << tag;
}

TEST(TiffReader, BrokenFilesFailWithOneLine) {
    const std::string good = TempFile("good.tif");
    RawTiff f;
    f.width = 64;
    f.height = 64;
    f.spp = 3;
    f.photometric = PHOTOMETRIC_RGB;
    f.rows_per_strip = 64;
    f.compression = COMPRESSION_LZW;
    WriteWithLibtiff(good, f);
    const std::vector<uint8_t> original = ReadBytes(good);
    RawTiff plain = f;
    plain.compression = COMPRESSION_NONE;
    WriteWithLibtiff(TempFile("plain.tif"), plain);
    const std::vector<uint8_t> uncompressed = ReadBytes(TempFile("plain.tif"));
    uint32_t ifd;
    std::memcpy(&ifd, &original[4], 4);

    struct Case {
        std::string what;
        std::function<std::vector<uint8_t>()> make;
    };
    const std::vector<Case> cases = {
        {"truncated in the directory",
         [&] { return std::vector<uint8_t>(original.begin(), original.begin() + ifd + 20); }},
        {"truncated in the pixels: the strip runs past the end",
         [&] {
             std::vector<uint8_t> b = uncompressed;
             PatchTag(b, TIFFTAG_STRIPOFFSETS, static_cast<uint32_t>(b.size() - 100));
             return b;
         }},
        {"huge dimensions",
         [&] {
             std::vector<uint8_t> b = original;
             PatchTag(b, TIFFTAG_IMAGEWIDTH, 1u << 30);
             PatchTag(b, TIFFTAG_IMAGELENGTH, 1u << 30);
             PatchTag(b, TIFFTAG_ROWSPERSTRIP, 1u << 30);
             return b;
         }},
        {"huge width, one row a strip",
         [&] {
             std::vector<uint8_t> b = uncompressed;
             PatchTag(b, TIFFTAG_IMAGEWIDTH, 3000000);
             return b;
         }},
        {"strip offset past the end",
         [&] {
             std::vector<uint8_t> b = original;
             PatchTag(b, TIFFTAG_STRIPOFFSETS, 0x7fff0000);
             return b;
         }},
        {"strip byte count past the end",
         [&] {
             std::vector<uint8_t> b = original;
             PatchTag(b, TIFFTAG_STRIPBYTECOUNTS, 0x7fff0000);
             return b;
         }},
        {"strip byte count too small",
         [&] {
             std::vector<uint8_t> b = original;
             PatchTag(b, TIFFTAG_STRIPBYTECOUNTS, 5);
             return b;
         }},
        {"strip that does not decode",
         [&] {
             std::vector<uint8_t> b = original;
             for (size_t i = 8; i < 200; ++i) b[i] = static_cast<uint8_t>(0xff - i);
             return b;
         }},
        {"not a tiff", [] { return std::vector<uint8_t>{'I', 'I', 7, 0, 1, 2, 3, 4}; }},
        {"empty", [] { return std::vector<uint8_t>{}; }},
    };
    for (const Case& c : cases) {
        const std::string path = TempFile("bad.tif");
        WriteBytes(path, c.make());
        std::string error;
        std::unique_ptr<ImageInput> in = OpenTiffInput(path, error);
        if (in) {
            const ImageSpec& s = in->spec();
            std::vector<uint8_t> pixels(static_cast<size_t>(s.width) *
                                        static_cast<size_t>(s.height) * 3);
            EXPECT_FALSE(in->read_image(0, 3, kUint8, pixels.data(), 3, 3 * s.width)) << c.what;
            error = in->error();
        }
        EXPECT_FALSE(error.empty()) << c.what;
        EXPECT_EQ(error.find('\n'), std::string::npos) << c.what << ": " << error;
    }
}

TEST(TiffReader, AHeaderOfSeparatePlanesIsWeighedWithAllItsPlanes) {
    // Four planes of 20000 x 10000 8-bit samples (800 MB) in a file of a few hundred bytes: each
    // plane alone is within the expansion a codec may reach from a small file, all four are not.
    RawTiff f;
    f.width = 8;
    f.height = 8;
    f.spp = 4;
    f.photometric = PHOTOMETRIC_RGB;
    f.extra = {EXTRASAMPLE_UNASSALPHA};
    f.planar = PLANARCONFIG_SEPARATE;
    f.rows_per_strip = 8;
    f.compression = COMPRESSION_ADOBE_DEFLATE;
    const std::string path = TempFile("planes.tif");
    WriteWithLibtiff(path, f);
    std::vector<uint8_t> b = ReadBytes(path);
    ASSERT_LT(b.size(), 4096u);
    PatchTag(b, TIFFTAG_IMAGEWIDTH, 20000);
    PatchTag(b, TIFFTAG_IMAGELENGTH, 10000);
    PatchTag(b, TIFFTAG_ROWSPERSTRIP, 10000);
    WriteBytes(path, b);
    std::string error;
    EXPECT_EQ(OpenTiffInput(path, error), nullptr);
    EXPECT_NE(error.find("an image of 20000 x 10000 pixels cannot be held by a file of"),
              std::string::npos)
        << error;
}

TEST(TiffReader, ADirectoryThatLeadsBackToItselfIsOnePart) {
    const std::string path = TempFile("loop.tif");
    WriteWithLibtiff(path, RawTiff{});
    std::vector<uint8_t> b = ReadBytes(path);
    uint32_t ifd;
    std::memcpy(&ifd, &b[4], 4);
    const uint16_t entries = static_cast<uint16_t>(b[ifd] | b[ifd + 1] << 8);
    std::memcpy(&b[ifd + 2 + 12u * entries], &ifd, 4);
    WriteBytes(path, b);
    std::string error;
    std::unique_ptr<ImageInput> in = OpenTiffInput(path, error);
    ASSERT_TRUE(in) << error;
    EXPECT_EQ(in->subimages(), 1);
    EXPECT_FALSE(in->seek_subimage(1));
    EXPECT_FALSE(in->error().empty());
}

TEST(TiffReader, RefusesYCbCrSamplesItCannotDecodeWithOneLine) {
    const std::string path = TempFile("ycbcr.tif");
    RawTiff f;
    f.width = 16;
    f.height = 16;
    f.spp = 3;
    f.photometric = PHOTOMETRIC_YCBCR;
    WriteWithLibtiff(path, f);
    std::string error;
    EXPECT_EQ(OpenTiffInput(path, error), nullptr);
    EXPECT_NE(error.find("YCbCr"), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
}

TEST(TiffReader, APixelWindowBeyondTheIntegerRangeIsRefused) {
    const std::string path = TempFile("far.tif");
    OIIO::ImageSpec s = Spec(4, 4, 4, OIIO::TypeDesc::UINT8);
    s.x = s.full_x = std::numeric_limits<int>::max() - 2;
    WriteWithOiio(path, {{s}});
    std::string error;
    EXPECT_EQ(OpenTiffInput(path, error), nullptr);
    EXPECT_NE(error.find("pixel window"), std::string::npos) << error;
}

TEST(TiffReader, AFailingStripFailsAParallelRead) {
    const std::string path = TempFile("wide.tif");
    OIIO::ImageSpec s = Spec(4096, 64, 3, OIIO::TypeDesc::UINT8, {{"compression", "zip"}});
    s.attribute("tiff:RowsPerStrip", 4);
    WriteWithOiio(path, {{s, 5}});
    std::vector<uint8_t> bytes = ReadBytes(path);
    // Spoil the middle of the compressed data (the directory is at the end).
    for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i) bytes[i] ^= 0x5a;
    WriteBytes(path, bytes);
    SetCodecThreads(4);
    std::string error;
    std::unique_ptr<ImageInput> in = OpenTiffInput(path, error);
    ASSERT_TRUE(in) << error;
    std::vector<uint8_t> pixels(4096u * 64 * 3);
    EXPECT_FALSE(in->read_image(0, 3, kUint8, pixels.data(), 3, 3 * 4096));
    error = in->error();
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    SetCodecThreads(0);
}

/// What the writer is given for one variant, and the samples it writes (of the part's type).
struct WriterCase {
    std::string what;
    std::vector<ImageSpec> parts;
    // Lossy cases are written from smooth ramps and judged by their mean difference; the others
    // must come back byte for byte.
    bool lossy = false;
    std::string stored_compression;  // empty: the one asked for

    WriterCase(std::string w, std::vector<ImageSpec> p, bool l = false, std::string stored = {})
        : what(std::move(w)),
          parts(std::move(p)),
          lossy(l),
          stored_compression(std::move(stored)) {}
};

// A null compression leaves the attribute unset, which tests the writer's default. The readback
// then expects "none".
ImageSpec WriterSpec(int32_t w, int32_t h, int32_t channels, Type type, const char* compression) {
    ImageSpec s(w, h, channels, type);
    if (compression != nullptr) s.set("compression", compression);
    return s;
}

/// The samples written for part i: floats within [0, 1] converted to the part's type; smooth
/// ramps for a lossy codec, noise otherwise.
std::vector<uint8_t> WriterPixels(const ImageSpec& s, Type as, uint32_t seed, bool smooth) {
    const size_t n = static_cast<size_t>(s.width) * s.height * s.nchannels;
    std::vector<float> f = Samples(n, seed);
    for (size_t i = 0; i < n; ++i) {
        const size_t pixel = i / static_cast<size_t>(s.nchannels);
        const float x =
            static_cast<float>(pixel % static_cast<size_t>(s.width)) / static_cast<float>(s.width);
        const float y =
            static_cast<float>(pixel / static_cast<size_t>(s.width)) / static_cast<float>(s.height);
        // For channel c this is (x + y * (c + 1)) / 4, a different slope per channel that stays
        // below 1 for up to three channels. In the middle of the image, channel 1 gives (0.5 +
        // 1.0) / 4 = 0.375.
        if (smooth)
            f[i] = (x + y * static_cast<float>(i % static_cast<size_t>(s.nchannels) + 1)) / 4.0f;
        // Samples reaches a little outside [0, 1]. Clamping here keeps such values out of the
        // float cases as well, where no integer range would limit them.
        f[i] = std::min(1.0f, std::max(0.0f, f[i]));
    }
    std::vector<uint8_t> out(n * as.BaseSize());
    // The steps between samples are in bytes: 4 in the source and the size of the target type in
    // the result, so both are packed.
    ConvertSamples(kFloat, f.data(), sizeof(float), as, out.data(),
                   static_cast<ptrdiff_t>(as.BaseSize()), n);
    return out;
}

TEST(TiffWriter, WritesWhatOpenImageIOReadsBack) {
    std::vector<WriterCase> cases;
    cases.push_back({"rgb8 none", {WriterSpec(37, 23, 3, kUint8, nullptr)}});
    {
        ImageSpec s = WriterSpec(37, 23, 4, kUint16, "lzw");
        s.set("oiio:UnassociatedAlpha", 1);
        cases.push_back({"rgba16 unassociated lzw", {s}});
    }
    cases.push_back({"rgba16 associated zip:9", {WriterSpec(37, 23, 4, kUint16, "zip:9")}});
    cases.push_back({"float rgb zip", {WriterSpec(37, 23, 3, kFloat, "zip")}});
    cases.push_back({"float rgba lzw", {WriterSpec(37, 23, 4, kFloat, "lzw")}});
    cases.push_back({"double grey", {WriterSpec(37, 23, 1, kDouble, "zip")}});
    cases.push_back({"rgb16 lzma", {WriterSpec(37, 23, 3, kUint16, "lzma")}});
    cases.push_back({"grey alpha packbits", {WriterSpec(37, 23, 2, kUint8, "packbits")}});
    cases.push_back({"6 channels", {WriterSpec(37, 23, 6, kUint16, "none")}});
    cases.push_back({"jpeg rgb", {WriterSpec(37, 23, 3, kUint8, "jpeg:90")}, true});
    cases.push_back({"jpeg grey", {WriterSpec(37, 23, 1, kUint8, "jpeg")}, true});
    cases.push_back({"wide rows", {WriterSpec(4096, 40, 3, kUint8, "lzw")}});
    {
        ImageSpec s = WriterSpec(37, 23, 3, kUint16, "zip");
        s.set("ImageDescription", "a lens grid");
        s.set("Artist", "someone");
        s.set("XResolution", 300.0f);
        s.set("YResolution", 300.0f);
        s.set("ResolutionUnit", "in");
        s.set("Orientation", 3);
        const std::vector<uint8_t> icc = Bytes(333, 4);
        s.set_bytes("ICCProfile", icc.data(), icc.size());
        cases.push_back({"metadata", {s}});
    }
    cases.push_back(
        {"two parts", {WriterSpec(37, 23, 3, kUint8, "lzw"), WriterSpec(11, 7, 4, kFloat, "zip")}});

    for (const WriterCase& c : cases) {
        const std::string path = TempFile("out.tif");
        std::unique_ptr<ImageOutput> out = CreateTiffOutput();
        ASSERT_TRUE(out);
        ASSERT_TRUE(out->open(path, c.parts)) << c.what << ": " << out->error();
        std::vector<std::vector<uint8_t>> given;
        for (size_t p = 0; p < c.parts.size(); ++p) {
            const ImageSpec& s = c.parts[p];
            const Type as = s.format == kDouble ? kFloat : s.format;
            given.push_back(WriterPixels(s, as, static_cast<uint32_t>(p + 11), c.lossy));
            const ptrdiff_t xstride = static_cast<ptrdiff_t>(as.BaseSize()) * s.nchannels;
            // In uneven bands, as the program gives them.
            for (int32_t y = 0; y < s.height; y += 5) {
                const int32_t end = std::min(s.height, y + 5);
                ASSERT_TRUE(out->write_rows(static_cast<int32_t>(p), y, end, as,
                                            given.back().data() + y * xstride * s.width, xstride,
                                            xstride * s.width))
                    << c.what << ": " << out->error();
            }
        }
        ASSERT_TRUE(out->close()) << c.what << ": " << out->error();

        auto theirs = OpenOiio(path);
        ASSERT_TRUE(theirs) << c.what << ": " << OIIO::geterror();
        for (size_t p = 0; p < c.parts.size(); ++p) {
            const ImageSpec& s = c.parts[p];
            ASSERT_TRUE(theirs->seek_subimage(static_cast<int>(p), 0)) << c.what;
            const OIIO::ImageSpec& t = theirs->spec();
            EXPECT_EQ(t.width, s.width) << c.what;
            EXPECT_EQ(t.height, s.height) << c.what;
            EXPECT_EQ(t.nchannels, s.nchannels) << c.what;
            EXPECT_EQ(t.format, Oiio(s.format)) << c.what;
            EXPECT_EQ(t.alpha_channel, s.alpha_channel) << c.what;
            EXPECT_EQ(t.get_int_attribute("oiio:UnassociatedAlpha"),
                      s.get_int("oiio:UnassociatedAlpha"))
                << c.what;
            std::string compression = s.get_string("compression", "none");
            compression = compression.substr(0, compression.find(':'));
            if (!c.stored_compression.empty()) compression = c.stored_compression;
            EXPECT_FLOAT_EQ(t.get_float_attribute("PixelAspectRatio", 1.0f),
                            static_cast<float>(s.get_float("PixelAspectRatio", 1.0)))
                << c.what;
            EXPECT_EQ(t.get_string_attribute("compression"), compression) << c.what;
            for (const char* name : {"ImageDescription", "Artist", "ResolutionUnit"}) {
                EXPECT_EQ(t.get_string_attribute(name), s.get_string(name))
                    << c.what << ": " << name;
            }
            for (const char* name : {"XResolution", "YResolution"}) {
                if (s.find("PixelAspectRatio") != nullptr) break;  // resolutions made from it
                EXPECT_EQ(t.get_float_attribute(name), static_cast<float>(s.get_float(name)))
                    << c.what;
            }
            if (s.find("Orientation") != nullptr) {
                EXPECT_EQ(t.get_int_attribute("Orientation"), s.get_int("Orientation")) << c.what;
            }
            const OIIO::ParamValue* icc = t.find_attribute("ICCProfile");
            const std::vector<uint8_t> want_icc = s.get_bytes("ICCProfile");
            std::vector<uint8_t> got_icc;
            if (icc != nullptr) {
                const auto* b = static_cast<const uint8_t*>(icc->data());
                got_icc.assign(b, b + icc->type().size());
            }
            EXPECT_EQ(got_icc, want_icc) << c.what;
            const Type as = s.format == kDouble ? kFloat : s.format;
            std::vector<uint8_t> back(given[p].size());
            ASSERT_TRUE(
                theirs->read_image(static_cast<int>(p), 0, 0, s.nchannels, Oiio(as), back.data()))
                << c.what << ": " << theirs->geterror();
            if (!c.lossy) {
                EXPECT_EQ(back, given[p]) << c.what;
                continue;
            }
            // Lossy: close to what was given, and what this reader decodes is what OIIO decodes.
            double error = 0.0;
            for (size_t i = 0; i < back.size(); ++i) error += std::abs(back[i] - given[p][i]);
            EXPECT_LT(error / static_cast<double>(back.size()), 2.0) << c.what;
        }
        theirs.reset();
        ExpectSameAsOiio(path, "written " + c.what);
    }
}

TEST(TiffWriter, RefusesWhatItCannotStore) {
    for (const ImageSpec& s :
         {WriterSpec(8, 8, 3, kHalf, nullptr), WriterSpec(0, 8, 3, kUint8, nullptr)}) {
        std::unique_ptr<ImageOutput> out = CreateTiffOutput();
        EXPECT_FALSE(out->open(TempFile("no.tif"), {s}));
        EXPECT_FALSE(out->error().empty());
    }
    // Rows out of order, and a close before the last row.
    std::unique_ptr<ImageOutput> out = CreateTiffOutput();
    ASSERT_TRUE(out->open(TempFile("part.tif"), {WriterSpec(8, 8, 1, kUint8, nullptr)}));
    std::vector<uint8_t> row(8);
    EXPECT_FALSE(out->write_rows(0, 1, 2, kUint8, row.data(), 1, 8));
    EXPECT_TRUE(out->write_rows(0, 0, 1, kUint8, row.data(), 1, 8));
    EXPECT_FALSE(out->close());
    EXPECT_FALSE(out->error().empty());
}

TEST(TiffWriter, AShortWriteFailsTheWrite) {
    const std::string path = TempFile("limited.tif");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{20000, 20000};
        setrlimit(RLIMIT_FSIZE, &limit);
        ImageSpec s = WriterSpec(256, 256, 3, kUint8, nullptr);
        std::vector<uint8_t> pixels(256u * 256 * 3, 7);
        std::unique_ptr<ImageOutput> out = CreateTiffOutput();
        if (!out->open(path, {s})) _exit(0);
        const bool wrote = out->write_rows(0, 0, 256, kUint8, pixels.data(), 3, 3 * 256);
        const bool closed = out->close();
        _exit(wrote && closed ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a write past the file-size limit was reported as written";
}

TEST(Tiff, TellsTiffByItsFirstBytes) {
    // The number after the byte-order mark is 42 for classic TIFF and 43 for BigTIFF, and has to
    // be in the order the mark announces. 42 in the opposite order is refused, as is a head of 3
    // bytes, too short to hold the number.
    const struct {
        std::vector<uint8_t> head;
        bool tiff;
    } cases[] = {{{'I', 'I', 42, 0}, true},  {{'M', 'M', 0, 42}, true},
                 {{'I', 'I', 43, 0}, true},  {{'M', 'M', 0, 43}, true},
                 {{'I', 'I', 0, 42}, false}, {{'M', 'M', 42, 0}, false},
                 {{'I', 'I', 42}, false},    {{0x89, 'P', 'N', 'G'}, false}};
    for (const auto& c : cases) EXPECT_EQ(LooksLikeTiff(c.head.data(), c.head.size()), c.tiff);
}

}  // namespace
}  // namespace lentora::cli::io
