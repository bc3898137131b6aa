// SPDX-License-Identifier: Apache-2.0
// Errors of the host runtime: the exception every library call throws on failure, and the error
// codes that the host's own operations hand to the effect.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "host/host_api.h"

namespace lentora::host {

/// Error codes of the host's operations, as the effect sees them (and passes up unchanged).
inline constexpr ZR_Err kErrOutOfMemory = 4;      ///< an allocation of the host failed
inline constexpr ZR_Err kErrBadArgument = 1001;   ///< null pointer, unknown index, bad rectangle
inline constexpr ZR_Err kErrNoService = 1002;     ///< no service of that name and version
inline constexpr ZR_Err kErrCancelled = 1003;     ///< the caller cancelled the render
inline constexpr ZR_Err kErrNotRequested = 1004;  ///< pixels fetched that were not requested
inline constexpr ZR_Err kErrBadRelease = 1005;    ///< release of something not handed out

/// A failure of the host runtime or of the effect it drives. what() is the text for the user;
/// code() is the effect's or the host's error code when the failure came from a command, else 0.
class HostError : public std::runtime_error {
public:
    explicit HostError(const std::string& message, ZR_Err code = 0)
        : std::runtime_error(message), code_(code) {}
    ZR_Err code() const { return code_; }

private:
    ZR_Err code_;
};

/// A short text for an error code of the effect or the host ("out of memory", ...), or
/// "error N" for a code without a known meaning.
std::string ErrorCodeText(ZR_Err code);

/// A file name as every message shows it: in double quotes, on one line, and unable to steer the
/// terminal. Printable UTF-8 stays as it is; a line break, tab, escape or other control byte, an
/// invalid UTF-8 byte, a double quote and a backslash are written as C escapes ("\n", "\x1b",
/// "\"", "\\"), so the user can still tell two odd names apart.
std::string QuotedName(std::string_view name);

/// A word for a POSIX shell, as a command line that is shown to be pasted writes it: as it is
/// when it holds only characters the shell leaves alone, else in single quotes (a quote inside
/// written as '\''). The shell reads it back as exactly the word, whatever bytes it holds.
std::string ShellWord(std::string_view word);

/// The shortest decimal text that reads back as the same double (std::to_chars); "-0" is
/// written "0".
std::string ShortestNumber(double value);

}  // namespace lentora::host
