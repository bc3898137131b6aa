// SPDX-License-Identifier: Apache-2.0
// "-" as INPUT or OUTPUT of lentora render: a single image on standard input or output, in the
// format --format names. Image readers and writers work on named files and check what they wrote
// by reading it again, so the image passes through a private temporary file: standard input is
// stored in one before it is read, and the output is written, checked and then copied to
// standard output. The files are removed on every way out, on a second interrupt too.
#pragma once

#include <memory>
#include <string>

#include "programs/lentora/interrupt.h"
#include "programs/lentora/status.h"

namespace lentora::cli {

/// A private temporary file ($TMPDIR, else /tmp) with the extension of a format, removed by the
/// destructor.
class PipeFile {
public:
    PipeFile() = default;
    ~PipeFile();
    PipeFile(const PipeFile&) = delete;
    PipeFile& operator=(const PipeFile&) = delete;

    /// Makes the empty file "lentora-WHAT-XXXXXX.EXT"; fails with kExitOutput.
    Status Create(const std::string& what, const std::string& extension);
    const std::string& Path() const { return path_; }

    /// Stores all of standard input in the file; refuses a terminal and an empty input with
    /// kExitInput.
    Status FillFromStandardInput();
    /// Copies the file to standard output; fails with kExitOutput (a closed pipe, a full disk).
    Status CopyToStandardOutput() const;

private:
    std::string path_;
    std::unique_ptr<TempFileRegistration> registration_;
};

/// The message with every mention of the temporary file's name put as the user wrote it ("-"
/// becomes standard input or output).
std::string ShownAsPipe(std::string message, const std::string& path, const std::string& as);

}  // namespace lentora::cli
