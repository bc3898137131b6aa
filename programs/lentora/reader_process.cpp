// SPDX-License-Identifier: Apache-2.0
// The reader helper and its reader processes. Messages go over Unix sequenced-packet sockets, so
// that each request and each reply arrives whole: the program sends the helper a request and one
// end of a fresh socket pair; the reader forked for it answers on that socket with the memory file
// that holds its result; the helper adds the reader's exit status there when it ends. The program
// closing its end (an interrupt) makes the helper kill the reader; the program ending ends the
// helper.
#include "programs/lentora/reader_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "imageio/formats.h"
#include "lentora_host/errors.h"
#include "lentora_host/pixels.h"
#include "programs/lentora/interrupt.h"
#include "programs/lentora/process_setup.h"

namespace lentora::cli {
namespace {

/// The program's end of the helper's socket; -1 when there is no helper.
int g_helper = -1;
/// Threads of each reader process.
int32_t g_threads = 0;

enum class RequestKind : uint8_t { kRead = 1, kMovieFrames = 2 };

/// Messages on a request's socket.
enum class ReplyKind : uint8_t {
    kResult = 'R',  ///< from the reader: offset and size of the result in the memory file sent
    kEnded = 'E',   ///< from the helper: the reader's wait status, or -errno when it did not start
};

// ---- Serialization: little-endian fields in the order they are written; strings and lists with
// their length first. The decoder checks every length against what is left.

class Encoder {
public:
    template <typename T>
    void Put(T value) {
        static_assert(std::is_trivially_copyable_v<T>);
        const auto* p = reinterpret_cast<const char*>(&value);
        bytes_.append(p, sizeof value);
    }
    void PutBytes(const void* data, size_t size) {
        Put<uint64_t>(size);
        bytes_.append(static_cast<const char*>(data), size);
    }
    void PutString(std::string_view text) { PutBytes(text.data(), text.size()); }
    const std::string& Bytes() const { return bytes_; }

private:
    std::string bytes_;
};

class Decoder {
public:
    Decoder(const char* data, size_t size) : data_(data), left_(size) {}
    template <typename T>
    T Get() {
        T value{};
        if (left_ < sizeof value) {
            ok_ = false;
            return value;
        }
        std::memcpy(&value, data_, sizeof value);
        data_ += sizeof value;
        left_ -= sizeof value;
        return value;
    }
    /// A length-prefixed run of bytes; empty (and the decoder failed) when too long.
    std::string_view GetBytes() {
        const uint64_t size = Get<uint64_t>();
        if (!ok_ || size > left_) {
            ok_ = false;
            return {};
        }
        std::string_view bytes(data_, size);
        data_ += size;
        left_ -= size;
        return bytes;
    }
    std::string GetString() { return std::string(GetBytes()); }
    /// A count of items of at least min_bytes each, no more than what is left can hold.
    uint64_t GetCount(size_t min_bytes) {
        const uint64_t count = Get<uint64_t>();
        if (!ok_ || count > left_ / std::max<size_t>(min_bytes, 1)) {
            ok_ = false;
            return 0;
        }
        return count;
    }
    bool Ok() const { return ok_; }
    void Fail() { ok_ = false; }

private:
    const char* data_;
    size_t left_;
    bool ok_ = true;
};

void PutType(Encoder& e, io::Type type) {
    e.Put<uint8_t>(static_cast<uint8_t>(type.base));
    e.Put<uint8_t>(type.aggregate);
    e.Put<uint8_t>(type.semantics);
    e.Put<int32_t>(type.arraylen);
}

io::Type GetType(Decoder& d) {
    const auto base = d.Get<uint8_t>();
    const auto aggregate = d.Get<uint8_t>();
    const auto semantics = d.Get<uint8_t>();
    const auto arraylen = d.Get<int32_t>();
    if (base > static_cast<uint8_t>(io::Base::kPtr) || aggregate == 0 || aggregate > 16 ||
        arraylen < -1) {
        d.Fail();
    }
    if (!d.Ok()) return io::Type();
    return io::Type(static_cast<io::Base>(base), aggregate, semantics, arraylen);
}

/// The description of a file, metadata included: every attribute with its type and values.
void PutSpec(Encoder& e, const io::ImageSpec& spec) {
    for (int32_t v : {spec.x, spec.y, spec.width, spec.height, spec.full_x, spec.full_y,
                      spec.full_width, spec.full_height, spec.tile_width, spec.tile_height,
                      spec.nchannels, spec.alpha_channel}) {
        e.Put<int32_t>(v);
    }
    e.Put<uint8_t>(spec.deep ? 1 : 0);
    PutType(e, spec.format);
    e.Put<uint64_t>(spec.channelformats.size());
    for (const io::Type& t : spec.channelformats) PutType(e, t);
    e.Put<uint64_t>(spec.channelnames.size());
    for (const std::string& name : spec.channelnames) e.PutString(name);
    e.Put<uint64_t>(spec.attributes.size());
    for (const io::Attribute& a : spec.attributes) {
        e.PutString(a.name);
        PutType(e, a.type);
        e.Put<int32_t>(a.count);
        e.Put<uint64_t>(a.strings.size());
        for (const std::string& text : a.strings) e.PutString(text);
        e.PutBytes(a.data.data(), a.data.size());
    }
}

bool GetSpec(Decoder& d, io::ImageSpec& spec) {
    int32_t* fields[] = {&spec.x,           &spec.y,           &spec.width,
                         &spec.height,      &spec.full_x,      &spec.full_y,
                         &spec.full_width,  &spec.full_height, &spec.tile_width,
                         &spec.tile_height, &spec.nchannels,   &spec.alpha_channel};
    for (int32_t* field : fields) *field = d.Get<int32_t>();
    spec.deep = d.Get<uint8_t>() != 0;
    spec.format = GetType(d);
    spec.channelformats.resize(d.GetCount(7));
    for (io::Type& t : spec.channelformats) t = GetType(d);
    spec.channelnames.resize(d.GetCount(8));
    for (std::string& name : spec.channelnames) name = d.GetString();
    spec.attributes.clear();
    const uint64_t count = d.GetCount(32);
    for (uint64_t i = 0; i < count && d.Ok(); ++i) {
        io::Attribute a;
        a.name = d.GetString();
        a.type = GetType(d);
        a.count = d.Get<int32_t>();
        a.strings.resize(d.GetCount(8));
        for (std::string& text : a.strings) text = d.GetString();
        const std::string_view data = d.GetBytes();
        a.data.assign(data.begin(), data.end());
        if (!d.Ok() || a.count < 0) {
            d.Fail();
            break;
        }
        spec.attributes.push_back(std::move(a));
    }
    return d.Ok();
}

/// Offsets of the images of a reader process in its memory file, by their pixels' address.
struct SharedImages {
    int fd = -1;
    uint64_t size = 0;
    std::map<const void*, uint64_t> offsets;
};

SharedImages g_shared;

uint64_t PageSize() { return static_cast<uint64_t>(sysconf(_SC_PAGESIZE)); }

/// A reader process's images: in its memory file, page-aligned, checked against the memory
/// budget as the heap's images are.
host::Image SharedImage(int32_t width, int32_t height, host::PixelDepth depth) {
    if (width <= 0 || height <= 0) return host::Image(width, height, depth);
    const uint64_t row = static_cast<uint64_t>(host::Image::RowBytesFor(width, depth));
    uint64_t total = 0;
    if (__builtin_mul_overflow(row, static_cast<uint64_t>(height), &total) ||
        total > std::numeric_limits<size_t>::max() / 2) {
        throw host::HostError("an image of " + std::to_string(width) + " x " +
                              std::to_string(height) + " pixels is too large to address");
    }
    host::CheckFitsInMemory("an image", width, height, depth, total);
    const uint64_t page = PageSize();
    const uint64_t offset = (g_shared.size + page - 1) / page * page;
    const auto out_of_memory = [&] {
        return host::HostError("out of memory for an image of " + std::to_string(width) + " x " +
                                   std::to_string(height) + " pixels (" +
                                   std::to_string(total >> 20) + " MiB)",
                               host::kErrOutOfMemory);
    };
    if (ftruncate(g_shared.fd, static_cast<off_t>(offset + total)) != 0) throw out_of_memory();
    void* mapping = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, g_shared.fd,
                         static_cast<off_t>(offset));
    if (mapping == MAP_FAILED) throw out_of_memory();
    g_shared.size = offset + total;
    g_shared.offsets[mapping] = offset;
    return host::Image::FromMapping(width, height, depth, mapping);
}

bool IsDepth(host::PixelDepth depth) {
    return depth == host::PixelDepth::k8 || depth == host::PixelDepth::k16 ||
           depth == host::PixelDepth::kFloat;
}

void PutImage(Encoder& e, const host::Image& image) {
    e.Put<int32_t>(image.Width());
    e.Put<int32_t>(image.Height());
    e.Put<int32_t>(static_cast<int32_t>(image.Depth()));
    uint64_t offset = ~uint64_t{0};
    if (!image.Empty()) {
        const auto found = g_shared.offsets.find(image.RowData(0));
        if (found != g_shared.offsets.end()) offset = found->second;
    }
    e.Put<uint64_t>(offset);
}

/// The memory file of a reply, mapped by the images taken from it.
struct ReplyFile {
    int fd = -1;
    uint64_t size = 0;
};

bool GetImage(Decoder& d, const ReplyFile& file, host::Image& image) {
    const int32_t width = d.Get<int32_t>();
    const int32_t height = d.Get<int32_t>();
    const auto pixel_depth = static_cast<host::PixelDepth>(d.Get<int32_t>());
    const uint64_t offset = d.Get<uint64_t>();
    if (!d.Ok() || !IsDepth(pixel_depth)) return false;
    if (width == 0 || height == 0) {
        image = host::Image(0, 0, pixel_depth);
        return true;
    }
    if (width < 0 || height < 0 || offset % PageSize() != 0) return false;
    const uint64_t bytes =
        static_cast<uint64_t>(host::Image::RowBytesFor(width, pixel_depth)) * height;
    if (offset > file.size || bytes > file.size - offset) return false;
    void* mapping = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, file.fd,
                         static_cast<off_t>(offset));
    if (mapping == MAP_FAILED) throw std::bad_alloc();
    image = host::Image::FromMapping(width, height, pixel_depth, mapping);
    return true;
}

void PutInput(Encoder& e, const InputImage& in) {
    PutImage(e, in.image);
    e.Put<uint64_t>(in.extra.size());
    for (const host::Image& image : in.extra) PutImage(e, image);
    e.Put<uint8_t>(static_cast<uint8_t>(in.layout));
    e.Put<uint64_t>(in.places.size());
    for (const ChannelPlace& place : in.places) {
        e.Put<int32_t>(place.pass);
        e.Put<int32_t>(place.slot);
        e.Put<uint8_t>(place.data ? 1 : 0);
    }
    PutType(e, in.file_type);
    for (const host::Rect& r : {in.windows.data, in.windows.display}) {
        for (int32_t v : {r.left, r.top, r.right, r.bottom}) e.Put<int32_t>(v);
    }
    e.Put<uint8_t>(in.pixel_aspect ? 1 : 0);
    e.Put<int32_t>(in.pixel_aspect ? in.pixel_aspect->num : 0);
    e.Put<uint32_t>(in.pixel_aspect ? in.pixel_aspect->den : 0);
    e.PutString(in.format_name);
    e.Put<uint8_t>(in.straight_alpha ? 1 : 0);
    PutSpec(e, in.spec);
    e.Put<uint64_t>(in.parts.size());
    for (const InputImage& part : in.parts) PutInput(e, part);
}

bool GetInput(Decoder& d, const ReplyFile& file, InputImage& in, int depth_of_parts = 0) {
    if (!GetImage(d, file, in.image)) return false;
    in.extra.resize(d.GetCount(17));
    for (host::Image& image : in.extra) {
        if (!GetImage(d, file, image)) return false;
    }
    const auto layout = d.Get<uint8_t>();
    if (layout < static_cast<uint8_t>(ChannelLayout::kGrey) ||
        layout > static_cast<uint8_t>(ChannelLayout::kRgba)) {
        return false;
    }
    in.layout = static_cast<ChannelLayout>(layout);
    in.places.resize(d.GetCount(9));
    for (ChannelPlace& place : in.places) {
        place.pass = d.Get<int32_t>();
        place.slot = d.Get<int32_t>();
        place.data = d.Get<uint8_t>() != 0;
        if (place.pass < 0 || static_cast<size_t>(place.pass) > in.extra.size() || place.slot < 0 ||
            place.slot > 3) {
            return false;
        }
    }
    in.file_type = GetType(d);
    for (host::Rect* r : {&in.windows.data, &in.windows.display}) {
        r->left = d.Get<int32_t>();
        r->top = d.Get<int32_t>();
        r->right = d.Get<int32_t>();
        r->bottom = d.Get<int32_t>();
    }
    const bool has_aspect = d.Get<uint8_t>() != 0;
    const int32_t num = d.Get<int32_t>();
    const uint32_t den = d.Get<uint32_t>();
    in.pixel_aspect.reset();
    if (has_aspect) in.pixel_aspect = host::Ratio{num, den};
    in.format_name = d.GetString();
    in.straight_alpha = d.Get<uint8_t>() != 0;
    if (!GetSpec(d, in.spec)) return false;
    if (in.places.size() != static_cast<size_t>(std::max(in.spec.nchannels, 0))) return false;
    in.parts.resize(d.GetCount(16));
    if (depth_of_parts > 0 && !in.parts.empty()) return false;
    for (InputImage& part : in.parts) {
        if (!GetInput(d, file, part, depth_of_parts + 1)) return false;
    }
    return d.Ok();
}

// ---- Sockets.

/// Sends bytes and, when fd >= 0, the descriptor with them. Never raises SIGPIPE.
bool SendMessage(int socket, const std::string& bytes, int fd) {
    iovec io{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    }
    ssize_t sent;
    do {
        sent = sendmsg(socket, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(bytes.size());
}

/// Receives one message (up to capacity bytes) and the descriptor sent with it (-1: none).
/// Returns the message's size, 0 at the end of the stream, -1 on an error.
ssize_t ReceiveMessage(int socket, std::string& bytes, size_t capacity, int& fd) {
    fd = -1;
    bytes.resize(capacity);
    iovec io{bytes.data(), capacity};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    do {
        got = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    for (cmsghdr* h = CMSG_FIRSTHDR(&message); h != nullptr; h = CMSG_NXTHDR(&message, h)) {
        if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS &&
            h->cmsg_len == CMSG_LEN(sizeof(int))) {
            std::memcpy(&fd, CMSG_DATA(h), sizeof fd);
        }
    }
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return got;
}

void OpenOnNull(int fd, int flags) {
    const int null_fd = open("/dev/null", flags | O_CLOEXEC);
    if (null_fd < 0) return;
    if (null_fd != fd) {
        dup2(null_fd, fd);
        close(null_fd);
    }
}

// ---- The reader process.

/// Runs a request and answers on reply; never returns.
[[noreturn]] void RunReader(const std::string& request, int reply) {
    // The program's first SIGINT or SIGTERM, when it reaches this process too (Ctrl+C reaches
    // the whole process group), ends the read at once; one to the program alone ends it through
    // the helper. Readers' own lines on standard error would break the program's one line.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) signal(s, SIG_DFL);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    OpenOnNull(STDERR_FILENO, O_WRONLY);
    const auto threads = UseThreads(g_threads);

    Decoder d(request.data(), request.size());
    const auto kind = static_cast<RequestKind>(d.Get<uint8_t>());
    const auto depth_code = d.Get<int32_t>();
    const int32_t subimage = d.Get<int32_t>();
    const std::string path = d.GetString();
    const std::string part = d.GetString();
    std::optional<host::PixelDepth> depth;
    if (depth_code >= 0) depth = static_cast<host::PixelDepth>(depth_code);
    if (depth && !IsDepth(*depth)) _exit(70);

    g_shared.fd = memfd_create("lentora-read", MFD_CLOEXEC);
    if (g_shared.fd < 0 || !d.Ok()) _exit(70);
    SetImageAllocator(SharedImage);
    Encoder e;
    InputImage input;
    int32_t frames = 0;
    Status status;
    try {
        status = kind == RequestKind::kMovieFrames
                     ? MovieFramesHere(path, frames)
                     : ReadImageHere(path, depth, input, part, subimage);
    } catch (...) {
        // What a reader throws (a lack of memory above all) fails the read with its status.
        status = StatusOfException(std::current_exception());
        status.message = "cannot read " + host::QuotedName(path) + ": " + status.message;
    }
    e.Put<int32_t>(status.code);
    e.PutString(status.message);
    e.Put<int32_t>(frames);
    e.Put<uint8_t>(status.ok() && kind == RequestKind::kRead ? 1 : 0);
    if (status.ok() && kind == RequestKind::kRead) PutInput(e, input);
    // The description goes after the pixels in the same file.
    const uint64_t offset = g_shared.size;
    const std::string& bytes = e.Bytes();
    if (ftruncate(g_shared.fd, static_cast<off_t>(offset + bytes.size())) != 0 ||
        pwrite(g_shared.fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) !=
            static_cast<ssize_t>(bytes.size())) {
        _exit(71);
    }
    Encoder result;
    result.Put<uint8_t>(static_cast<uint8_t>(ReplyKind::kResult));
    result.Put<uint64_t>(offset);
    result.Put<uint64_t>(bytes.size());
    SendMessage(reply, result.Bytes(), g_shared.fd);
    // The images' mappings and the heap go with the process; nothing needs to be freed.
    _exit(0);
}

// ---- The helper.

/// Largest request: a path and a part name, each at most a few kilobytes.
constexpr size_t kRequestCapacity = 1 << 16;

struct Job {
    pid_t pid;
    int reply;
    bool killed = false;
};

[[noreturn]] void RunHelper(int control) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The helper outlives no program: it ends when the program's end of the socket closes, and
    // ignores the signals that stop the program, which decides about its readers itself.
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(s, SIG_IGN);
    OpenOnNull(STDIN_FILENO, O_RDONLY);
    OpenOnNull(STDOUT_FILENO, O_WRONLY);
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child, nullptr);
    const int children = signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK);
    if (children < 0) _exit(1);
    std::vector<Job> jobs;
    std::string request;
    for (;;) {
        std::vector<pollfd> watched = {{control, POLLIN, 0}, {children, POLLIN, 0}};
        // A killed reader's socket is no longer watched (its hang-up would wake the loop until
        // the reader is reaped).
        for (const Job& job : jobs) watched.push_back({job.killed ? -1 : job.reply, 0, 0});
        if (poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) continue;
            _exit(1);
        }
        if ((watched[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            int reply = -1;
            const ssize_t got = ReceiveMessage(control, request, kRequestCapacity, reply);
            if (got <= 0) {
                // The program is gone: so are its reads, reaped here rather than left to
                // whoever inherits them.
                for (const Job& job : jobs) kill(job.pid, SIGKILL);
                for (const Job& job : jobs) waitpid(job.pid, nullptr, 0);
                _exit(0);
            }
            if (reply >= 0) {
                // OpenImageIO is loaded once, at the first request, so that every reader
                // forked after it starts with its plug-ins found.
                io::PreloadBridge();
                const pid_t pid = fork();
                if (pid == 0) {
                    close(control);
                    close(children);
                    for (const Job& job : jobs) close(job.reply);
                    RunReader(request, reply);
                }
                if (pid < 0) {
                    Encoder e;
                    e.Put<uint8_t>(static_cast<uint8_t>(ReplyKind::kEnded));
                    e.Put<int32_t>(-errno);
                    SendMessage(reply, e.Bytes(), -1);
                    close(reply);
                } else {
                    jobs.push_back({pid, reply});
                }
            }
        }
        // A program that stopped waiting (an interrupt) wants the read to end now.
        // (The jobs watched are the first ones: a request above only appends.)
        for (size_t i = 0; i + 2 < watched.size(); ++i) {
            if ((watched[i + 2].revents & (POLLHUP | POLLERR)) != 0 && !jobs[i].killed) {
                kill(jobs[i].pid, SIGKILL);
                jobs[i].killed = true;
            }
        }
        if ((watched[1].revents & POLLIN) != 0) {
            signalfd_siginfo info;
            while (read(children, &info, sizeof info) == sizeof info) {
            }
            int status = 0;
            pid_t pid;
            while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
                const auto it = std::find_if(jobs.begin(), jobs.end(),
                                             [pid](const Job& job) { return job.pid == pid; });
                if (it == jobs.end()) continue;
                Encoder e;
                e.Put<uint8_t>(static_cast<uint8_t>(ReplyKind::kEnded));
                e.Put<int32_t>(status);
                SendMessage(it->reply, e.Bytes(), -1);
                close(it->reply);
                jobs.erase(it);
            }
        }
    }
}

// ---- The program's side.

/// A request's answer: the reader's result, or why there is none.
Status Ask(const std::string& path, const std::string& request, std::string& result,
           ReplyFile& file) {
    const auto failed = [&](const std::string& why) {
        return Status::Fail(kExitInput, "cannot read " + host::QuotedName(path) + ": " + why);
    };
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        return failed(std::string("cannot start its reader process: ") + std::strerror(errno));
    }
    const int mine = pair[0];
    const bool sent = SendMessage(g_helper, request, pair[1]);
    close(pair[1]);
    if (!sent) {
        close(mine);
        return failed("its reader process cannot be started: the helper process is gone");
    }
    bool have_result = false;
    Status status = failed("its reader process ended without a result");
    for (;;) {
        // Signals go to any of the program's threads, not necessarily this one: the flag is
        // looked at between short waits.
        pollfd watched{mine, POLLIN, 0};
        const int ready = poll(&watched, 1, 50);
        if (Interrupted()) {
            close(mine);
            if (file.fd >= 0) close(file.fd);
            file.fd = -1;
            return Status::Fail(kExitInterrupted, "interrupted");
        }
        if (ready <= 0) continue;
        std::string message;
        int fd = -1;
        if (ReceiveMessage(mine, message, 64, fd) <= 0) break;
        Decoder d(message.data(), message.size());
        const auto kind = static_cast<ReplyKind>(d.Get<uint8_t>());
        if (kind == ReplyKind::kResult && fd >= 0 && !have_result) {
            const uint64_t offset = d.Get<uint64_t>();
            const uint64_t size = d.Get<uint64_t>();
            struct stat st;
            if (d.Ok() && fstat(fd, &st) == 0 && offset <= static_cast<uint64_t>(st.st_size) &&
                size <= static_cast<uint64_t>(st.st_size) - offset) {
                result.resize(size);
                if (pread(fd, result.data(), size, static_cast<off_t>(offset)) ==
                    static_cast<ssize_t>(size)) {
                    file.fd = fd;
                    file.size = offset;
                    have_result = true;
                    fd = -1;
                }
            }
            if (fd >= 0) close(fd);
            // The reader has nothing more to say; the helper kills it if it is still ending.
            break;
        }
        if (fd >= 0) close(fd);
        if (kind == ReplyKind::kEnded) {
            const int32_t code = d.Get<int32_t>();
            if (code < 0) {
                status =
                    failed(std::string("cannot start its reader process: ") + std::strerror(-code));
                if (-code == ENOMEM || -code == EAGAIN) status.code = kExitMemory;
            } else if (WIFSIGNALED(code)) {
                const char* name = sigabbrev_np(WTERMSIG(code));
                status = failed(std::string("its reader crashed on the file (SIG") +
                                (name != nullptr ? name : std::to_string(WTERMSIG(code)).c_str()) +
                                "); the file is damaged or not what its name says");
            } else if (WIFEXITED(code)) {
                status = failed("its reader process ended without a result (exit status " +
                                std::to_string(WEXITSTATUS(code)) + ")");
            }
            break;
        }
    }
    close(mine);
    if (Interrupted()) {
        if (file.fd >= 0) close(file.fd);
        file.fd = -1;
        return Status::Fail(kExitInterrupted, "interrupted");
    }
    return have_result ? Status::Ok() : status;
}

std::string Request(RequestKind kind, const std::string& path,
                    std::optional<host::PixelDepth> depth, const std::string& part,
                    int32_t subimage) {
    Encoder e;
    e.Put<uint8_t>(static_cast<uint8_t>(kind));
    e.Put<int32_t>(depth ? static_cast<int32_t>(*depth) : -1);
    e.Put<int32_t>(subimage);
    e.PutString(path);
    e.PutString(part);
    return e.Bytes();
}

/// Decodes the status at the start of a result.
Status GetStatus(Decoder& d, int32_t& frames, bool& has_input) {
    const int32_t code = d.Get<int32_t>();
    std::string message = d.GetString();
    frames = d.Get<int32_t>();
    has_input = d.Get<uint8_t>() != 0;
    return Status{static_cast<ExitStatus>(code), std::move(message)};
}

}  // namespace

std::unique_ptr<tbb::global_control> UseThreads(int32_t threads) {
    std::unique_ptr<tbb::global_control> limit;
    if (threads > 0) {
        limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                      static_cast<size_t>(threads));
        io::SetPluginThreads(threads);
    }
#if defined(__SANITIZE_THREAD__)
    // OpenImageIO's and OpenEXR's thread pools are not built for the thread sanitizer; in its
    // builds the program's file I/O runs on the calling thread.
    io::SetPluginThreads(1);
#endif
    return limit;
}

void StartReaderHelper(int32_t threads) {
    g_threads = threads;
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer refuses threads in a child of a process that had threads (log4cplus's
    // pool) when it forked: its builds read every file in the program itself.
    return;
#endif
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
    const pid_t pid = fork();
    if (pid == 0) {
        close(pair[0]);
        RunHelper(pair[1]);
    }
    close(pair[1]);
    if (pid < 0) {
        close(pair[0]);
        return;
    }
    g_helper = pair[0];
}

bool ReadsInReaderProcess(const std::string& path) {
    if (g_helper < 0) return false;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st;
    unsigned char head[8] = {};
    ssize_t got = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) got = pread(fd, head, sizeof head, 0);
    close(fd);
    // What cannot be looked at here is left to the reading code's own messages.
    if (got < 0) return false;
    // The core formats' readers are picked by the file's first bytes, whatever its name.
    return io::CoreFormatOfBytes(head, static_cast<size_t>(got)).empty();
}

Status ReadImageInReaderProcess(const std::string& path, std::optional<host::PixelDepth> depth,
                                InputImage& out, const std::string& part_name, int32_t subimage) {
    std::string result;
    ReplyFile file;
    const Status asked =
        Ask(path, Request(RequestKind::kRead, path, depth, part_name, subimage), result, file);
    if (!asked.ok()) return asked;
    Decoder d(result.data(), result.size());
    int32_t frames = 0;
    bool has_input = false;
    Status status = GetStatus(d, frames, has_input);
    bool complete = d.Ok();
    try {
        if (complete && status.ok()) complete = has_input && GetInput(d, file, out);
    } catch (const std::bad_alloc&) {
        out = InputImage{};
        status =
            Status::Fail(kExitMemory, "cannot read " + host::QuotedName(path) + ": out of memory");
    }
    close(file.fd);
    if (!complete) {
        out = InputImage{};
        return Status::Fail(kExitInput, "cannot read " + host::QuotedName(path) +
                                            ": its reader process gave no valid result");
    }
    return status;
}

Status MovieFramesInReaderProcess(const std::string& path, int32_t& frames) {
    frames = 0;
    std::string result;
    ReplyFile file;
    const Status asked =
        Ask(path, Request(RequestKind::kMovieFrames, path, std::nullopt, "", 0), result, file);
    if (!asked.ok()) return asked;
    close(file.fd);
    Decoder d(result.data(), result.size());
    bool has_input = false;
    Status status = GetStatus(d, frames, has_input);
    if (!d.Ok()) {
        frames = 0;
        return Status::Fail(kExitInput, "cannot read " + host::QuotedName(path) +
                                            ": its reader process gave no valid result");
    }
    return status;
}

}  // namespace lentora::cli
