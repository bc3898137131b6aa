// SPDX-License-Identifier: Apache-2.0
// Reading files of the formats outside the core set (OpenEXR, TIFF, PNG, JPEG) in a process of
// their own, so that a third-party reader crashing on a hostile file (a mutated GIF or IFF) is a
// failed read with the program's one line, not the end of the program.
//
// A helper process is forked at start, before the program starts any thread of its own or of
// OpenImageIO, OpenEXR or TBB (the only threads then are the idle pool that log4cplus, loaded with
// OpenImageIO's DICOM reader, starts when it is loaded; glibc keeps the heap consistent across a
// fork). The helper forks a reader process per file: a fork of a single-threaded process, so
// OpenImageIO's and our own thread pools start afresh in it. The reader reads the file as the
// program itself would and leaves the pixels in a memory file, which the program maps as its
// images: nothing is copied. A reader that dies without a result (a signal, an abort) makes the
// read fail with kExitInput; a signal to the program ends the read at once (the helper kills the
// reader when the program stops waiting).
#pragma once

#include <tbb/global_control.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "programs/lentora/image_io.h"

namespace lentora::cli {

/// Starts the helper that forks reader processes, whose loops and OpenImageIO then use threads
/// (0: all cores), as --threads asks. Call it before any thread starts: it forks. Where the fork
/// fails every file is read in the program itself, as without the helper.
void StartReaderHelper(int32_t threads);

/// Limits the program's loops and OpenImageIO to threads (0: no limit, no change); the returned
/// object holds the limit for its lifetime.
std::unique_ptr<tbb::global_control> UseThreads(int32_t threads);

/// True when path is to be read in a reader process: the helper runs and the file is a regular
/// file that is not of a core format by both its name and its first bytes (OpenImageIO picks its
/// reader by the name and tries the others when that one fails).
bool ReadsInReaderProcess(const std::string& path);

/// ReadImage and MovieFrames (image_io.h) in a reader process: the same results, and kExitInput
/// with "cannot read PATH: its reader crashed ..." when the reader dies without one.
Status ReadImageInReaderProcess(const std::string& path, std::optional<host::PixelDepth> depth,
                                InputImage& out, const std::string& part_name, int32_t subimage);
Status MovieFramesInReaderProcess(const std::string& path, int32_t& frames);

}  // namespace lentora::cli
