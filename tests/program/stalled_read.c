// SPDX-License-Identifier: Apache-2.0
/* A stand-in for a stalled network file system, preloaded into the program by a test: a file
 * whose name contains "stalled-read" opens normally, but any read of it blocks for good, and
 * signals do not end the wait (as on a hard NFS mount). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static const char kMarker[] = "stalled-read";

/* Descriptors opened on a stalled file; a small table is enough for a test. */
static int stalled_fds[64];
static int stalled_count;

static void Remember(const char* path, int fd) {
    if (fd >= 0 && path != NULL && strstr(path, kMarker) != NULL && stalled_count < 64) {
        stalled_fds[stalled_count++] = fd;
    }
}

static void BlockIfStalled(int fd) {
    for (int i = 0; i < stalled_count; ++i) {
        if (stalled_fds[i] == fd) {
            for (;;) pause();
        }
    }
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = (mode_t)va_arg(args, int);
    va_end(args);
    const int fd = NEXT(open)(path, flags, mode);
    Remember(path, fd);
    return fd;
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = (mode_t)va_arg(args, int);
    va_end(args);
    const int fd = NEXT(open64)(path, flags, mode);
    Remember(path, fd);
    return fd;
}

FILE* fopen(const char* path, const char* mode) {
    FILE* file = NEXT(fopen)(path, mode);
    if (file != NULL) Remember(path, fileno(file));
    return file;
}

FILE* fopen64(const char* path, const char* mode) {
    FILE* file = NEXT(fopen64)(path, mode);
    if (file != NULL) Remember(path, fileno(file));
    return file;
}

ssize_t read(int fd, void* data, size_t size) {
    BlockIfStalled(fd);
    return NEXT(read)(fd, data, size);
}

ssize_t pread(int fd, void* data, size_t size, off_t offset) {
    BlockIfStalled(fd);
    return NEXT(pread)(fd, data, size, offset);
}

ssize_t pread64(int fd, void* data, size_t size, off64_t offset) {
    BlockIfStalled(fd);
    return NEXT(pread64)(fd, data, size, offset);
}

size_t fread(void* data, size_t size, size_t count, FILE* file) {
    BlockIfStalled(fileno(file));
    return NEXT(fread)(data, size, count, file);
}
