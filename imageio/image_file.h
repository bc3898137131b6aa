// SPDX-License-Identifier: Apache-2.0
// One interface to every image format the program reads and writes. The core formats of this
// field (OpenEXR, TIFF, PNG, JPEG) have a reader and a writer of their own, each over its
// reference library and in its own file; every other format goes through OpenImageIO, whose
// bridge is a plug-in of the program's that is loaded the first time such a file is met (the
// program itself links no OpenImageIO and starts in milliseconds).
//
// Pixels cross the interface as interleaved samples of a type the caller picks (the reader
// converts with ConvertSamples, one rule for all of them), rows relative to the top of the data
// window, each channel at its index in the file's order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "imageio/image_spec.h"

namespace lentora::cli::io {

/// A file open for reading.
class ImageInput {
public:
    virtual ~ImageInput() = default;
    /// The format's name as OpenImageIO spells it: "openexr", "tiff", "png", "jpeg", "dpx", ...
    virtual const char* format_name() const = 0;
    /// The number of parts (subimages; a movie's frames), at least 1.
    virtual int32_t subimages() = 0;
    /// Makes part index the current one; false (with error() set) when it has none such.
    virtual bool seek_subimage(int32_t index) = 0;
    virtual int32_t current_subimage() const = 0;
    /// The current part.
    virtual const ImageSpec& spec() const = 0;
    /// Reads rows [row_begin, row_end) of the current part's data window (0 is its first row),
    /// channels [chbegin, chend), converted to type (kUint8, kUint16 or kFloat): channel chbegin
    /// of pixel (x, row) goes to data + (row - row_begin) × ystride + x × xstride, the next
    /// channels after it at type's size. False with error() set when the file is corrupt or
    /// truncated; a reader never fills in rows it could not decode.
    virtual bool read_rows(int32_t row_begin, int32_t row_end, int32_t chbegin, int32_t chend,
                           Type type, void* data, ptrdiff_t xstride, ptrdiff_t ystride) = 0;
    /// The rows read in one call of read_image between checks for an interrupt: a reader that
    /// decodes blocks in parallel gives a multiple of its block height.
    virtual int32_t band_rows() const { return 256; }
    /// Returns the error of the last failed call (one line where the library allows) and clears it.
    virtual std::string error() = 0;

    /// The whole data window of the current part, a band of rows at a time; stop() is asked
    /// between bands (an interrupt) and its true ends the read with false.
    bool read_image(int32_t chbegin, int32_t chend, Type type, void* data, ptrdiff_t xstride,
                    ptrdiff_t ystride, bool (*stop)() = nullptr);
};

/// A file open for writing.
class ImageOutput {
public:
    virtual ~ImageOutput() = default;
    virtual const char* format_name() const = 0;
    /// What the format holds: "multiimage" (several parts), "alpha", "channelformats" (a type per
    /// channel), "displaywindow" (data and display windows), "tiles" (writes tiles only: the
    /// whole image is given in one call).
    virtual bool supports(std::string_view feature) const = 0;
    /// True when the writer notices and reports every short write (a full disk, a file-size
    /// limit); false: the program compares every pixel of the written file with what was written
    /// (a lossless format) or decodes its ends (a lossy one) to be sure.
    virtual bool reports_short_writes() const { return true; }
    /// Creates path for the parts (one unless supports("multiimage")). The specs' types are among
    /// the format's own (the program picks them); their attributes carry the metadata to store,
    /// and "compression" the compression to use (OpenImageIO's names: "zip", "dwaa:45",
    /// "lzw", "jpeg:90"; absent: the format's usual default).
    virtual bool open(const std::string& path, const std::vector<ImageSpec>& parts) = 0;
    /// Writes rows [row_begin, row_end) (0 is the first row of the data window) of part, every
    /// channel, from samples of type (kUint8, kUint16 or kFloat) laid out as read_rows's. Parts
    /// are written in order, each from its first row to its last.
    virtual bool write_rows(int32_t part, int32_t row_begin, int32_t row_end, Type type,
                            const void* data, ptrdiff_t xstride, ptrdiff_t ystride) = 0;
    /// Finishes the file; false when any of it could not be written.
    virtual bool close() = 0;
    virtual std::string error() = 0;
};

/// True for the sample types rows cross the interface in: kUint8, kUint16 and kFloat.
bool IsRowType(Type type);

/// True when a read_rows request lies in spec: rows [row_begin, row_end) of its data window, a
/// non-empty run of its channels, and a row type.
bool IsRowRequestInside(const ImageSpec& spec, int32_t row_begin, int32_t row_end, int32_t chbegin,
                        int32_t chend, Type type);

/// The core formats' own readers and writers. Open...Input returns null with error set when
/// the file cannot be opened or is not of its format; Looks... tells a format by its first bytes.
bool LooksLikeExr(const uint8_t* head, size_t size);
bool LooksLikeTiff(const uint8_t* head, size_t size);
bool LooksLikePng(const uint8_t* head, size_t size);
bool LooksLikeJpeg(const uint8_t* head, size_t size);
std::unique_ptr<ImageInput> OpenExrInput(const std::string& path, std::string& error);
std::unique_ptr<ImageInput> OpenTiffInput(const std::string& path, std::string& error);
std::unique_ptr<ImageInput> OpenPngInput(const std::string& path, std::string& error);
std::unique_ptr<ImageInput> OpenJpegInput(const std::string& path, std::string& error);
std::unique_ptr<ImageOutput> CreateExrOutput();
std::unique_ptr<ImageOutput> CreateTiffOutput();
std::unique_ptr<ImageOutput> CreatePngOutput();
std::unique_ptr<ImageOutput> CreateJpegOutput();

/// Sets the threads the readers and writers may decode and encode with (OpenEXR's pool; 0: as
/// many as the machine has).
void SetCodecThreads(int32_t threads);
int32_t CodecThreads();

}  // namespace lentora::cli::io
