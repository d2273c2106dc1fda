// qor-time-warp FACTOR COMMAND [ARG...]
//
// Runs COMMAND with its pauses (relative nanosleep and clock_nanosleep calls
// of a second or more) shortened FACTOR times, in the process that runs
// COMMAND and in its threads, also after it has replaced its program (a
// launcher such as valgrind's).
//
// Only pauses of a second or more: the hub's programs pause in whole seconds
// (the watchdog's minute steps, the stick's passes), while the controller
// link's waits for a reply are a tenth of a second and its polls a few
// milliseconds. Those keep their length, as on the hub: shortened, they would
// leave the simulated controller a few milliseconds to answer, which a loaded
// machine misses, and the exchanges would retry or give up where the hub's
// do not.
//
// It works from outside the program: a statically linked program under
// qemu-user preloads nothing, and qemu makes the guest's sleeps as raw system
// calls of its own. A seccomp filter hands each sleep call to this tracer
// (ptrace), which rewrites the requested interval before the call goes on.
// Other processes (the tools the program starts) keep their pauses.
// Absolute-deadline sleeps are left alone.
//
// On the virtual hub's ARM board it runs the same way inside the hub, with a
// static program as COMMAND: qor-watchdog counts its sleeps, not the clock.
//
// Exit status: COMMAND's (a signal that ends it ends this tracer too); 127 when
// it cannot be started.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>

namespace {

#if defined(__x86_64__)
const uint32_t AUDIT_ARCH_HOST = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
const uint32_t AUDIT_ARCH_HOST = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
const uint32_t AUDIT_ARCH_HOST = AUDIT_ARCH_ARM;
#else
#error "qor-time-warp: unknown host architecture"
#endif

[[noreturn]] void die(const char* what)
{
    fprintf(stderr, "qor-time-warp: %s: %s\n", what, strerror(errno));
    exit(127);
}

// A 32-bit system's C library sleeps with the 64-bit-time call first.
#ifdef SYS_clock_nanosleep_time64
const long SLEEP_TIME64 = SYS_clock_nanosleep_time64;
#else
const long SLEEP_TIME64 = -1;
#endif

// The filter: nanosleep and clock_nanosleep go to the tracer, all else runs.
void installFilter()
{
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_HOST, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_nanosleep, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clock_nanosleep, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(SLEEP_TIME64), 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE),
    };
    sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        die("no_new_privs");
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        die("seccomp filter");
}

// Whether `pid` is the command's process or one of its threads: its thread
// group is the root's.
bool inWarpedProcess(pid_t pid, pid_t root)
{
    if (pid == root)
        return true;
    FILE* status = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (status == nullptr)
        return false;
    char line[256];
    long group = -1;
    while (fgets(line, sizeof line, status) != nullptr)
        if (sscanf(line, "Tgid: %ld", &group) == 1)
            break;
    fclose(status);
    return group == root;
}

// The interval of the 64-bit-time call, whatever this system's timespec is.
struct Interval64 {
    int64_t tv_sec;
    int64_t tv_nsec;
};

// Shortens the interval at `address` in the stopped tracee.
template <typename Interval>
void shorten(pid_t pid, uint64_t address, long factor)
{
    Interval interval{};
    iovec local{&interval, sizeof interval};
    iovec remote{reinterpret_cast<void*>(address), sizeof interval};
    if (process_vm_readv(pid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof interval))
        return;
    if (interval.tv_sec < 0 || interval.tv_nsec < 0 || interval.tv_nsec >= 1000000000L)
        return;  // the kernel refuses it as it stands
    if (interval.tv_sec < 1)
        return;  // a wait of the controller link, not a pause
    // 64-bit arithmetic: a long has 32 bits on the hub.
    const int64_t carried = interval.tv_sec % factor;
    interval.tv_sec /= factor;
    interval.tv_nsec = static_cast<decltype(interval.tv_nsec)>((carried * 1000000000LL + interval.tv_nsec) / factor);
    process_vm_writev(pid, &local, 1, &remote, 1, 0);
}

void onSleepCall(pid_t pid, long factor, pid_t root)
{
    __ptrace_syscall_info info{};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0 ||
        info.op != PTRACE_SYSCALL_INFO_SECCOMP || !inWarpedProcess(pid, root))
        return;
    const bool relative = !(info.seccomp.args[1] & TIMER_ABSTIME);
    if (info.seccomp.nr == SYS_nanosleep)
        shorten<timespec>(pid, info.seccomp.args[0], factor);
    else if (info.seccomp.nr == SYS_clock_nanosleep && relative)
        shorten<timespec>(pid, info.seccomp.args[2], factor);
    else if (static_cast<long>(info.seccomp.nr) == SLEEP_TIME64 && relative)
        shorten<Interval64>(pid, info.seccomp.args[2], factor);
}

bool isStopSignal(int signal)
{
    return signal == SIGSTOP || signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
}

[[noreturn]] void endLike(int status)
{
    if (WIFEXITED(status))
        exit(WEXITSTATUS(status));
    const int signal = WTERMSIG(status);
    rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    std::signal(signal, SIG_DFL);
    kill(getpid(), signal);
    exit(128 + signal);
}

}  // namespace

int main(int argc, char** argv)
{
    char* end = nullptr;
    const long factor = argc >= 3 ? strtol(argv[1], &end, 10) : 0;
    if (argc < 3 || *end != '\0' || factor < 1 || factor > 1000000) {
        fprintf(stderr, "usage: qor-time-warp FACTOR COMMAND [ARG...]\n");
        return 2;
    }

    int go[2];
    if (pipe(go) != 0)
        die("pipe");
    const pid_t root = fork();
    if (root < 0)
        die("fork");
    if (root == 0) {
        // Waits until the tracer holds it, so that no filtered call runs untraced.
        close(go[1]);
        char byte;
        if (read(go[0], &byte, 1) != 1)
            _exit(127);
        close(go[0]);
        installFilter();
        execvp(argv[2], argv + 2);
        fprintf(stderr, "qor-time-warp: %s: %s\n", argv[2], strerror(errno));
        _exit(127);
    }
    close(go[0]);
    const long options = PTRACE_O_TRACESECCOMP | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE |
                         PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    if (ptrace(PTRACE_SEIZE, root, nullptr, reinterpret_cast<void*>(options)) != 0)
        die("ptrace");
    if (write(go[1], "g", 1) != 1)
        die("start");
    close(go[1]);

    std::set<pid_t> known{root};
    for (;;) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, __WALL);
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            die("waitpid");
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            if (pid == root)
                endLike(status);
            known.erase(pid);
            continue;
        }
        if (!WIFSTOPPED(status))
            continue;
        const int signal = WSTOPSIG(status);
        const int event = status >> 16;
        const bool isNew = known.insert(pid).second;
        if (event == PTRACE_EVENT_SECCOMP) {
            onSleepCall(pid, factor, root);
            ptrace(PTRACE_CONT, pid, nullptr, nullptr);
        } else if (event == PTRACE_EVENT_STOP) {
            // A new process's first stop, or a group stop, which must last.
            if (!isNew && isStopSignal(signal))
                ptrace(PTRACE_LISTEN, pid, nullptr, nullptr);
            else
                ptrace(PTRACE_CONT, pid, nullptr, nullptr);
        } else if (event != 0) {
            ptrace(PTRACE_CONT, pid, nullptr, nullptr);
        } else {
            ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
        }
    }
}
