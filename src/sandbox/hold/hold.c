/* The first program of a sandbox container whose mounts must be proved before anything of the
 * image runs. It waits for one line on its standard input, which the daemon writes only once the
 * container's mounts are the objects the guard approved, then replaces itself with the rest of its
 * arguments: the image's own entrypoint followed by the run line's command, searched on the
 * container's PATH as the engine would. Any other line, or the end of the input (the container is
 * being removed), ends it with status 125 and nothing else run.
 *
 * Built freestanding and static (no C library: the image may have none), for x86-64 and AArch64. */

typedef unsigned long usize;

#if defined(__x86_64__)
#define SYS_READ 0
#define SYS_WRITE 1
#define SYS_EXECVE 59
#define SYS_EXIT 60
static long sys3(long n, long a, long b, long c) {
    long r;
    __asm__ volatile("syscall" : "=a"(r) : "a"(n), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
    return r;
}
#elif defined(__aarch64__)
#define SYS_READ 63
#define SYS_WRITE 64
#define SYS_EXECVE 221
#define SYS_EXIT 93
static long sys3(long n, long a, long b, long c) {
    register long x8 __asm__("x8") = n;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2) : "memory");
    return x0;
}
#else
#error "the sandbox holder knows the system calls of x86-64 and AArch64 only"
#endif

#define GO "tarn-sandbox-proceed"
#define ENOENT 2
#define EACCES 13
#define ENOTDIR 20

static usize len(const char* s) {
    usize n = 0;
    while (s[n]) ++n;
    return n;
}

static void say(const char* s) { sys3(SYS_WRITE, 2, (long)s, (long)len(s)); }

static __attribute__((noreturn)) void leave(int status) {
    for (;;) sys3(SYS_EXIT, status, 0, 0);
}

static int starts(const char* s, const char* prefix) {
    while (*prefix)
        if (*s++ != *prefix++) return 0;
    return 1;
}

static void hold(void) {
    char line[64];
    usize n = 0;
    for (;;) {
        char c;
        /* One byte at a time: what follows the line is the agent's, not ours. */
        long got = sys3(SYS_READ, 0, (long)&c, 1);
        if (got == -4) continue; /* EINTR */
        if (got <= 0) {
            say("tarn sandbox: released by nobody; nothing of the image was run\n");
            leave(125);
        }
        if (c == '\n') break;
        if (n + 1 >= sizeof line) {
            say("tarn sandbox: an unexpected first line; nothing of the image was run\n");
            leave(125);
        }
        line[n++] = c;
    }
    line[n] = 0;
    const char* go = GO;
    usize i = 0;
    for (; go[i] && line[i] == go[i]; ++i) {}
    if (go[i] || line[i]) {
        say("tarn sandbox: an unexpected first line; nothing of the image was run\n");
        leave(125);
    }
}

static __attribute__((noreturn)) void run(char** argv, char** envp) {
    const char* name = argv[0];
    for (const char* p = name; *p; ++p)
        if (*p == '/') {
            long r = sys3(SYS_EXECVE, (long)name, (long)argv, (long)envp);
            say("tarn sandbox: cannot run ");
            say(name);
            say("\n");
            leave(r == -ENOENT ? 127 : 126);
        }
    const char* path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    for (char** e = envp; *e; ++e)
        if (starts(*e, "PATH=")) path = *e + 5;
    char buf[4096];
    usize name_len = len(name);
    int denied = 0;
    for (const char* dir = path;;) {
        const char* end = dir;
        while (*end && *end != ':') ++end;
        usize dir_len = (usize)(end - dir);
        if (dir_len + 1 + name_len + 1 <= sizeof buf) {
            usize k = 0;
            for (usize j = 0; j < dir_len; ++j) buf[k++] = dir[j];
            if (dir_len == 0) buf[k++] = '.';
            buf[k++] = '/';
            for (usize j = 0; j < name_len; ++j) buf[k++] = name[j];
            buf[k] = 0;
            long r = sys3(SYS_EXECVE, (long)buf, (long)argv, (long)envp);
            if (r == -EACCES) denied = 1;
            else if (r != -ENOENT && r != -ENOTDIR) break;
        }
        if (!*end) break;
        dir = end + 1;
    }
    say("tarn sandbox: cannot run ");
    say(name);
    say("\n");
    leave(denied ? 126 : 127);
}

/* Called from _start with the initial stack: argc, the arguments, a null, the environment. */
__attribute__((noreturn, used)) void hold_main(long* stack) {
    long argc = stack[0];
    char** argv = (char**)(stack + 1);
    char** envp = argv + argc + 1;
    if (argc < 2) {
        say("tarn sandbox: nothing to run\n");
        leave(125);
    }
    hold();
    run(argv + 1, envp);
}

#if defined(__x86_64__)
__asm__(".globl _start\n_start:\n  mov %rsp, %rdi\n  and $-16, %rsp\n  call hold_main\n");
#else
__asm__(".globl _start\n_start:\n  mov x0, sp\n  and sp, x0, #-16\n  bl hold_main\n");
#endif
