// Image files through OpenImageIO: reading straight into the host's layout (alpha first, colour
// premultiplied), and writing results back to a temporary name in the output's folder that is
// renamed into place only once the file is complete.
#pragma once

#include <OpenImageIO/imageio.h>

#include <optional>
#include <string>

#include "lentora_host/image.h"
#include "standalone/cli/status.h"

namespace lentora::cli {

/// The layout of a file's pixels as the program keeps it: which of grey, RGB and alpha it has.
enum class ChannelLayout { kGrey = 1, kGreyAlpha = 2, kRgb = 3, kRgba = 4 };

/// Where an image lies: its pixels (the data window) and the frame they belong to (the display
/// window). Formats without windows have both at (0, 0) and equal.
struct ImageWindows {
    host::Rect data;
    host::Rect display;
};

/// An image read from a file.
struct InputImage {
    host::Image image;  ///< the data window's pixels
    ChannelLayout layout = ChannelLayout::kRgba;
    OIIO::TypeDesc file_type = OIIO::TypeDesc::UINT8;  ///< the file's pixel type
    ImageWindows windows;
    std::optional<host::Ratio> pixel_aspect;  ///< from the file's metadata, when it has one
    std::string format_name;                  ///< OpenImageIO's name of the format ("openexr")
    bool straight_alpha = false;              ///< the file stores colour unassociated from alpha
    OIIO::ImageSpec spec;                     ///< the file's description, for its metadata
};

/// How to write a result.
struct OutputDescription {
    ChannelLayout layout = ChannelLayout::kRgba;
    OIIO::TypeDesc file_type = OIIO::TypeDesc::UINT8;
    /// The output's frame; the data window starts at data_origin. Used by formats that record
    /// windows (OpenEXR); others get the pixels as they are.
    host::Rect display;
    int32_t data_origin_x = 0;
    int32_t data_origin_y = 0;
    std::optional<host::Ratio> pixel_aspect;
    /// Metadata to carry over, and the format it came from (format-specific entries and the
    /// compression are carried only to the same format). Null: none.
    const OIIO::ImageSpec* metadata = nullptr;
    std::string metadata_format;
    /// Store alpha straight (unassociated) in formats that can hold either way (TIFF); formats
    /// that only hold straight alpha (PNG) always get it, OpenEXR never.
    bool prefer_straight_alpha = false;
};

/// The widest and tallest image the program renders: the host hands the effect positions in the
/// layer (its centre among them) as 16.16 fixed-point numbers, which end below 32768, and the
/// centre of a wider image lies beyond.
inline constexpr int32_t kMaxImageExtent = 65535;
inline constexpr const char* kImageExtentReason =
    "images may be at most 65535 pixels wide and tall, since the host passes positions in them "
    "as 16.16 fixed-point numbers";

/// The host depth that keeps a file's pixel type: 8-bit and 16-bit unsigned stay, anything else
/// is rendered in float.
host::PixelDepth DepthForFileType(OIIO::TypeDesc type);

/// The file type that writes pixels of a host depth.
OIIO::TypeDesc FileTypeForDepth(host::PixelDepth depth);

/// Reads the first subimage of path at depth (none: the depth that keeps the file's type).
/// Alpha comes premultiplied (straight alpha is premultiplied with rounding); files without alpha
/// are opaque. Fails with kExitInput for a missing, unreadable, corrupt or empty
/// file, kExitMemory for one too large for memory, kExitInterrupted when a signal stops it.
Status ReadImage(const std::string& path, std::optional<host::PixelDepth> depth, InputImage& out);

/// Checks before any work that path can be written: a format is known for its name and its
/// folder exists and is writable. Fails with kExitOutput.
Status CheckOutputName(const std::string& path);

/// Writes image as path: to a temporary file in the same folder, renamed over path once closed.
/// The image's pixels are reordered in place for the file (the image is spent afterwards). On
/// any failure or a signal nothing is left behind and path is untouched. Fails with kExitOutput
/// or kExitInterrupted.
Status WriteImage(const std::string& path, host::Image& image, const OutputDescription& how);

/// A rational close to value (within a millionth), for a pixel aspect read as a number; none for
/// a value that is not finite and positive.
std::optional<host::Ratio> RatioFromNumber(double value);

}  // namespace lentora::cli
