// SPDX-License-Identifier: Apache-2.0
// A PNG file's image data written on every core: scanlines filtered as libpng filters them by
// default, the filtered stream cut into chunks that zlib deflates in parallel, and the chunks
// joined into one zlib stream, as pigz joins its blocks, in IDAT chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace lentora::cli::io {

/// Runs body(i) for i from 0 to count - 1 on every core: oneTBB's loop, or plain threads in a
/// thread-sanitizer build, which cannot see oneTBB's hand-offs (the host runtime does the same).
void ForEachIndex(size_t count, const std::function<void(size_t)>& body);

/// Filters row (row_bytes bytes, pixel_bytes a pixel, in the file's byte order) against above,
/// the unfiltered row before it (null for the first row), into out (1 + row_bytes bytes: the
/// filter type, then the filtered bytes). The filter is libpng's default choice: of None, Sub,
/// Up, Average and Paeth the one whose bytes, read as signed, sum to the least in magnitude (the
/// first of equal ones).
void FilterScanline(const uint8_t* row, const uint8_t* above, size_t row_bytes, size_t pixel_bytes,
                    uint8_t* out);

/// The zlib stream of a PNG file's image data, written to a file as IDAT chunks while the
/// filtered scanlines come. Data is deflated in chunks of chunk_bytes, in parallel, each with the
/// 32 KiB before it as its dictionary and ended with a sync flush (the last with the stream's
/// end), so that the chunks join into one valid stream whose checksum is their Adler-32s
/// combined; it is a little larger than one deflate of the whole (0.06 % at 128 KiB on a
/// photograph). The bytes depend only on the data, the level and chunk_bytes, never on the threads.
class ParallelDeflateStream {
public:
    /// The default chunk: large enough that the restarts cost little, small enough that an image
    /// of a few megabytes has a chunk for every core.
    static constexpr size_t kDefaultChunkBytes = size_t{128} << 10;

    /// level: zlib's 0 to 9.
    explicit ParallelDeflateStream(FILE* file, int level, size_t chunk_bytes = kDefaultChunkBytes);

    /// Room for size more bytes of filtered data at the end of the stream's input; fill it before
    /// the next call.
    uint8_t* Extend(size_t size);
    /// Deflates and writes every whole chunk of the data given so far. False on a failure (its
    /// reason in Error()).
    bool Flush();
    /// Deflates and writes the rest and ends the stream. False on a failure.
    bool Finish();
    const std::string& Error() const { return error_; }

private:
    /// Deflates count chunks from the start of the pending data (the last one with the end of
    /// the stream when final) and writes them as one IDAT chunk.
    bool Deflate(size_t count, bool final);
    bool WriteIdat(const std::vector<uint8_t>& data);

    FILE* file_;
    int level_;
    size_t chunk_bytes_;
    /// The input still to deflate, after up to 32 KiB already deflated (the next chunk's
    /// dictionary): input_[0, dictionary_) is deflated, the rest pending.
    std::vector<uint8_t> input_;
    size_t dictionary_ = 0;
    bool started_ = false;  ///< the zlib header is written
    uint32_t adler_ = 1;    ///< Adler-32 of everything deflated
    std::string error_;
};

}  // namespace lentora::cli::io
