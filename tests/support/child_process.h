// SPDX-License-Identifier: Apache-2.0
// A program run as a child process for the end-to-end tests: its arguments, environment and
// resource limits, its standard output and error captured in files, and a bounded wait.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lentora::test {

/// Limits, environment and files of one child process.
struct ChildOptions {
    /// NAME=VALUE entries; each replaces an inherited entry of the same name.
    std::vector<std::string> environment;
    /// Names of inherited entries to drop.
    std::vector<std::string> unset;
    std::optional<rlim_t> address_space;  ///< RLIMIT_AS in bytes
    std::optional<rlim_t> file_size;      ///< RLIMIT_FSIZE in bytes; SIGXFSZ is then ignored
    /// With file_size: SIGXFSZ keeps its default action, as under a shell's `ulimit -f`, and a
    /// write past the limit ends the program.
    bool file_size_signal = false;
    /// Descriptors closed in the child before the program starts (after its standard ones are
    /// set up): 0 to 2 for a program started by a job runner with them closed.
    std::vector<int> closed;
    /// Run as user and group 65534 (nobody), when the test runs as root.
    bool as_nobody = false;
    /// An open cgroup.procs that the child moves itself into before it starts; -1: none.
    int cgroup_procs = -1;
    /// Where the child starts; none = the test's own working folder.
    std::optional<std::filesystem::path> working_directory;
    /// A child still running after this long is killed and the test fails.
    std::chrono::seconds time_limit{180};
};

/// What a finished child left: its exit status (or the signal that ended it) and its output.
struct ChildResult {
    int exit_code = -1;
    int signal = 0;
    std::string out;
    std::string err;

    /// The status as a shell shows it: the exit code, or 128 + the signal.
    int Status() const { return signal != 0 ? 128 + signal : exit_code; }
};

/// A program running as a child process with standard input from /dev/null and its output going
/// to the two files (a device such as /dev/full too), SIGPIPE at its default action as a shell
/// starts it. The destructor kills a child that was not waited for.
class Child {
public:
    Child(const std::string& program, std::vector<std::string> args,
          const std::filesystem::path& stdout_path, const std::filesystem::path& stderr_path,
          const ChildOptions& options = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t Pid() const { return pid_; }

    /// Waits for the child to end (within the options' time limit) and reads its output (of
    /// regular files only). While it runs, while_running(pid) is called every millisecond.
    ChildResult Wait(const std::function<void(pid_t)>& while_running = nullptr);

private:
    std::filesystem::path out_path_;
    std::filesystem::path err_path_;
    std::chrono::seconds time_limit_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

/// The whole contents of a file; empty when it cannot be read.
std::string ReadText(const std::filesystem::path& path);

}  // namespace lentora::test
