// SPDX-License-Identifier: Apache-2.0
// Images of the host runtime: owned pixel buffers at 8-bit, 16-bit or float depth in the layout the
// effect expects (four channels, alpha first, colour premultiplied by alpha), and conversions to
// and from the interleaved RGBA that image files use.
//
// Channel ranges: 8-bit 0..255, 16-bit the full 0..65535, float 0.0..1.0 nominal (values outside
// are kept). Rows are stored top to bottom without padding beyond 16-byte alignment of each row.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "host/host_api.h"
#include "lentora_host/pixels.h"

namespace lentora::host {

/// How the colour of interleaved RGBA data relates to its alpha.
enum class AlphaMode {
    kUnassociated,  ///< straight colour, as most image files store it (PNG, TIFF without assoc.)
    kAssociated,    ///< colour already multiplied by alpha (EXR, premultiplied TIFF)
};

/// A ratio of two integers, as the host request carries them (downsample, pixel aspect).
struct Ratio {
    int32_t num = 1;
    uint32_t den = 1;

    double Value() const { return static_cast<double>(num) / static_cast<double>(den); }
    friend bool operator==(const Ratio&, const Ratio&) = default;
};

namespace detail {
/// Frees an image's calloc'ed block of block_bytes (or keeps it for reuse, see KeepPixelMemory),
/// or unmaps its mapping of mapped_bytes.
struct PixelMemoryDeleter {
    size_t mapped_bytes = 0;
    size_t block_bytes = 0;
    void operator()(uint8_t* p) const;
};
}  // namespace detail

/// An owned image. Movable, not copyable (use Clone). A default-constructed image is empty
/// (0 x 0) and valid to pass around; its pixel pointer is null.
class Image {
public:
    Image() = default;
    /// Allocates a zero-filled (transparent black) image. Throws HostError when width or height is
    /// negative, when the size in bytes overflows, or when the memory cannot be had; the message
    /// names the size asked for.
    Image(int32_t width, int32_t height, PixelDepth depth);
    /// An image over a shared mapping of RowBytesFor(width, depth) * height bytes (mmap of a
    /// memory file, as a reader process hands pixels over), which it unmaps when destroyed. The
    /// caller has checked the size against the memory budget.
    static Image FromMapping(int32_t width, int32_t height, PixelDepth depth, void* mapping);
    /// Distance in bytes between rows of an image of width pixels at depth.
    static int64_t RowBytesFor(int32_t width, PixelDepth depth);
    Image(Image&&) noexcept = default;
    Image& operator=(Image&&) noexcept = default;
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    /// A deep copy.
    Image Clone() const;

    int32_t Width() const { return width_; }
    int32_t Height() const { return height_; }
    PixelDepth Depth() const { return depth_; }
    bool Empty() const { return width_ == 0 || height_ == 0; }
    /// Distance in bytes between rows.
    int64_t RowBytes() const { return row_bytes_; }
    /// Total bytes of the pixel buffer.
    size_t SizeBytes() const { return static_cast<size_t>(row_bytes_) * height_; }

    /// Pointer to the first pixel of row y (0 <= y < Height()).
    void* RowData(int32_t y) { return data_.get() + static_cast<size_t>(y) * row_bytes_; }
    const void* RowData(int32_t y) const {
        return data_.get() + static_cast<size_t>(y) * row_bytes_;
    }
    /// Typed row access; Pixel must match the depth (ZR_Pixel8, ZR_Pixel16, ZR_PixelFloat).
    template <typename Pixel>
    Pixel* Row(int32_t y) {
        return static_cast<Pixel*>(RowData(y));
    }
    template <typename Pixel>
    const Pixel* Row(int32_t y) const {
        return static_cast<const Pixel*>(RowData(y));
    }

    /// Pixel (x, y) as premultiplied float A, R, G, B, each channel divided by the depth's maximum.
    std::array<float, 4> GetNormalized(int32_t x, int32_t y) const;
    /// Sets pixel (x, y) from premultiplied float A, R, G, B (nominal 0..1); integer depths round
    /// to nearest and clamp to their range.
    void SetNormalized(int32_t x, int32_t y, const std::array<float, 4>& argb);

    /// A layer descriptor over the pixels, with the given origin and no host data. The descriptor
    /// stays valid while the image lives and is not moved.
    ZR_LayerDef Layer(int32_t origin_x = 0, int32_t origin_y = 0);

    /// Builds an image at depth from interleaved float data of channels per pixel (1 grey,
    /// 2 grey + alpha, 3 RGB opaque, 4 RGBA), rows of width * channels floats, nominal range 0..1.
    /// Colour is premultiplied here when alpha is unassociated. Integer depths round to nearest
    /// and clamp, so 8-bit and 16-bit data converted to float (value / 255 or / 65535) and back
    /// come out bit for bit.
    static Image FromInterleaved(int32_t width, int32_t height, PixelDepth depth, const float* data,
                                 int32_t channels, AlphaMode alpha);

    /// Writes the image as interleaved float data of channels per pixel (3 RGB, dropping alpha;
    /// 4 RGBA), nominal range 0..1. Unassociated output divides colour by alpha (transparent
    /// pixels get colour 0). dst holds Width() * Height() * channels floats.
    void ToInterleaved(float* dst, int32_t channels, AlphaMode alpha) const;

    /// A copy of the part of this image inside rect (in this image's pixels); parts of rect
    /// outside the image are transparent black.
    Image Crop(const Rect& rect) const;

private:
    int32_t width_ = 0;
    int32_t height_ = 0;
    PixelDepth depth_ = PixelDepth::k8;
    int64_t row_bytes_ = 0;
    std::unique_ptr<uint8_t[], detail::PixelMemoryDeleter> data_;
};

/// Keeps the pixel blocks of destroyed images, up to max_bytes in all, so that later images of the
/// same size in bytes (the next frames of a sequence) take them, cleared, instead of a fresh
/// allocation whose every page the system must fault in and clear again. Blocks beyond the budget
/// are freed, the oldest first; 0, the default, keeps none and frees what is kept. Thread-safe.
void KeepPixelMemory(size_t max_bytes);

/// The proxy size of a full-resolution extent: ceil(extent * num / den), at least 1 for a
/// positive extent. Throws HostError for a ratio that is not in (0, 1].
int32_t ProxyExtent(int32_t extent, const Ratio& factor);

/// The image scaled down by the proxy factors (each in (0, 1]) to ProxyExtent of each axis; each
/// proxy pixel is the average of the source area it covers (premultiplied, so correct with alpha;
/// at the right and bottom edge the covered area is averaged, not padded). Integer depths round.
Image DownsampleImage(const Image& source, const Ratio& factor_x, const Ratio& factor_y);

}  // namespace lentora::host
