// SPDX-License-Identifier: Apache-2.0
// SIGINT, SIGTERM and SIGHUP: the first asks the program to stop at the next safe point (between
// bands of rows of a render, or inside an image write, whose temporary file is then removed); a
// second one removes the temporary files being written and ends the process at once. A read of an
// input that is still under way a few seconds after the first signal is taken as blocked (a
// stalled network file system), and the process then ends as on a second signal.
#pragma once

#include <atomic>
#include <string>

namespace lentora::cli {

/// Installs the handlers of SIGINT, SIGTERM and SIGHUP.
void InstallInterruptHandlers();

/// Marks the time a read of an input is under way, for the watch on blocked reads.
class InputRead {
public:
    InputRead();
    ~InputRead();
    InputRead(const InputRead&) = delete;
    InputRead& operator=(const InputRead&) = delete;
};

/// The flag the handlers set; renders and writes watch it.
const std::atomic<bool>& InterruptFlag();

/// True once SIGINT or SIGTERM arrived.
inline bool Interrupted() { return InterruptFlag().load(std::memory_order_relaxed); }

/// Registers a temporary file for the time it is being written, so that a second signal can
/// remove it before the process ends. Holds a fixed slot; when all slots are taken the file is
/// still removed by its writer, only not by the signal handler.
class TempFileRegistration {
public:
    explicit TempFileRegistration(const std::string& path);
    ~TempFileRegistration();
    TempFileRegistration(const TempFileRegistration&) = delete;
    TempFileRegistration& operator=(const TempFileRegistration&) = delete;

private:
    int slot_ = -1;
};

/// Marks, while it lives, the time in which this thread may create a registered temporary file
/// by its name (the program's own creation and a writer's open), so that a second signal cannot
/// remove the file just before it is created and leave it behind: the handler waits for the
/// creations under way (at most two seconds), and one that would begin after the signal does not
/// begin (the thread waits for the process to end).
class FileCreation {
public:
    FileCreation();
    ~FileCreation();
    FileCreation(const FileCreation&) = delete;
    FileCreation& operator=(const FileCreation&) = delete;
};

}  // namespace lentora::cli
