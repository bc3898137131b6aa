// SPDX-License-Identifier: Apache-2.0
// The process around the commands: its standard descriptors, the signals that would end it
// without a message, the exceptions that escape the commands, and standard output's last write.
#pragma once

#include <exception>

#include "programs/lentora/status.h"

namespace lentora::cli {

/// Called first in main: opens descriptors 0 to 2 on /dev/null where the program was started
/// with them closed, so that no file the program opens later takes their place (and a library's
/// diagnostic on stderr cannot land in an image); ignores SIGXFSZ, so that a file-size limit is
/// met as a failed write (EFBIG) that is reported, not as death with a temporary file left; and
/// installs a terminate handler that ends the process with one line and its exit status.
void PrepareProcess();

/// Writes the run's one failure line on standard error; only the first call of the process
/// writes, so a failure met on two threads at once still gives one line.
void ReportFailure(const Status& status);

/// Under an address-space limit (ulimit -v), checks that the limit leaves room for the threads a
/// run with `threads` threads (0: one per core) starts in its libraries and for their working
/// memory. Several of those libraries cannot survive a thread that fails to start (they hang or
/// crash), so a limit too tight for them is refused here with kExitMemory, before any starts.
Status CheckAddressSpace(int threads);

/// The status of an exception that escaped a command: kExitMemory for a lack of memory or of
/// threads (std::bad_alloc; std::system_error from a thread that could not start), kExitEffect
/// with the exception's text for anything else.
Status StatusOfException(std::exception_ptr error);

/// Flushes standard output and reports a write that failed (a full disk, a closed pipe) as
/// kExitOutput; Ok when everything printed arrived.
Status FinishStandardOutput();

}  // namespace lentora::cli
