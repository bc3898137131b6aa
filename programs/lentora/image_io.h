// SPDX-License-Identifier: Apache-2.0
// Image files: reading straight into the host's layout (alpha first, colour premultiplied), every
// channel and every part of a file, and writing results back to a temporary name in the output's
// folder that is checked against what was meant to be written and renamed into place only then.
// The formats' readers and writers are behind one interface (io/image_file.h): the core formats'
// own, and OpenImageIO's for every other format, loaded when such a file is met.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "imageio/image_spec.h"
#include "lentora_host/channels.h"
#include "lentora_host/image.h"
#include "programs/lentora/status.h"

namespace lentora::cli {

/// The layout of a file's pixels as the program keeps it: which of grey, RGB and alpha it has.
using host::ChannelLayout;

/// Where one channel of a file lives among the host images of a part: the image (0 is the main
/// one, whose slot 0 is alpha and slots 1 to 3 colour; each further one holds up to three more
/// channels in slots 1 to 3 over an opaque slot 0, so that the effect carries them through the
/// same geometry) and the slot in it.
struct ChannelPlace {
    int32_t pass = 0;
    int32_t slot = 1;
    /// Plain data (depth, IDs, vectors, a two-channel UV pass) rather than colour: after the
    /// render it is divided by the coverage the effect gave its pixel, so that the edge of the
    /// lens averages the values instead of fading them toward 0.
    bool data = false;
};

/// Where an image lies: its pixels (the data window) and the frame they belong to (the display
/// window). Formats without windows have both at (0, 0) and equal.
struct ImageWindows {
    host::Rect data;
    host::Rect display;
};

/// One part (subimage) of a file as read.
struct InputImage {
    host::Image image;               ///< the main channels of the data window
    std::vector<host::Image> extra;  ///< further channels, three to an image (ChannelPlace)
    ChannelLayout layout = ChannelLayout::kRgba;
    std::vector<ChannelPlace> places;  ///< one per channel of the file, in the file's order
    io::Type file_type = io::kUint8;   ///< the file's pixel type
    ImageWindows windows;
    std::optional<host::Ratio> pixel_aspect;  ///< from the file's metadata, when it has one
    std::string format_name;                  ///< the format's name ("openexr", "tiff", "dpx")
    bool straight_alpha = false;              ///< the file stores colour unassociated from alpha
    io::ImageSpec spec;                       ///< the file's description, for its metadata
    /// The further parts of a multi-part file (set on the first part only).
    std::vector<InputImage> parts;
};

/// How to write a result.
struct OutputDescription {
    ChannelLayout layout = ChannelLayout::kRgba;
    /// The file's channels and where each is found; empty: the channels of layout, named R, G,
    /// B, A or Y.
    std::vector<ChannelPlace> places;
    std::vector<std::string> channel_names;  ///< with places: the names to write
    /// With places: each channel's type in the input (kept where the output's format can hold
    /// one type per channel, as OpenEXR can); empty: file_type for all.
    std::vector<io::Type> channel_types;
    io::Type file_type = io::kUint8;
    /// The output's frame; the data window starts at data_origin. Used by formats that record
    /// windows (OpenEXR); others get the pixels as they are.
    host::Rect display;
    int32_t data_origin_x = 0;
    int32_t data_origin_y = 0;
    std::optional<host::Ratio> pixel_aspect;
    /// Metadata to carry over, and the format it came from (format-specific entries and the
    /// compression are carried only to the same format). Null: none.
    const io::ImageSpec* metadata = nullptr;
    std::string metadata_format;
    /// Store alpha straight (unassociated) in formats that can hold either way (TIFF); formats
    /// that only hold straight alpha (PNG) always get it, OpenEXR never.
    bool prefer_straight_alpha = false;
    /// The bits per sample the input stored (10 and 12 for DPX); kept when the output is of the
    /// same format and type. 0: none.
    int32_t bits_per_sample = 0;
    /// The compression to write with, as the formats name it ("zip", "dwaa:45", "jpeg:90");
    /// empty: the input's for the same format, else the format's default.
    std::string compression;
};

/// One part of an output file: its host images (the main one first, then the further channels)
/// and how to write them.
struct OutputPart {
    host::Image* image = nullptr;
    std::vector<host::Image>* extra = nullptr;
    OutputDescription how;
};

/// How a file is checked before it is renamed into place.
struct WriteChecks {
    /// Read every pixel back and compare it with what was written (formats that store pixels
    /// exactly; lossy ones are only decoded in full).
    bool verify_pixels = false;
    /// Put the file in place only if no file of its name exists by then (--no-clobber): the
    /// finished file is linked to its name, which fails rather than replace one.
    bool no_replace = false;
};

/// From now on, the warning and error lines name the private file at path as "as" ("standard
/// output"): the file that stands for a pipe is not a name the user gave.
void ShowNameAs(const std::string& path, const std::string& as);

/// Writes "lentora: warning: TEXT" as one line on standard error (while no reader has it quieted).
void WarningLine(const std::string& text);

/// Writes "lentora: TEXT" as one line on standard error, as WarningLine.
void ErrorLine(const std::string& text);
using host::kImageExtentReason;
using host::kMaxImageExtent;

/// The host depth that keeps a file's pixel type: 8-bit and 16-bit unsigned stay, anything else
/// is rendered in float.
host::PixelDepth DepthForFileType(io::Type type);

/// The file type that writes pixels of a host depth.
io::Type FileTypeForDepth(host::PixelDepth depth);

/// Reads path at depth (none: the depth that keeps the file's type; 8-bit files with straight
/// alpha are then premultiplied at 16 bits, so that an unchanged pixel comes back as it was).
/// Every channel and every part of the file is read; part_name, when not empty, picks the one
/// part of a multi-part file to read. subimage picks the frame of a movie (0 for other files).
/// Fails with kExitInput for a missing, unreadable, corrupt, truncated or empty file and for
/// pixels the program cannot take (CMYK), kExitMemory for one too large for memory or than its
/// header claims, kExitInterrupted when a signal stops it. Files outside the core formats (OpenEXR,
/// TIFF, PNG, JPEG) are read in a reader process (reader_process.h), so that a reader crashing on
/// a hostile file is a failed read (kExitInput) rather than the end of the program.
Status ReadImage(const std::string& path, std::optional<host::PixelDepth> depth, InputImage& out,
                 const std::string& part_name = "", int32_t subimage = 0);

/// ReadImage and MovieFrames in this process, whatever the format: what a reader process runs
/// (reader_process.h), and what ReadImage runs itself for files of the core formats.
Status ReadImageHere(const std::string& path, std::optional<host::PixelDepth> depth,
                     InputImage& out, const std::string& part_name, int32_t subimage);
Status MovieFramesHere(const std::string& path, int32_t& frames);

/// Makes the images of reads in this process (0 x 0 to width x height at depth); throws as the
/// host image's constructor does.
using ImageAllocator = host::Image (*)(int32_t width, int32_t height, host::PixelDepth depth);

/// Sets where the images of reads come from (null: the heap, as host::Image allocates).
void SetImageAllocator(ImageAllocator allocator);

/// Number of frames of a movie file (a format that holds frames as subimages), or 0 for a file
/// that is not a movie. Fails with kExitInput when the file cannot be opened.
Status MovieFrames(const std::string& path, int32_t& frames);

/// Checks before any work that path can be written: a format is known for its name, its folder
/// exists and is writable, and an existing file of that name may be replaced. Fails with
/// kExitOutput.
Status CheckOutputName(const std::string& path);

/// True when the format for path's name stores at least 16 bits per channel (or float); 8-bit
/// formats cannot hold an ST-map exactly enough. The format's name is stored in format.
bool HoldsSixteenBits(const std::string& path, std::string& format);

/// Writes the parts as path: to a temporary file in the same folder whose name ends with the
/// output's extension, which is opened again and compared with what was meant to be written
/// (size, windows, channels, types; every pixel with checks.verify_pixels, and for a writer that
/// may not see a write the file system refused, every pixel of a lossless format), and renamed over
/// path only then. A replaced file's mode, owner and group are kept. The images' pixels are
/// reordered in place for the file (the images are spent afterwards). On any failure or a signal
/// nothing is left behind and path is untouched. Fails with kExitOutput or kExitInterrupted.
Status WriteImage(const std::string& path, std::vector<OutputPart>& parts,
                  const WriteChecks& checks = {});

/// A name in path's folder for a temporary file that becomes path once complete, as WriteImage
/// names its own: ".NAME.tmp-HOST-NS-PID-N.EXT" (this machine's host name, PID namespace and
/// process), which no other process, machine or namespace uses, and which a later run in this
/// folder on this machine and namespace removes once its process is gone.
std::string TemporaryNameFor(const std::filesystem::path& path);

/// Writes one image (no further channels or parts) as WriteImage above.
Status WriteImage(const std::string& path, host::Image& image, const OutputDescription& how,
                  const WriteChecks& checks = {});

/// A rational close to value (within a millionth), for a pixel aspect read as a number; none for
/// a value that is not finite and positive.
std::optional<host::Ratio> RatioFromNumber(double value);

}  // namespace lentora::cli
