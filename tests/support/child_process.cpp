// SPDX-License-Identifier: Apache-2.0
// The child-process runner of the end-to-end tests.
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

// Starts a program with redirected standard streams and collects its exit status and output. The
// constructor prepares the argument and environment arrays, opens the output files, then forks and
// execs. Wait polls for the end, kills the child at the time limit and reads both files back. Wait
// reaps the process, so call it at most once; the destructor kills and reaps a child that nobody
// waited for.
extern char** environ;

namespace lentora::test {

namespace {

/// The NAME= part of a NAME=VALUE entry.
std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=') + 1); }

}  // namespace

Child::Child(const std::string& program, std::vector<std::string> args,
             const std::filesystem::path& stdout_path, const std::filesystem::path& stderr_path,
             const ChildOptions& options)
    : out_path_(stdout_path), err_path_(stderr_path), time_limit_(options.time_limit) {
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = NameOf(entry);
        const auto same = [&](const std::string& o) { return NameOf(o) == name; };
        const auto unset = [&](const std::string& n) { return n + "=" == name; };
        if (std::none_of(options.environment.begin(), options.environment.end(), same) &&
            std::none_of(options.unset.begin(), options.unset.end(), unset)) {
            env_strings.push_back(entry);
        }
    }
    env_strings.insert(env_strings.end(), options.environment.begin(), options.environment.end());
    std::vector<char*> envp;
    for (std::string& entry : env_strings) envp.push_back(entry.data());
    envp.push_back(nullptr);

    const std::string cwd = options.working_directory ? options.working_directory->string() : "";
    const int out_fd = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err_fd = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out_fd < 0 || err_fd < 0 || null_fd < 0) {
        ADD_FAILURE() << "cannot open the child's output files in " << out_path_.parent_path();
    }
    pid_ = fork();
    if (pid_ == 0) {
        // In the child only async-signal-safe calls until exec.
        if (dup2(out_fd, STDOUT_FILENO) < 0 || dup2(err_fd, STDERR_FILENO) < 0 ||
            dup2(null_fd, STDIN_FILENO) < 0 || (!cwd.empty() && chdir(cwd.c_str()) != 0)) {
            _exit(126);
        }
        signal(SIGPIPE, SIG_DFL);
        signal(SIGXFSZ, SIG_DFL);
        if (options.address_space) {
            const rlimit limit{*options.address_space, *options.address_space};
            setrlimit(RLIMIT_AS, &limit);
        }
        if (options.file_size) {
            // Writing past the limit then fails with EFBIG, as on a full disk, instead of
            // killing the process.
            if (!options.file_size_signal) signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{*options.file_size, *options.file_size};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (options.cgroup_procs >= 0 && write(options.cgroup_procs, "0", 1) != 1) _exit(126);
        if (options.as_nobody && geteuid() == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(125);
        }
        for (const int fd : options.closed) close(fd);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    for (int fd : {out_fd, err_fd, null_fd}) {
        if (fd >= 0) close(fd);
    }
}

Child::~Child() {
    // After reaping, the system may give the same id to another process, so it must not be
    // signalled.
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

ChildResult Child::Wait(const std::function<void(pid_t)>& while_running) {
    using namespace std::chrono_literals;
    ChildResult result;
    const auto deadline = std::chrono::steady_clock::now() + time_limit_;
    int status = 0;
    while (true) {
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the program hung; killed";
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        if (while_running) while_running(pid_);
        std::this_thread::sleep_for(while_running ? 1ms : 10ms);
    }
    reaped_ = true;
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    // A device (/dev/full, /dev/null) would read as endless zeros or nothing.
    std::error_code ec;
    if (std::filesystem::is_regular_file(out_path_, ec)) result.out = ReadText(out_path_);
    if (std::filesystem::is_regular_file(err_path_, ec)) result.err = ReadText(err_path_);
    return result;
}

std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace lentora::test
