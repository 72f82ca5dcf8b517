/* Preloaded into a program under test: notes every write to the environment made on a thread other
 * than the process's first one, a line each ("setenv NAME on THREAD"), in the file named by
 * QV_ENV_WRITE_LOG. Such a write can free the block another thread's getenv is reading. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Points FN at the next definition of NAME: ISO C has no cast from dlsym's object pointer to a
 * function pointer, so the pointer's bytes are copied (POSIX makes the two the same). */
#define RESOLVE(fn, name)                            \
    do {                                             \
        if (!(fn)) {                                 \
            void* found = dlsym(RTLD_NEXT, (name));  \
            memcpy(&(fn), &found, sizeof(fn));       \
        }                                            \
    } while (0)

static void note(const char* call, const char* name) {
    if (syscall(SYS_gettid) == getpid()) return;
    /* Read before the write goes ahead, so the block read here is still the live one. */
    const char* path = getenv("QV_ENV_WRITE_LOG");
    if (!path) return;
    char thread[32] = "?";
    int comm = open("/proc/thread-self/comm", O_RDONLY);
    if (comm >= 0) {
        ssize_t n = read(comm, thread, sizeof thread - 1);
        thread[n > 0 ? n - 1 : 1] = '\0';
        close(comm);
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) return;
    const size_t len = name ? strcspn(name, "=") : 0;
    dprintf(fd, "%s %.*s on %s\n", call, (int)len, name ? name : "", thread);
    close(fd);
}

int setenv(const char* name, const char* value, int overwrite) {
    static int (*real)(const char*, const char*, int);
    RESOLVE(real, "setenv");
    note("setenv", name);
    return real(name, value, overwrite);
}

int unsetenv(const char* name) {
    static int (*real)(const char*);
    RESOLVE(real, "unsetenv");
    note("unsetenv", name);
    return real(name);
}

int putenv(char* assignment) {
    static int (*real)(char*);
    RESOLVE(real, "putenv");
    note("putenv", assignment);
    return real(assignment);
}

int clearenv(void) {
    static int (*real)(void);
    RESOLVE(real, "clearenv");
    note("clearenv", "");
    return real();
}
