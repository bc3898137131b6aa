// SPDX-License-Identifier: Apache-2.0
// lentora preview as a server: the built program runs in a folder of its own on small images that
// the test writes, and a table of requests checks the statuses and that no file is touched.
// Ordinary requests go through libcurl; the hostile clients (a request that never ends, a body
// after a refusal, clients that send a byte now and then) are sockets written by hand.
#include "programs/preview/server.h"

#include <OpenImageIO/imageio.h>
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lentora_host/effect.h"
#include "lentora_host/module.h"

// Handed to posix_spawn below, so that the child runs with the environment of the test. POSIX
// leaves the declaration to the program.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// Writes a W x H RGB 8-bit gradient as path.
void WriteImage(const fs::path& path, int width, int height) {
    // The cast comes first so that the product is computed in size_t and not in int.
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 3];
            // Integer division keeps the ramp below 255: with width 96 the last column is 95 * 255
            // / 96 = 252.
            p[0] = static_cast<uint8_t>(x * 255 / width);
            p[1] = static_cast<uint8_t>(y * 255 / height);
            // The mask folds the pattern into 8 bits for images wider or higher than 256.
            p[2] = static_cast<uint8_t>((x ^ y) & 255);
        }
    }
    // A failed ASSERT returns from this helper only, which is why it is void. The calling test is
    // marked as failed but goes on.
    auto out = OIIO::ImageOutput::create(path.string());
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->open(path.string(), OIIO::ImageSpec(width, height, 3, OIIO::TypeDesc::UINT8)));
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, pixels.data()));
    ASSERT_TRUE(out->close());
}

/// Every file below folder with its size and modification time.
std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> Listing(const fs::path& folder) {
    // Keyed by path, so two listings compare equal whatever order the directory is walked in.
    std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // These queries follow symbolic links, so a link is listed with the size and time of its
        // target. Directories count as size 0 but keep their time, which changes when an entry is
        // added or removed.
        files[entry.path().string()] = {entry.is_regular_file() ? entry.file_size() : 0,
                                        entry.last_write_time()};
    }
    return files;
}

/// An answer as libcurl received it; status 0 when the request failed.
struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  ///< names in lower case
    std::string body;
    std::string error;

    explicit operator bool() const { return status != 0; }
    std::string Header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

/// One request to 127.0.0.1:port through libcurl ("GET" or "POST" with an empty body), with
/// extra header lines ("Name: value").
Reply Fetch(int port, const std::string& path, const std::vector<std::string>& header_lines = {},
            const std::string& method = "GET", long timeout_seconds = 20) {
    Reply reply;
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        reply.error = "curl_easy_init failed";
        return reply;
    }
    curl_slist* list = nullptr;
    for (const std::string& line : header_lines) list = curl_slist_append(list, line.c_str());
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_TIMEOUT, timeout_seconds);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    if (method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    }
    using Sink = size_t (*)(char*, size_t, size_t, void*);
    const Sink body = [](char* data, size_t size, size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
    };
    const Sink header = [](char* data, size_t size, size_t count, void* out) {
        const std::string line(data, size * count);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char ch) { return std::tolower(ch); });
            const size_t start = line.find_first_not_of(' ', colon + 1);
            const size_t end = line.find_last_not_of("\r\n");
            (*static_cast<std::map<std::string, std::string>*>(out))[name] =
                start == std::string::npos || end < start ? ""
                                                          : line.substr(start, end - start + 1);
        }
        return size * count;
    };
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply.headers);
    const CURLcode code = curl_easy_perform(c);
    curl_slist_free_all(list);
    if (code != CURLE_OK) {
        reply.error = curl_easy_strerror(code);
        return reply;
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    reply.status = static_cast<int>(status);
    return reply;
}

/// A TCP connection to 127.0.0.1:port that the test writes by hand, as a hostile client would.
class RawClient {
public:
    explicit RawClient(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        connected_ = fd_ >= 0 &&
                     connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() {
        if (fd_ >= 0) close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }

    /// Sends all of data, waiting at most timeout; false when the server has closed the
    /// connection or the time ran out. What the server sends meanwhile is collected.
    bool Send(std::string_view data, std::chrono::milliseconds timeout = 5000ms) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!data.empty()) {
            Collect();
            if (closed_) return false;
            pollfd p{fd_, POLLOUT, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            if (poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100))) <= 0) {
                continue;
            }
            const ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) continue;
                closed_ = true;
                return false;
            }
            data.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    /// Reads what the server sends until it closes the connection or timeout passes; true when
    /// it closed it.
    bool ReadUntilClosed(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!closed_ && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) Collect();
        }
        return closed_;
    }

    /// What the server has sent so far.
    const std::string& received() const { return received_; }
    bool closed() const { return closed_; }

private:
    void Collect() {
        char buffer[65536];
        while (!closed_) {
            const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                received_.append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                closed_ = true;
            } else {
                return;
            }
        }
    }

    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    std::string received_;
};

/// The resident memory of a process in MiB, from /proc/PID/status; -1 when it cannot be read.
double ResidentMiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return -1;
}

/// The program running `lentora preview ARGS...` in folder, its standard output and error read
/// through pipes; environment entries NAME=VALUE in env replace the test's own.
class Preview {
public:
    Preview(const fs::path& folder, const std::vector<std::string>& args,
            const std::vector<std::string>& env = {}) {
        int out[2];
        int err[2];
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        std::vector<std::string> words = {LENTORA_PROGRAM, "preview"};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        std::vector<std::string> entries = env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('=') + 1);
            if (std::none_of(env.begin(), env.end(),
                             [&](const std::string& own) { return own.rfind(name, 0) == 0; })) {
                entries.push_back(entry);
            }
        }
        std::vector<char*> envp;
        for (std::string& e : entries) envp.push_back(e.data());
        envp.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, LENTORA_PROGRAM, &actions, nullptr, argv.data(), envp.data()),
                  0);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~Preview() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(err_);
    }

    /// Reads standard output until the page's address appears; false when the program ends or
    /// 20 s pass first.
    bool WaitForAddress() {
        const std::string prefix = "http://127.0.0.1:";
        const std::string mark = "/?token=";
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            // Each search starts where the previous one matched. A find from npos yields npos
            // again, so a missing prefix makes all three fail. The newline is required because a
            // read may stop in the middle of the token.
            const size_t at = stdout_.find(prefix);
            const size_t slash = stdout_.find(mark, at);
            const size_t end = stdout_.find('\n', slash);
            if (at != std::string::npos && slash != std::string::npos && end != std::string::npos) {
                // The port is what lies between prefix and mark: with the 17-character prefix at 0
                // and the mark at 21, it is the 4 characters from 17 on.
                port = std::stoi(stdout_.substr(at + prefix.size(), slash - at - prefix.size()));
                token = stdout_.substr(slash + mark.size(), end - slash - mark.size());
                // A token that is not 64 lowercase hexadecimal digits also counts as failure.
                // RequestTable relies on this form when it substitutes the token.
                return token.size() == 64 &&
                       token.find_first_not_of("0123456789abcdef") == std::string::npos;
            }
            // Polling for 100 ms at a time lets the loop look at its deadline even when the
            // program prints nothing. A closed pipe wakes poll too, and the read then returns 0.
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buffer[512];
                const ssize_t n = read(out_, buffer, sizeof buffer);
                if (n <= 0) return false;
                stdout_.append(buffer, static_cast<size_t>(n));
            }
        }
        return false;
    }

    /// Waits for the program to end (at most 20 s) and returns its exit status, -1 on a signal
    /// or a timeout; stderr collects what it printed there.
    int Wait(std::string& stderr_text) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        int status = 0;
        // With WNOHANG, waitpid returns 0 as long as the child is still running.
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            // exited_ stays false here, so the destructor still kills and reaps the child.
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(20ms);
        }
        // From here on the pid no longer belongs to this object.
        exited_ = true;
        char buffer[512];
        ssize_t n;
        // What the child printed has been waiting in the pipe. The text is appended, so callers
        // pass an empty string for each run.
        while ((n = read(err_, buffer, sizeof buffer)) > 0) {
            stderr_text.append(buffer, static_cast<size_t>(n));
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void Signal(int number) { kill(pid_, number); }
    pid_t pid() const { return pid_; }

    // This and token are filled by WaitForAddress and mean nothing until it has returned true.
    int port = 0;
    std::string token;

private:
    pid_t pid_ = -1;
    // The read ends of the two pipes, owned here and closed by the destructor.
    int out_ = -1;
    int err_ = -1;
    bool exited_ = false;
    // All standard output read so far, kept whole so that an address split over two reads is still
    // found.
    std::string stdout_;
};

class PreviewServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep tests that run at the same time in separate
        // folders.
        folder_ = fs::temp_directory_path() /
                  ("lentora-preview-test-" + std::to_string(getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A folder left by an earlier process with the same id would add stale files to the
        // listings.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    // Runs after the test body has returned, so a Preview local to the body has already ended its
    // child.
    void TearDown() override { fs::remove_all(folder_); }

    fs::path folder_;
};

// One request and the answer expected; what labels the failure messages.
struct Case {
    const char* what;
    const char* method;
    std::string path;  ///< with "TOKEN" where the session's token goes
    int status;
    const char* body_has;  ///< text the body holds, or ""
};

/// The whole request table against one session: the token, the paths, the values, then every
/// file as it was and SIGINT ending the program cleanly.
TEST_F(PreviewServerTest, RequestTable) {
    WriteImage(folder_ / "plate.0001.png", 96, 64);
    WriteImage(folder_ / "plate.0002.png", 96, 64);
    fs::create_symlink("plate.0002.png", folder_ / "plate.0003.png");
    std::ofstream(folder_ / "plate.0004.png") << "not a PNG";
    const auto before = Listing(folder_);

    Preview preview(folder_, {"plate.####.png", "--frames", "1-5"});
    ASSERT_TRUE(preview.WaitForAddress());
    const std::string wrong(64, '0');
    const std::vector<Case> cases = {
        // The token
        {"page without token", "GET", "/", 403, "token"},
        {"page with a wrong token", "GET", "/?token=" + wrong, 403, ""},
        {"page with a short token", "GET", "/?token=TOKEN0", 403, ""},
        {"script without token", "GET", "/preview.js", 403, ""},
        {"api without token", "GET", "/api/session", 403, ""},
        {"unknown path without token", "GET", "/etc/passwd", 403, ""},
        {"page", "GET", "/?token=TOKEN", 200, "preview.js?token=TOKEN"},
        {"script", "GET", "/preview.js?token=TOKEN", 200, "lentoraPreview"},
        {"style", "GET", "/preview.css?token=TOKEN", 200, "#stage"},
        {"session", "GET", "/api/session?token=TOKEN", 200, "\"Field Of View (FOV)\""},
        // Paths outside the page
        {"the input by name", "GET", "/plate.0001.png?token=TOKEN", 404, ""},
        {"a path upward", "GET", "/../plate.0001.png?token=TOKEN", 404, ""},
        {"an encoded path upward", "GET", "/%2e%2e/%2e%2e/etc/passwd?token=TOKEN", 404, ""},
        {"unknown endpoint", "GET", "/api/write?token=TOKEN", 404, ""},
        {"a post", "POST", "/api/render?token=TOKEN", 405, ""},
        // Values
        {"a render", "GET", "/api/render?token=TOKEN&c1=60&downsample=2", 200, ""},
        {"state", "GET", "/api/state?token=TOKEN&c1=60&c2=on&c6=2", 200,
         "lentora render plate.####.png plate_lentora.####.png --frames 1-5 --fov 60 --reverse "
         "--resize max2x"},
        {"state with a filter", "GET", "/api/state?token=TOKEN&c1=60&filter=lanczos3", 200,
         "--fov 60 --filter lanczos3"},
        {"a render with a filter", "GET", "/api/render?token=TOKEN&c1=60&filter=mitchell", 200, ""},
        {"a filter that does not exist", "GET", "/api/render?token=TOKEN&filter=sinc", 400,
         "is not one of bilinear, cubic, lanczos3, mitchell"},
        {"a number that is not one", "GET", "/api/render?token=TOKEN&c1=abc", 400, "Field Of View"},
        {"a field of view out of range", "GET", "/api/render?token=TOKEN&c1=500", 400,
         "outside the accepted range"},
        {"a negative field of view", "GET", "/api/state?token=TOKEN&c1=-1", 400,
         "outside the accepted range"},
        {"a choice that does not exist", "GET", "/api/render?token=TOKEN&c3=7", 400, ""},
        {"a point of three numbers", "GET", "/api/render?token=TOKEN&c4=1,2,3", 400, ""},
        {"keys where one value is taken", "GET", "/api/render?token=TOKEN&c1=10@1,20@5", 400,
         "one value"},
        {"a value too long", "GET", "/api/render?token=TOKEN&c1=" + std::string(300, '1'), 400,
         "too long"},
        {"downsample 0", "GET", "/api/render?token=TOKEN&downsample=0", 400, "downsample"},
        {"a region of two numbers", "GET", "/api/render?token=TOKEN&region=1,2", 400, "region"},
        {"an empty region", "GET", "/api/render?token=TOKEN&region=10,10,10,20", 400, "region"},
        {"an output too large to show", "GET", "/api/render?token=TOKEN&c1=179&c2=on&c6=4", 413,
         "too large"},
        {"a part of it", "GET", "/api/render?token=TOKEN&c1=179&c2=on&c6=4&region=0,0,96,64", 200,
         ""},
        {"a region", "GET", "/api/render?token=TOKEN&region=10,10,40,30", 200, ""},
        {"a frame before the range", "GET", "/api/render?token=TOKEN&frame=0", 400, "frame"},
        {"a frame after the range", "GET", "/api/source?token=TOKEN&frame=6", 400, "frame"},
        {"a frame through a link", "GET", "/api/render?token=TOKEN&frame=3", 200, ""},
        {"a frame that is not an image", "GET", "/api/render?token=TOKEN&frame=4", 422,
         "plate.0004.png"},
        {"a missing frame", "GET", "/api/source?token=TOKEN&frame=5", 422, "plate.0005.png"},
        {"the page after the failures", "GET", "/api/render?token=TOKEN&frame=2", 200, ""},
    };
    for (const Case& c : cases) {
        std::string path = c.path;
        for (size_t at = path.find("TOKEN"); at != std::string::npos; at = path.find("TOKEN")) {
            path.replace(at, 5, preview.token);
        }
        const Reply res = std::string(c.method) == "POST"
                              ? Fetch(preview.port, path, {"Content-Type: text/plain"}, "POST")
                              : Fetch(preview.port, path);
        ASSERT_TRUE(res) << c.what << ": " << res.error;
        EXPECT_EQ(res.status, c.status) << c.what << ": " << res.body.substr(0, 200);
        std::string body_has = c.body_has;
        if (body_has.find("TOKEN") != std::string::npos) {
            body_has.replace(body_has.find("TOKEN"), 5, preview.token);
        }
        EXPECT_NE(res.body.find(body_has), std::string::npos) << c.what;
    }

    // The token in a header serves as well as in the address.
    const Reply by_header = Fetch(preview.port, "/api/render?c1=30&region=0,0,96,64",
                                  {"X-Lentora-Token: " + preview.token});
    ASSERT_TRUE(by_header) << by_header.error;
    ASSERT_EQ(by_header.status, 200);
    EXPECT_EQ(by_header.Header("x-lentora-width"), "96");
    EXPECT_EQ(by_header.Header("x-lentora-height"), "64");
    EXPECT_EQ(by_header.body.size(), 96u * 64u * 4u);
    EXPECT_EQ(Fetch(preview.port, "/api/session", {"X-Lentora-Token: " + wrong}).status, 403);
    // Header fields beyond 64 are refused, after the token check.
    std::vector<std::string> many;
    for (int i = 0; i < 70; ++i) many.push_back("X-Field-" + std::to_string(i) + ": 1");
    const Reply crowded = Fetch(preview.port, "/api/session?token=" + preview.token, many);
    EXPECT_EQ(crowded.status, 431) << crowded.body;
    EXPECT_NE(crowded.body.find("header fields"), std::string::npos) << crowded.body;
    EXPECT_EQ(Fetch(preview.port, "/api/session", many).status, 403);

    EXPECT_EQ(Listing(folder_), before) << "the preview touched a file";
    preview.Signal(SIGINT);
    std::string stderr_text;
    EXPECT_EQ(preview.Wait(stderr_text), 0);
    EXPECT_NE(stderr_text.find("stopped"), std::string::npos) << stderr_text;
    EXPECT_EQ(Listing(folder_), before);
}

/// Renders sent at once: each is served or superseded by a newer one, never anything else; at
/// least the newest is served, and the server answers normally afterwards.
TEST_F(PreviewServerTest, ConcurrentRendersAreServedOrSuperseded) {
    WriteImage(folder_ / "big.png", 1600, 1200);
    Preview preview(folder_, {"big.png"});
    ASSERT_TRUE(preview.WaitForAddress());
    constexpr int kRequests = 8;
    std::vector<int> statuses(kRequests, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRequests; ++i) {
        threads.emplace_back([&, i] {
            const std::string path = "/api/render?token=" + preview.token +
                                     "&c1=" + std::to_string(20 + 10 * i) + "&c2=on&c6=2";
            const Reply res = Fetch(preview.port, path, {}, "GET", 60);
            statuses[i] = res ? res.status : -1;
        });
    }
    for (std::thread& t : threads) t.join();
    int served = 0;
    for (int i = 0; i < kRequests; ++i) {
        EXPECT_TRUE(statuses[i] == 200 || statuses[i] == 409)
            << "request " << i << ": " << statuses[i];
        served += statuses[i] == 200;
    }
    EXPECT_GE(served, 1);
    const Reply after = Fetch(preview.port, "/api/session?token=" + preview.token);
    ASSERT_TRUE(after) << after.error;
    EXPECT_EQ(after.status, 200);
    preview.Signal(SIGINT);
    std::string stderr_text;
    EXPECT_EQ(preview.Wait(stderr_text), 0) << stderr_text;
}

/// Clients without the token that would make the server hold ever more: a request line, a header
/// or headers that never end, a body after a refusal (which must not be read as a request), and
/// bodies beyond the limit or of no declared length. Each is cut off after far less than the 64 MiB
/// it would send, with the server's memory bounded; the page is served normally afterwards. They
/// share one cause (no bound on what the HTTP layer read), so they share one session.
TEST_F(PreviewServerTest, HostileRequestsAreCutOffWithTheServersMemoryBounded) {
    WriteImage(folder_ / "plate.png", 96, 64);
    Preview preview(folder_, {"plate.png"});
    ASSERT_TRUE(preview.WaitForAddress());
    ASSERT_EQ(Fetch(preview.port, "/?token=" + preview.token).status, 200);
    const double start = ResidentMiB(preview.pid());
    ASSERT_GT(start, 0);
    const std::string& token = preview.token;
    struct Hostile {
        const char* what;
        std::string head;
        std::string repeated;  ///< sent again and again after head, up to 64 MiB
        const char* status;    ///< the status line's start the server answers with
        /// Answered on the head alone, before the rest is sent; otherwise the answer comes while
        /// the client is still sending, and the reset of the connection closed with data unread
        /// may drop it before the client reads it.
        bool answered_on_head = true;
    };
    const std::string big_body = "Content-Length: 1073741824\r\n\r\n";
    const Hostile cases[] = {
        {"a request line that never ends", "GET /", std::string(65536, 'a'), "HTTP/1.1 414", false},
        {"a header that never ends",
         "GET / HTTP/1.1\r\nHost: x\r\nX-Long: ", std::string(65536, 'a'), "HTTP/1.1 431", false},
        {"headers that never end", "GET / HTTP/1.1\r\nHost: x\r\n", "X-A: b\r\n", "HTTP/1.1 431",
         false},
        {"a POST body after a 403", "POST / HTTP/1.1\r\nHost: x\r\n" + big_body,
         std::string(65536, 'a'), "HTTP/1.1 403"},
        {"a POST body after a 405", "POST /?token=" + token + " HTTP/1.1\r\nHost: x\r\n" + big_body,
         std::string(65536, 'a'), "HTTP/1.1 405"},
        {"a declared body beyond 64 KiB",
         "GET /?token=" + token + " HTTP/1.1\r\nHost: x\r\n" + big_body, std::string(65536, 'a'),
         "HTTP/1.1 413"},
        {"a chunked body that never ends",
         "GET /?token=" + token + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
         "1000\r\n" + std::string(4096, 'a') + "\r\n", "HTTP/1.1 411"},
    };
    constexpr size_t kEndless = size_t{64} << 20;
    for (const Hostile& c : cases) {
        RawClient client(preview.port);
        ASSERT_TRUE(client.connected()) << c.what;
        size_t sent = 0;
        bool open = client.Send(c.head);
        // An answer to the head alone comes at once; read before more is sent, since a socket
        // closed with data unread resets the connection, which drops the answer on its way.
        open = !client.ReadUntilClosed(300ms) && open;
        // Bounded in bytes and in time: 64 MiB or 20 s, whichever comes first.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (open && sent < kEndless && std::chrono::steady_clock::now() < deadline) {
            std::string piece;
            while (piece.size() < 65536) piece += c.repeated;
            open = client.Send(piece, 2000ms);
            if (open) sent += piece.size();
        }
        client.ReadUntilClosed(5s);
        EXPECT_TRUE(client.closed()) << c.what << ": the server kept the connection";
        EXPECT_LT(sent, kEndless / 4) << c.what << ": the server read it all";
        if (c.answered_on_head || !client.received().empty()) {
            EXPECT_EQ(client.received().rfind(c.status, 0), 0u)
                << c.what << ": " << client.received().substr(0, 200);
        }
        const double now = ResidentMiB(preview.pid());
        EXPECT_LT(now - start, 20.0)
            << c.what << ": " << start << " MiB before, " << now << " MiB after";
    }

    // A POST whose body is a whole request for the session: the 403 is the one answer, and the
    // body is never parsed as a request (it would answer 200 with the session).
    RawClient smuggler(preview.port);
    const std::string inner = "GET /api/session?token=" + token + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(smuggler.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                              std::to_string(inner.size()) + "\r\n\r\n" + inner));
    EXPECT_TRUE(smuggler.ReadUntilClosed(5s));
    EXPECT_EQ(smuggler.received().rfind("HTTP/1.1 403", 0), 0u) << smuggler.received();
    EXPECT_EQ(smuggler.received().find("HTTP/1.1 200"), std::string::npos) << smuggler.received();
    EXPECT_EQ(smuggler.received().find("Field Of View"), std::string::npos);

    const Reply after = Fetch(preview.port, "/api/session?token=" + token);
    EXPECT_EQ(after.status, 200) << after.error;
    preview.Signal(SIGTERM);
    std::string stderr_text;
    EXPECT_EQ(preview.Wait(stderr_text), 0) << stderr_text;
}

/// Forty clients that send a byte of a request every second (more than the old server had
/// threads): the page stays reachable throughout, and each of them is cut off once its headers
/// are overdue (5 s), not kept for as long as it keeps sending.
TEST_F(PreviewServerTest, SlowClientsLeaveThePageReachableAndAreCutOff) {
    WriteImage(folder_ / "plate.png", 96, 64);
    Preview preview(folder_, {"plate.png"});
    ASSERT_TRUE(preview.WaitForAddress());
    constexpr int kSlow = 40;
    const std::string request = "GET /?token=" + std::string(64, '0') + " HTTP/1.1\r\n";
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < kSlow; ++i) {
        slow.push_back(std::make_unique<RawClient>(preview.port));
        ASSERT_TRUE(slow.back()->connected());
    }
    const auto started = std::chrono::steady_clock::now();
    std::vector<double> cut_after(kSlow, -1);
    int reachable = 0;
    // Bounded: 12 rounds of a second each, or until every slow client is cut off.
    for (size_t round = 0; round < 12; ++round) {
        for (int i = 0; i < kSlow; ++i) {
            if (cut_after[i] >= 0) continue;
            if (!slow[i]->Send(std::string_view(request).substr(round % request.size(), 1),
                               200ms)) {
                cut_after[i] =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started)
                        .count();
            }
        }
        if (round % 3 == 0) {
            const Reply page = Fetch(preview.port, "/?token=" + preview.token, {}, "GET", 3);
            EXPECT_EQ(page.status, 200) << "round " << round << ": " << page.error;
            reachable += page.status == 200;
        }
        if (std::all_of(cut_after.begin(), cut_after.end(), [](double t) { return t >= 0; })) {
            break;
        }
        std::this_thread::sleep_for(1s);
    }
    EXPECT_GE(reachable, 2);
    for (int i = 0; i < kSlow; ++i) {
        EXPECT_GE(cut_after[i], 4.0) << "slow client " << i << " was cut off too early";
        EXPECT_LE(cut_after[i], 9.0)
            << "slow client " << i << " was still served after " << cut_after[i] << " s";
        if (cut_after[i] < 0) break;
    }
    preview.Signal(SIGTERM);
    std::string stderr_text;
    EXPECT_EQ(preview.Wait(stderr_text), 0) << stderr_text;
}

/// SIGTERM ends the server within 3 s whatever its clients are doing: sending a request a byte at
/// a time, sitting idle on a kept-alive connection, or not reading a large answer.
TEST_F(PreviewServerTest, SigtermEndsTheServerWhateverClientsDo) {
    WriteImage(folder_ / "big.png", 1600, 1200);
    Preview preview(folder_, {"big.png"});
    ASSERT_TRUE(preview.WaitForAddress());
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 20; ++i) {
        clients.push_back(std::make_unique<RawClient>(preview.port));
        ASSERT_TRUE(clients.back()->Send("GET /?tok"));
    }
    // Kept alive after one answer, then idle.
    clients.push_back(std::make_unique<RawClient>(preview.port));
    ASSERT_TRUE(
        clients.back()->Send("GET /?token=" + preview.token + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    // 7.7 MB of pixels that the client never reads: the server's send stalls.
    clients.push_back(std::make_unique<RawClient>(preview.port));
    ASSERT_TRUE(clients.back()->Send("GET /api/source?token=" + preview.token +
                                     " HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::this_thread::sleep_for(1s);
    for (int i = 0; i < 20; ++i) clients[i]->Send("e", 200ms);
    const auto signalled = std::chrono::steady_clock::now();
    preview.Signal(SIGTERM);
    std::string stderr_text;
    EXPECT_EQ(preview.Wait(stderr_text), 0) << stderr_text;
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    EXPECT_LT(took, 3.0) << "the server took " << took << " s to stop";
    EXPECT_NE(stderr_text.find("stopped"), std::string::npos) << stderr_text;
}

/// --open hands the browser a file that redirects to the address, never the address itself, so
/// the token is on no command line: the opener (a stand-in xdg-open found first on PATH) is given
/// a path without the token, to a file that only the user can read, in a folder only the user can
/// enter, that leads to the tokened address; both are gone once the server stops.
TEST_F(PreviewServerTest, OpenHandsTheBrowserAPrivateFileNotTheToken) {
    WriteImage(folder_ / "plate.png", 96, 64);
    const fs::path bin = folder_ / "bin";
    const fs::path runtime = folder_ / "run";
    const fs::path log = folder_ / "opened.txt";
    fs::create_directories(bin);
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    {
        std::ofstream script(bin / "xdg-open");
        script << "#!/bin/sh\n"
               << "{ printf '%s\\n' \"$#\" \"$@\"; tr '\\0' ' ' < /proc/$$/cmdline; echo;\n"
               << "  stat -c %a \"$1\" \"$(dirname \"$1\")\"; cat \"$1\"; } > '" << log.string()
               << ".part'\nmv '" << log.string() << ".part' '" << log.string() << "'\n";
    }
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    Preview preview(folder_, {"plate.png", "--open"},
                    {"PATH=" + bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"),
                     "XDG_RUNTIME_DIR=" + runtime.string()});
    ASSERT_TRUE(preview.WaitForAddress());
    const std::string url =
        "http://127.0.0.1:" + std::to_string(preview.port) + "/?token=" + preview.token;
    for (int i = 0; i < 200 && !fs::exists(log); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(log)) << "the opener was not started";
    std::ifstream in(log);
    std::string count;
    std::string opened;
    std::string cmdline;
    std::string file_mode;
    std::string folder_mode;
    std::getline(in, count);
    std::getline(in, opened);
    std::getline(in, cmdline);
    std::getline(in, file_mode);
    std::getline(in, folder_mode);
    const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(count, "1");
    EXPECT_EQ(opened.find(preview.token), std::string::npos) << opened;
    EXPECT_EQ(cmdline.find(preview.token), std::string::npos) << cmdline;
    EXPECT_NE(cmdline.find(opened), std::string::npos) << cmdline;
    EXPECT_EQ(fs::path(opened).parent_path().parent_path(), runtime) << opened;
    EXPECT_EQ(file_mode, "600");
    EXPECT_EQ(folder_mode, "700");
    EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"0;url=" + url + "\">"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("location.replace(\"" + url + "\")"), std::string::npos) << page;
    EXPECT_TRUE(fs::exists(opened));

    preview.Signal(SIGINT);
    std::string stderr_text;
    EXPECT_EQ(preview.Wait(stderr_text), 0) << stderr_text;
    EXPECT_FALSE(fs::exists(opened)) << "the page was left behind";
    EXPECT_FALSE(fs::exists(fs::path(opened).parent_path())) << "its folder was left behind";
}

/// What cannot be previewed is refused before serving, with the program's exit statuses.
TEST_F(PreviewServerTest, RefusedBeforeServing) {
    // A readable image, so the cases that name it are refused for their options and not for their
    // input.
    WriteImage(folder_ / "plate.png", 32, 32);
    struct Refusal {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    // Ports 0 and 65536 are the neighbours of the valid range 1 to 65535.
    const Refusal refusals[] = {
        {{"missing.png"}, 3, "missing.png"},
        {{"plate.####.png"}, 2, "--frames"},
        {{"plate.png", "--port", "0"}, 2, "--port"},
        {{"plate.png", "--port", "65536"}, 2, "--port"},
        {{"plate.png", "--fov", "30"}, 2, "--fov is not an option of lentora preview"},
        {{}, 2, "usage: lentora preview INPUT"},
    };
    for (const Refusal& r : refusals) {
        Preview preview(folder_, r.args);
        std::string stderr_text;
        // A program that served instead of refusing would run into the timeout, and its -1 matches
        // none of the statuses.
        EXPECT_EQ(preview.Wait(stderr_text), r.status) << r.message;
        EXPECT_NE(stderr_text.find(r.message), std::string::npos) << stderr_text;
    }
}

/// In the program's process: a render whose frame is still being read when a newer render arrives
/// is cancelled (its flag is set before the effect starts, so it stops at the first band) and
/// answers 409; the newer one is rendered. The loader holds frame 2 until the newer request waits.
TEST(PreviewServerInProcess, ANewerRenderCancelsTheOneUnderWay) {
    lentora::host::Module module(LENTORA_MODULE_FILE);
    lentora::host::Effect effect(module);
    std::mutex mutex;
    std::condition_variable changed;
    bool reading = false;
    bool release = false;
    auto frame = [] {
        lentora::preview::Frame f{lentora::host::Image(64, 48, lentora::host::PixelDepth::k8), {}};
        for (int32_t y = 0; y < 48; ++y) {
            for (int32_t x = 0; x < 64; ++x)
                f.image.SetNormalized(x, y, {1.0f, 0.5f, 0.25f, 0.75f});
        }
        return f;
    };
    lentora::preview::FrameLoader loader = [&](int32_t number) {
        if (number == 2) {
            std::unique_lock<std::mutex> lock(mutex);
            reading = true;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
        }
        return frame();
    };
    lentora::preview::PreviewOptions options;
    options.input_name = "plate.####.png";
    options.frames = std::make_pair(1, 3);
    lentora::preview::PreviewServer server(effect, loader, frame(), options);
    server.Bind();
    std::thread serving([&] { server.Serve(); });

    const std::string token = "?token=" + server.Token();
    int older = 0;
    std::thread first([&] {
        const Reply res = Fetch(server.Port(), "/api/render" + token + "&c1=60&frame=2");
        older = res ? res.status : -1;
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return reading; }));
    }
    // The newer request marks the older one cancelled as soon as it arrives, then waits for the
    // effect; the loader lets go a second later, long after the request has arrived.
    std::thread second_release([&] {
        std::this_thread::sleep_for(1s);
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
        changed.notify_all();
    });
    const Reply newer = Fetch(server.Port(), "/api/render" + token + "&c1=30&frame=3");
    first.join();
    second_release.join();
    ASSERT_TRUE(newer) << newer.error;
    EXPECT_EQ(newer.status, 200);
    EXPECT_EQ(older, 409);
    server.Stop();
    serving.join();
}

}  // namespace
