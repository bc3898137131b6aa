// SPDX-License-Identifier: Apache-2.0
/* A stand-in for a GIF reader that crashes or hangs. Preloaded into the program, it replaces
 * giflib's DGifOpen, which OpenImageIO's GIF reader calls to open a file. LENTORA_TEST_GIF says
 * what it does: "fpe" divides by zero (SIGFPE, as mutated GIFs did inside the reader), "segv"
 * writes through a null pointer, "hang" writes its process id to the file named by
 * LENTORA_TEST_GIF_PID and waits for ever; unset, the real DGifOpen runs. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef void* (*OpenFunction)(void*, void*, int*);

__attribute__((visibility("default"), no_sanitize("undefined"))) void* DGifOpen(void* user,
                                                                                void* read,
                                                                                int* error) {
    const char* what = getenv("LENTORA_TEST_GIF");
    if (what != NULL && strcmp(what, "fpe") == 0) {
        volatile int zero = 0;
        return (void*)(long)(1 / zero);
    }
    if (what != NULL && strcmp(what, "segv") == 0) {
        volatile int* nowhere = NULL;
        *nowhere = 1;
    }
    if (what != NULL && strcmp(what, "hang") == 0) {
        const char* pid_file = getenv("LENTORA_TEST_GIF_PID");
        FILE* f = pid_file != NULL ? fopen(pid_file, "w") : NULL;
        if (f != NULL) {
            fprintf(f, "%d\n", (int)getpid());
            fclose(f);
        }
        for (;;) pause();
    }
    OpenFunction real = (OpenFunction)dlsym(RTLD_NEXT, "DGifOpen");
    return real != NULL ? real(user, read, error) : NULL;
}
