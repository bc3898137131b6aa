// SPDX-License-Identifier: Apache-2.0
// Parallel deflate of a PNG file's image data (png_deflate.h). zlib does all the compression;
// this file cuts the input, gives each chunk its dictionary and joins the results.
#include "imageio/png_deflate.h"

#include <tbb/parallel_for.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#if defined(__SANITIZE_THREAD__)
#define LENTORA_PLAIN_THREADS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LENTORA_PLAIN_THREADS 1
#endif
#endif

namespace lentora::cli::io {
namespace {

/// deflate's window: the most a chunk can refer back into the data before it.
constexpr size_t kWindowBytes = size_t{32} << 10;

/// A byte of a filtered row as libpng's filter heuristic weighs it: its magnitude as signed.
unsigned Weight(uint8_t v) { return v < 128 ? v : 256u - v; }

uint8_t Paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a);
    const int pb = std::abs(p - b);
    const int pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
    if (pb <= pc) return static_cast<uint8_t>(b);
    return static_cast<uint8_t>(c);
}

/// The result of one chunk: its deflate bytes and the Adler-32 of its input.
struct Deflated {
    std::vector<uint8_t> bytes;
    uint32_t adler = 1;
    std::string error;
};

/// Raw deflate of data with the dictionary before it, ended with a sync flush (so that the next
/// chunk's bytes can follow at a byte boundary) or, when final, with the end of the stream.
Deflated DeflateChunk(const uint8_t* dictionary, size_t dictionary_size, const uint8_t* data,
                      size_t size, int level, bool final) {
    Deflated result;
    result.adler = static_cast<uint32_t>(adler32(1L, data, static_cast<uInt>(size)));
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        result.error = "zlib cannot start deflating (out of memory)";
        return result;
    }
    if (dictionary_size > 0 &&
        deflateSetDictionary(&z, dictionary, static_cast<uInt>(dictionary_size)) != Z_OK) {
        deflateEnd(&z);
        result.error = "zlib refused the dictionary";
        return result;
    }
    // Room for the chunk at its worst, plus a sync flush's empty stored block.
    result.bytes.resize(deflateBound(&z, static_cast<uLong>(size)) + 16);
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = result.bytes.data();
    z.avail_out = static_cast<uInt>(result.bytes.size());
    const int flush = final ? Z_FINISH : Z_SYNC_FLUSH;
    int status = Z_OK;
    for (;;) {
        status = deflate(&z, flush);
        if (status == Z_STREAM_ERROR) break;
        const bool done = final ? status == Z_STREAM_END : z.avail_in == 0 && z.avail_out > 0;
        if (done) break;
        const size_t used = result.bytes.size() - z.avail_out;
        result.bytes.resize(result.bytes.size() * 2);
        z.next_out = result.bytes.data() + used;
        z.avail_out = static_cast<uInt>(result.bytes.size() - used);
    }
    result.bytes.resize(result.bytes.size() - z.avail_out);
    deflateEnd(&z);
    if (status == Z_STREAM_ERROR) result.error = "zlib failed to deflate";
    return result;
}

void PutBigEndian(uint32_t value, uint8_t* out) {
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

}  // namespace

void ForEachIndex(size_t count, const std::function<void(size_t)>& body) {
#ifdef LENTORA_PLAIN_THREADS
    // The bodies here do not throw (zlib's failures are results, not exceptions).
    const size_t workers =
        std::clamp<size_t>(std::thread::hardware_concurrency(), 1, std::max<size_t>(count, 1));
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i = next++; i < count; i = next++) body(i);
    };
    std::vector<std::thread> threads;
    for (size_t t = 1; t < workers; ++t) threads.emplace_back(work);
    work();
    for (std::thread& thread : threads) thread.join();
#else
    tbb::parallel_for(size_t{0}, count, [&](size_t i) { body(i); });
#endif
}

void FilterScanline(const uint8_t* row, const uint8_t* above, size_t row_bytes, size_t pixel_bytes,
                    uint8_t* out) {
    // The first row has a row of zeros above it.
    thread_local std::vector<uint8_t> zeros;
    thread_local std::vector<uint8_t> scratch;
    if (above == nullptr) {
        zeros.assign(row_bytes, 0);
        above = zeros.data();
    }
    scratch.resize(2 * row_bytes);
    // Each candidate into one buffer, the lightest so far kept in another: libpng's order, a
    // later filter taken only when strictly lighter.
    uint8_t* best = scratch.data();
    uint8_t* candidate = scratch.data() + row_bytes;
    const size_t bpp = std::min(pixel_bytes, row_bytes);
    uint8_t best_filter = 0;
    unsigned long best_weight = 0;
    for (size_t i = 0; i < row_bytes; ++i) {
        best[i] = row[i];
        best_weight += Weight(row[i]);
    }
    // Each candidate is weighed as it is made; a lighter one becomes the best.
    auto consider = [&](uint8_t filter, unsigned long weight) {
        if (weight < best_weight) {
            best_weight = weight;
            best_filter = filter;
            std::swap(best, candidate);
        }
    };
    auto put = [&](size_t i, int predicted, unsigned long& weight) {
        const auto v = static_cast<uint8_t>(row[i] - predicted);
        candidate[i] = v;
        weight += Weight(v);
    };
    unsigned long weight = 0;
    // Sub: the byte to the left.
    for (size_t i = 0; i < bpp; ++i) put(i, 0, weight);
    for (size_t i = bpp; i < row_bytes; ++i) put(i, row[i - bpp], weight);
    consider(1, weight);
    // Up: the byte above.
    weight = 0;
    for (size_t i = 0; i < row_bytes; ++i) put(i, above[i], weight);
    consider(2, weight);
    // Average of left and above.
    weight = 0;
    for (size_t i = 0; i < bpp; ++i) put(i, above[i] >> 1, weight);
    for (size_t i = bpp; i < row_bytes; ++i) put(i, (row[i - bpp] + above[i]) >> 1, weight);
    consider(3, weight);
    // Paeth: whichever of left, above and upper left is nearest to left + above - upper left.
    weight = 0;
    for (size_t i = 0; i < bpp; ++i) put(i, above[i], weight);
    for (size_t i = bpp; i < row_bytes; ++i) {
        put(i, Paeth(row[i - bpp], above[i], above[i - bpp]), weight);
    }
    consider(4, weight);
    out[0] = best_filter;
    std::memcpy(out + 1, best, row_bytes);
}

ParallelDeflateStream::ParallelDeflateStream(FILE* file, int level, size_t chunk_bytes)
    : file_(file),
      level_(std::clamp(level, 0, 9)),
      chunk_bytes_(std::max<size_t>(chunk_bytes, 1)) {}

uint8_t* ParallelDeflateStream::Extend(size_t size) {
    const size_t at = input_.size();
    input_.resize(at + size);
    return input_.data() + at;
}

bool ParallelDeflateStream::Flush() {
    const size_t pending = input_.size() - dictionary_;
    const size_t count = pending / chunk_bytes_;
    if (count == 0) return true;
    return Deflate(count, false);
}

bool ParallelDeflateStream::Finish() {
    const size_t pending = input_.size() - dictionary_;
    const size_t whole = pending / chunk_bytes_;
    // The whole chunks, then the rest (perhaps nothing) with the end of the stream.
    if (whole > 0 && pending % chunk_bytes_ == 0) return Deflate(whole, true);
    if (whole > 0 && !Deflate(whole, false)) return false;
    return Deflate(1, true);
}

bool ParallelDeflateStream::Deflate(size_t count, bool final) {
    const size_t pending = input_.size() - dictionary_;
    std::vector<Deflated> chunks(count);
    ForEachIndex(count, [&](size_t k) {
        const size_t begin = dictionary_ + k * chunk_bytes_;
        const size_t end =
            k + 1 == count && final ? input_.size() : std::min(begin + chunk_bytes_, input_.size());
        const size_t window = std::min(begin, kWindowBytes);
        chunks[k] = DeflateChunk(input_.data() + begin - window, window, input_.data() + begin,
                                 end - begin, level_, final && k + 1 == count);
    });
    std::vector<uint8_t> data;
    if (!started_) {
        // The zlib header: deflate with a 32 KiB window, and the level as zlib itself records
        // it (0 fastest, 1 fast, 2 default, 3 best), with the check bits that make it a multiple
        // of 31.
        const unsigned level_flags = level_ < 2 ? 0 : level_ < 6 ? 1 : level_ == 6 ? 2 : 3;
        unsigned header = (0x78u << 8) | (level_flags << 6);
        header += 31 - header % 31;
        data.push_back(static_cast<uint8_t>(header >> 8));
        data.push_back(static_cast<uint8_t>(header));
        started_ = true;
    }
    size_t consumed = 0;
    for (size_t k = 0; k < count; ++k) {
        if (!chunks[k].error.empty()) {
            error_ = chunks[k].error;
            return false;
        }
        const size_t begin = k * chunk_bytes_;
        const size_t size =
            k + 1 == count && final ? pending - begin : std::min(chunk_bytes_, pending - begin);
        adler_ = static_cast<uint32_t>(
            adler32_combine(adler_, chunks[k].adler, static_cast<z_off_t>(size)));
        data.insert(data.end(), chunks[k].bytes.begin(), chunks[k].bytes.end());
        consumed += size;
        chunks[k].bytes = {};
    }
    if (final) {
        uint8_t check[4];
        PutBigEndian(adler_, check);
        data.insert(data.end(), check, check + 4);
    }
    // Keep the last 32 KiB deflated as the next chunk's dictionary, and what is still pending.
    const size_t deflated_end = dictionary_ + consumed;
    const size_t keep_from = deflated_end - std::min(deflated_end, kWindowBytes);
    input_.erase(input_.begin(), input_.begin() + static_cast<ptrdiff_t>(keep_from));
    dictionary_ = deflated_end - keep_from;
    return WriteIdat(data);
}

bool ParallelDeflateStream::WriteIdat(const std::vector<uint8_t>& data) {
    // A chunk's length must stay below 2^31; 1 GiB pieces keep well within it.
    constexpr size_t kMaxChunk = size_t{1} << 30;
    static constexpr uint8_t kType[4] = {'I', 'D', 'A', 'T'};
    for (size_t at = 0; at < data.size(); at += kMaxChunk) {
        const size_t size = std::min(kMaxChunk, data.size() - at);
        uint8_t head[8];
        PutBigEndian(static_cast<uint32_t>(size), head);
        std::memcpy(head + 4, kType, 4);
        uLong crc = crc32(0L, kType, 4);
        crc = crc32(crc, data.data() + at, static_cast<uInt>(size));
        uint8_t tail[4];
        PutBigEndian(static_cast<uint32_t>(crc), tail);
        if (std::fwrite(head, 1, 8, file_) != 8 ||
            std::fwrite(data.data() + at, 1, size, file_) != size ||
            std::fwrite(tail, 1, 4, file_) != 4) {
            error_ = "cannot write the file";
            return false;
        }
    }
    return true;
}

}  // namespace lentora::cli::io
