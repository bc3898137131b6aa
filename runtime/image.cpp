// SPDX-License-Identifier: Apache-2.0
// Owned images: allocation with overflow and memory checks, pixel access, interleaved RGBA
// conversion, cropping and proxy downsampling.
#include "lentora_host/image.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "lentora_host/effect.h"
#include "lentora_host/errors.h"

namespace lentora::host {

namespace {

/// Asks that the whole 2 MiB pages inside a fresh block be backed by huge pages where the system
/// offers them (a hint; nothing changes where it does not). The pixels of a frame are first
/// written by all threads of a render at once, and faulting in 4 KiB pages one by one costs
/// more there than the writing itself.
void AskForHugePages(void* block, size_t bytes) {
#if defined(MADV_HUGEPAGE)
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    const auto start = reinterpret_cast<uintptr_t>(block);
    const uintptr_t first = (start + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t last = (start + bytes) & ~(kHuge - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)block;
    (void)bytes;
#endif
}

constexpr int64_t kRowAlignment = 16;

/// Blocks smaller than this are not worth keeping: the allocator reuses them on its own.
constexpr size_t kSmallestKeptBlock = size_t{1} << 20;

/// The pixel blocks kept for reuse (KeepPixelMemory), oldest first.
class KeptBlocks {
public:
    void SetBudget(size_t max_bytes) {
        std::deque<Block> freed;
        {
            std::lock_guard lock(mutex_);
            budget_ = max_bytes;
            TrimLocked(0, freed);
        }
        for (const Block& b : freed) std::free(b.data);
    }

    /// Frees every kept block (the budget stays); true when there was one.
    bool FreeAll() {
        std::deque<Block> freed;
        {
            std::lock_guard lock(mutex_);
            freed.swap(blocks_);
            held_ = 0;
        }
        for (const Block& b : freed) std::free(b.data);
        return !freed.empty();
    }

    /// A kept block of exactly bytes, not yet cleared; null when none is kept.
    uint8_t* Take(size_t bytes) {
        std::lock_guard lock(mutex_);
        for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
            if (it->bytes == bytes) {
                uint8_t* data = it->data;
                held_ -= bytes;
                blocks_.erase(it);
                return data;
            }
        }
        return nullptr;
    }

    /// Keeps the block when the budget allows it (freeing older ones to make room); frees it
    /// otherwise.
    void Give(uint8_t* data, size_t bytes) {
        std::deque<Block> freed;
        bool kept = false;
        if (bytes >= kSmallestKeptBlock) {
            std::lock_guard lock(mutex_);
            if (bytes <= budget_) {
                TrimLocked(bytes, freed);
                blocks_.push_back({data, bytes});
                held_ += bytes;
                kept = true;
            }
        }
        if (!kept) std::free(data);
        for (const Block& b : freed) std::free(b.data);
    }

private:
    struct Block {
        uint8_t* data;
        size_t bytes;
    };

    /// Moves the oldest blocks into freed until room more bytes fit in the budget.
    void TrimLocked(size_t room, std::deque<Block>& freed) {
        while (!blocks_.empty() && held_ + room > budget_) {
            held_ -= blocks_.front().bytes;
            freed.push_back(blocks_.front());
            blocks_.pop_front();
        }
    }

    std::mutex mutex_;
    std::deque<Block> blocks_;
    size_t held_ = 0;
    size_t budget_ = 0;
};

/// Never destroyed: images may be destroyed by other objects' destructors at exit, after any
/// function-local object would be gone; the blocks it holds then are reachable to the end.
KeptBlocks& Kept() {
    static KeptBlocks* kept = new KeptBlocks;
    return *kept;
}

/// Reads pixel x of a row at depth as normalized A, R, G, B.
std::array<float, 4> LoadNormalized(const void* row, int32_t x, PixelDepth depth) {
    return host::LoadNormalized(static_cast<const uint8_t*>(row) + int64_t{x} * PixelBytes(depth),
                                depth);
}

void StoreNormalized(void* row, int32_t x, PixelDepth depth, const std::array<float, 4>& v) {
    host::StoreNormalized(static_cast<uint8_t*>(row) + int64_t{x} * PixelBytes(depth), depth, v);
}

std::string SizeText(int32_t width, int32_t height, PixelDepth depth) {
    return std::to_string(width) + " x " + std::to_string(height) + " pixels at depth " +
           DepthName(depth);
}

/// A fresh zero-filled block of total bytes for an image. Pages of a fresh allocation are only
/// promised; checking what the machine has left turns an output too large for memory into this
/// error instead of the system killing us later. Throws HostError when it cannot be had.
uint8_t* FreshBlock(int32_t width, int32_t height, PixelDepth depth, uint64_t total) {
    CheckFitsInMemory("an image", width, height, depth, total);
    auto* block = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(total), 1));
    if (block == nullptr) {
        throw HostError("out of memory for an image of " + SizeText(width, height, depth) + " (" +
                            std::to_string(total >> 20) + " MiB)",
                        kErrOutOfMemory);
    }
    return block;
}

}  // namespace

void detail::PixelMemoryDeleter::operator()(uint8_t* p) const {
    if (mapped_bytes > 0) {
        munmap(p, mapped_bytes);
    } else {
        Kept().Give(p, block_bytes);
    }
}

void KeepPixelMemory(size_t max_bytes) { Kept().SetBudget(max_bytes); }

int64_t Image::RowBytesFor(int32_t width, PixelDepth depth) {
    return (int64_t{width} * PixelBytes(depth) + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
}

Image Image::FromMapping(int32_t width, int32_t height, PixelDepth depth, void* mapping) {
    Image image;
    image.depth_ = depth;
    if (width <= 0 || height <= 0 || mapping == nullptr) return image;
    image.row_bytes_ = RowBytesFor(width, depth);
    image.data_ = std::unique_ptr<uint8_t[], detail::PixelMemoryDeleter>(
        static_cast<uint8_t*>(mapping),
        detail::PixelMemoryDeleter{
            static_cast<size_t>(image.row_bytes_) * static_cast<size_t>(height), 0});
    image.width_ = width;
    image.height_ = height;
    return image;
}

Image::Image(int32_t width, int32_t height, PixelDepth depth) : depth_(depth) {
    if (width < 0 || height < 0) {
        throw HostError("cannot make an image of " + SizeText(width, height, depth) +
                        ": negative size");
    }
    if (width == 0 || height == 0) {
        width_ = width;
        height_ = height;
        return;
    }
    const int64_t row = RowBytesFor(width, depth);
    uint64_t total = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(row), static_cast<uint64_t>(height), &total) ||
        total > std::numeric_limits<size_t>::max() / 2) {
        throw HostError("an image of " + SizeText(width, height, depth) +
                        " is too large to address");
    }
    const auto bytes = static_cast<size_t>(total);
    uint8_t* block = Kept().Take(bytes);
    if (block != nullptr) {
        // A kept block's pages are mapped already: clearing them in parallel costs a fraction
        // of faulting in fresh ones.
        ForEachRow(height, [block, row](int32_t y) {
            std::memset(block + static_cast<size_t>(y) * static_cast<size_t>(row), 0,
                        static_cast<size_t>(row));
        });
    } else {
        // Kept blocks (of other sizes) give way first: memory is short only when none is kept.
        try {
            block = FreshBlock(width, height, depth, total);
        } catch (const HostError&) {
            // Sampling plans give way as well: a later frame records its plan anew.
            const bool kept_freed = Kept().FreeAll();
            if (DropSamplingPlans() == 0 && !kept_freed) throw;
            block = FreshBlock(width, height, depth, total);
        }
        AskForHugePages(block, bytes);
    }
    data_ = std::unique_ptr<uint8_t[], detail::PixelMemoryDeleter>(
        block, detail::PixelMemoryDeleter{0, bytes});
    width_ = width;
    height_ = height;
    row_bytes_ = row;
}

Image Image::Clone() const {
    Image copy(width_, height_, depth_);
    if (!Empty()) {
        std::memcpy(copy.data_.get(), data_.get(), SizeBytes());
    }
    return copy;
}

std::array<float, 4> Image::GetNormalized(int32_t x, int32_t y) const {
    return LoadNormalized(RowData(y), x, depth_);
}

void Image::SetNormalized(int32_t x, int32_t y, const std::array<float, 4>& argb) {
    StoreNormalized(RowData(y), x, depth_, argb);
}

ZR_LayerDef Image::Layer(int32_t origin_x, int32_t origin_y) {
    ZR_LayerDef layer{};
    layer.width = width_;
    layer.height = height_;
    layer.depth = static_cast<int32_t>(depth_);
    layer.row_bytes = row_bytes_;
    layer.pixels = data_.get();
    layer.origin_x = origin_x;
    layer.origin_y = origin_y;
    return layer;
}

Image Image::FromInterleaved(int32_t width, int32_t height, PixelDepth depth, const float* data,
                             int32_t channels, AlphaMode alpha) {
    if (channels < 1 || channels > 4) {
        throw HostError("images have 1 to 4 channels, not " + std::to_string(channels));
    }
    Image image(width, height, depth);
    const bool premultiply = alpha == AlphaMode::kUnassociated;
    ForEachRow(height, [&](int32_t y) {
        const float* src = data + static_cast<size_t>(y) * width * channels;
        void* row = image.RowData(y);
        for (int32_t x = 0; x < width; ++x, src += channels) {
            float a = 1.0f;
            float r = src[0];
            float g = src[0];
            float b = src[0];
            if (channels == 2) {
                a = src[1];
            } else if (channels >= 3) {
                g = src[1];
                b = src[2];
                if (channels == 4) a = src[3];
            }
            StoreNormalized(
                row, x, depth,
                premultiply ? Premultiplied({a, r, g, b}) : std::array<float, 4>{a, r, g, b});
        }
    });
    return image;
}

void Image::ToInterleaved(float* dst, int32_t channels, AlphaMode alpha) const {
    if (channels != 3 && channels != 4) {
        throw HostError("images are written with 3 or 4 channels, not " + std::to_string(channels));
    }
    const bool unpremultiply = alpha == AlphaMode::kUnassociated;
    ForEachRow(height_, [&](int32_t y) {
        float* out = dst + static_cast<size_t>(y) * width_ * channels;
        const void* row = RowData(y);
        for (int32_t x = 0; x < width_; ++x, out += channels) {
            const std::array<float, 4> pixel = LoadNormalized(row, x, depth_);
            const auto [a, r, g, b] = unpremultiply ? Unpremultiplied(pixel) : pixel;
            out[0] = r;
            out[1] = g;
            out[2] = b;
            if (channels == 4) out[3] = a;
        }
    });
}

Image Image::Crop(const Rect& rect) const {
    Image out(std::max(rect.Width(), 0), std::max(rect.Height(), 0), depth_);
    const Rect inside = Intersect(rect, Rect{0, 0, width_, height_});
    if (inside.Empty()) {
        return out;
    }
    const size_t pixel = static_cast<size_t>(PixelBytes(depth_));
    for (int32_t y = inside.top; y < inside.bottom; ++y) {
        std::memcpy(
            static_cast<uint8_t*>(out.RowData(y - rect.top)) + (inside.left - rect.left) * pixel,
            static_cast<const uint8_t*>(RowData(y)) + inside.left * pixel,
            static_cast<size_t>(inside.Width()) * pixel);
    }
    return out;
}

int32_t ProxyExtent(int32_t extent, const Ratio& factor) {
    if (factor.num <= 0 || factor.den == 0 || static_cast<uint32_t>(factor.num) > factor.den) {
        throw HostError("a downsample factor must lie in (0, 1], not " +
                        std::to_string(factor.num) + "/" + std::to_string(factor.den));
    }
    if (extent <= 0) {
        return 0;
    }
    const int64_t scaled = (int64_t{extent} * factor.num + factor.den - 1) / factor.den;
    return static_cast<int32_t>(std::max<int64_t>(scaled, 1));
}

namespace {

/// The source columns (or rows) a proxy column covers and how much of each, for an axis of
/// extent source pixels scaled by factor: proxy pixel i covers [i / factor, (i + 1) / factor).
struct AxisWeights {
    std::vector<int32_t> first;               ///< first source index per proxy index
    std::vector<std::vector<double>> weight;  ///< coverage of each source index from first
};

AxisWeights ComputeAxisWeights(int32_t extent, int32_t proxy, const Ratio& factor) {
    AxisWeights axis;
    axis.first.resize(proxy);
    axis.weight.resize(proxy);
    const double step = static_cast<double>(factor.den) / factor.num;
    for (int32_t i = 0; i < proxy; ++i) {
        const double lo = i * step;
        const double hi = std::min((i + 1) * step, static_cast<double>(extent));
        const auto first = static_cast<int32_t>(std::floor(lo));
        axis.first[i] = first;
        for (int32_t s = first; s < extent && s < hi; ++s) {
            const double cover = std::min(hi, s + 1.0) - std::max(lo, static_cast<double>(s));
            axis.weight[i].push_back(std::max(cover, 0.0));
        }
    }
    return axis;
}

}  // namespace

Image DownsampleImage(const Image& source, const Ratio& factor_x, const Ratio& factor_y) {
    const int32_t pw = ProxyExtent(source.Width(), factor_x);
    const int32_t ph = ProxyExtent(source.Height(), factor_y);
    Image out(pw, ph, source.Depth());
    if (out.Empty()) {
        return out;
    }
    const AxisWeights wx = ComputeAxisWeights(source.Width(), pw, factor_x);
    const AxisWeights wy = ComputeAxisWeights(source.Height(), ph, factor_y);
    ForEachRow(ph, [&](int32_t j) {
        std::vector<double> acc(static_cast<size_t>(pw) * 4);
        double total_y = 0.0;
        for (size_t k = 0; k < wy.weight[j].size(); ++k) {
            const int32_t sy = wy.first[j] + static_cast<int32_t>(k);
            const double ry = wy.weight[j][k];
            total_y += ry;
            const void* row = source.RowData(sy);
            for (int32_t i = 0; i < pw; ++i) {
                for (size_t m = 0; m < wx.weight[i].size(); ++m) {
                    const double w = ry * wx.weight[i][m];
                    const auto p =
                        LoadNormalized(row, wx.first[i] + static_cast<int32_t>(m), source.Depth());
                    for (int c = 0; c < 4; ++c) acc[i * 4 + c] += w * p[c];
                }
            }
        }
        for (int32_t i = 0; i < pw; ++i) {
            double total_x = 0.0;
            for (double w : wx.weight[i]) total_x += w;
            const double norm = total_x * total_y;
            std::array<float, 4> v{};
            for (int c = 0; c < 4; ++c) {
                v[c] = static_cast<float>(norm > 0.0 ? acc[i * 4 + c] / norm : 0.0);
            }
            out.SetNormalized(i, j, v);
        }
    });
    return out;
}

}  // namespace lentora::host
