// Runs a program under ptrace and counts the system calls that change files,
// in every process and thread the program starts, in the order they reach the
// tracer. With --kill-at N the whole process tree is killed (SIGKILL) just
// before the N-th such call runs, as a power cut or kill -9 would stop it.
//
//   syscall_tracer [--kill-at N] [--allow DIR]... [--log FILE] -- PROGRAM ARGS...
//
// A seccomp filter, inherited by every process and thread, stops only at the
// calls of interest (opens only when they create or truncate), so the rest of
// the run goes at full speed. Each counted call's path (resolved against the
// caller's directory or descriptor) must lie under one of the --allow
// directories; others are reported as "outside". The last line of standard
// output is "calls=N killed=K exit=C outside=M".
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr unsigned kChangingOpenFlags = O_CREAT | O_TRUNC | 020000000;  // O_TMPFILE without O_DIRECTORY

// How a call names the file it changes.
enum class Target { Path, AtPath, Descriptor, Whole };

// One row per counted system call, used both to build the filter and to find the changed path at a
// stop.
struct Watched {
    // An x86-64 system call number, compared with the filter's nr field and with orig_rax at the
    // stop.
    long number;
    const char* name;
    Target target;
    int pathArgument;   // Path/AtPath: the path; AtPath: the directory descriptor is the one before
    int flagsArgument;  // opens: which argument holds the flags (-1: always counts)
};

// The index is that of the changed path. For link and symlink it is the new name (1); for linkat
// it is 3 and for symlinkat 2, so the directory descriptor before it is newdirfd. For
// copy_file_range, index 2 is the output descriptor.
const Watched kWatched[] = {
    {SYS_open, "open", Target::Path, 0, 1},
    {SYS_creat, "creat", Target::Path, 0, -1},
    {SYS_openat, "openat", Target::AtPath, 1, 2},
    {SYS_rename, "rename", Target::Path, 0, -1},
    {SYS_renameat, "renameat", Target::AtPath, 1, -1},
    {SYS_renameat2, "renameat2", Target::AtPath, 1, -1},
    {SYS_unlink, "unlink", Target::Path, 0, -1},
    {SYS_unlinkat, "unlinkat", Target::AtPath, 1, -1},
    {SYS_mkdir, "mkdir", Target::Path, 0, -1},
    {SYS_mkdirat, "mkdirat", Target::AtPath, 1, -1},
    {SYS_rmdir, "rmdir", Target::Path, 0, -1},
    {SYS_link, "link", Target::Path, 1, -1},
    {SYS_linkat, "linkat", Target::AtPath, 3, -1},
    {SYS_symlink, "symlink", Target::Path, 1, -1},
    {SYS_symlinkat, "symlinkat", Target::AtPath, 2, -1},
    {SYS_truncate, "truncate", Target::Path, 0, -1},
    {SYS_ftruncate, "ftruncate", Target::Descriptor, 0, -1},
    {SYS_fallocate, "fallocate", Target::Descriptor, 0, -1},
    {SYS_chmod, "chmod", Target::Path, 0, -1},
    {SYS_fchmod, "fchmod", Target::Descriptor, 0, -1},
    {SYS_fchmodat, "fchmodat", Target::AtPath, 1, -1},
    {SYS_fsync, "fsync", Target::Descriptor, 0, -1},
    {SYS_fdatasync, "fdatasync", Target::Descriptor, 0, -1},
    {SYS_syncfs, "syncfs", Target::Descriptor, 0, -1},
    {SYS_sync, "sync", Target::Whole, 0, -1},
    {SYS_copy_file_range, "copy_file_range", Target::Descriptor, 2, -1},
};

const Watched* watched(long number)
{
    // A linear search over 26 rows. Stops for calls not in the table return nullptr and are only
    // continued.
    for (const Watched& w : kWatched) {
        if (w.number == number)
            return &w;
    }
    return nullptr;
}

// Stops with SECCOMP_RET_TRACE at every watched call; opens only when their
// flags create or truncate.
bool installFilter()
{
    std::vector<sock_filter> program;
    // Calls made with another architecture's numbering are allowed without a stop, so they are
    // never counted.
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    for (const Watched& w : kWatched) {
        if (w.flagsArgument < 0) {
            // On a match, control falls through to RET TRACE. Otherwise the jump skips that one
            // instruction and goes to the next comparison.
            program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, unsigned(w.number), 0, 1));
            program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE));
            continue;
        }
        // A miss skips the whole five-instruction open block.
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, unsigned(w.number), 0, 4));
        // Each argument is 8 bytes wide, so openat's flags (index 2) sit at args + 16. A 32-bit
        // load on x86-64 reads the low half, which holds all the open flags.
        program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, unsigned(offsetof(seccomp_data, args) + 8 * w.flagsArgument)));
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kChangingOpenFlags, 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE));
        // The accumulator now holds flags, not the call number, so the block must return here
        // instead of falling into later comparisons.
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    // With 24 plain rows at 2 instructions, 2 open rows at 5, and 5 fixed instructions, the
    // program has 63 instructions.
    sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
    // The kernel refuses an unprivileged seccomp filter unless no_new_privs is set first.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

std::string readLink(const std::string& path)
{
    char buffer[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
    // readlink does not add a terminator, so the string is built from the n bytes it returned.
    // Failure gives an empty string.
    return n < 0 ? std::string() : std::string(buffer, size_t(n));
}

// Reads a NUL-terminated string from the tracee in 256-byte chunks until it finds the NUL or
// reaches about PATH_MAX. A failed read returns what has been collected so far, which may be
// empty.
std::string readString(pid_t pid, unsigned long address)
{
    std::string text;
    char buffer[256];
    while (text.size() < PATH_MAX) {
        iovec local{buffer, sizeof buffer};
        iovec remote{reinterpret_cast<void*>(address + text.size()), sizeof buffer};
        const ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
        if (n <= 0)
            break;
        const void* end = memchr(buffer, 0, size_t(n));
        if (end) {
            text.append(buffer, size_t(static_cast<const char*>(end) - buffer));
            return text;
        }
        text.append(buffer, size_t(n));
    }
    return text;
}

// The x86-64 system call argument registers: r10 takes the place that rcx has in ordinary calls.
// Any index of 5 or above gives r9.
unsigned long argument(const user_regs_struct& regs, int index)
{
    switch (index) {
    case 0: return regs.rdi;
    case 1: return regs.rsi;
    case 2: return regs.rdx;
    case 3: return regs.r10;
    case 4: return regs.r8;
    default: return regs.r9;
    }
}

std::string descriptorPath(pid_t pid, long fd)
{
    return readLink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd));
}

std::string targetPath(pid_t pid, const Watched& w, const user_regs_struct& regs)
{
    switch (w.target) {
    case Target::Whole:
        return "/";
    case Target::Descriptor:
        // The register is cut to int so that only the low 32 bits count as the descriptor.
        return descriptorPath(pid, long(int(argument(regs, w.pathArgument))));
    case Target::Path:
    case Target::AtPath:
        break;
    }
    const std::string path = readString(pid, argument(regs, w.pathArgument));
    // An absolute path is returned as given. A relative one is joined to the working directory or
    // to the directory descriptor without being normalised. For example, cwd /h and "f" give
    // "/h/f".
    if (!path.empty() && path[0] == '/')
        return path;
    std::string base;
    const int dirfd = w.target == Target::AtPath ? int(argument(regs, w.pathArgument - 1)) : AT_FDCWD;
    base = dirfd == AT_FDCWD ? readLink("/proc/" + std::to_string(pid) + "/cwd") : descriptorPath(pid, dirfd);
    return base + "/" + path;
}

bool under(const std::string& path, const std::string& root)
{
    // Matches whole components: root "/a/b" accepts "/a/b" and "/a/b/c" but not "/a/bc". A root
    // with a trailing slash matches almost nothing, so roots must be given without one.
    return path.compare(0, root.size(), root) == 0 && (path.size() == root.size() || path[root.size()] == '/');
}

struct Options {
    // -1 never matches, because the count is at least 1 when it is compared. A non-numeric
    // --kill-at gives 0, which never matches either.
    long killAt = -1;
    std::vector<std::string> allowed;
    std::string log;
    // Points into argv, at the word after "--".
    char** command = nullptr;
};

bool parse(int argc, char** argv, Options* options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        // "--" must have a program after it. A missing "--", an unknown word or an option without
        // a value makes the parse fail.
        if (word == "--" && i + 1 < argc) {
            options->command = argv + i + 1;
            return true;
        }
        if (i + 1 >= argc)
            return false;
        if (word == "--kill-at")
            options->killAt = std::atol(argv[++i]);
        else if (word == "--allow")
            options->allowed.push_back(argv[++i]);
        else if (word == "--log")
            options->log = argv[++i];
        else
            return false;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, &options)) {
        std::fprintf(stderr, "usage: syscall_tracer [--kill-at N] [--allow DIR]... [--log FILE] -- PROGRAM ARGS...\n");
        return 2;
    }
    const pid_t child = fork();
    if (child < 0)
        return 2;
    if (child == 0) {
        // The child stops itself before installing the filter, so the tracer can set
        // PTRACE_O_TRACESECCOMP first. The filter then survives execvp, and 126 and 127 mark setup
        // and exec failures.
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || raise(SIGSTOP) != 0 || !installFilter())
            _exit(126);
        execvp(options.command[0], options.command);
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status))
        return 2;
    // EXITKILL kills the tracees if the tracer dies. The fork, vfork and clone options attach new
    // processes and threads automatically.
    ptrace(PTRACE_SETOPTIONS, child, nullptr,
           PTRACE_O_TRACESECCOMP | PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK
               | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
    // The initial SIGSTOP is not passed on, since the signal argument is null.
    ptrace(PTRACE_CONT, child, nullptr, nullptr);

    FILE* log = options.log.empty() ? nullptr : std::fopen(options.log.c_str(), "w");
    std::set<pid_t> tracees{child};
    long calls = 0;
    bool killed = false;
    int exitCode = -1;
    std::vector<std::string> outside;
    while (!tracees.empty()) {
        // __WALL is needed to wait for threads created by clone as well as for processes.
        const pid_t pid = waitpid(-1, &status, __WALL);
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            tracees.erase(pid);
            if (pid == child)
                exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            continue;
        }
        if (!WIFSTOPPED(status))
            continue;
        tracees.insert(pid);  // a new process or thread reports here first
        // After the kill, any further stops belong to dying or new tracees. They get SIGKILL too,
        // and the loop ends once every tracee has been reaped.
        if (killed) {
            kill(pid, SIGKILL);
            continue;
        }
        const int signal = WSTOPSIG(status);
        // Event stops carry the PTRACE_EVENT code in bits 16 and up. Plain signal stops carry 0
        // there.
        const int event = status >> 16;
        int deliver = 0;
        if (event == PTRACE_EVENT_SECCOMP) {
            user_regs_struct regs{};
            ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
            // At a seccomp stop the call number is in orig_rax, because rax is set aside for the
            // return value.
            const Watched* w = watched(long(regs.orig_rax));
            if (w) {
                ++calls;
                const std::string path = targetPath(pid, *w, regs);
                if (calls == options.killAt) {
                    killed = true;
                    for (pid_t tracee : tracees)
                        kill(tracee, SIGKILL);
                    // The tracee is not continued, so the N-th call never runs. For example, with
                    // --kill-at 3 only two counted calls take effect, and the third is not logged.
                    continue;
                }
                if (log)
                    std::fprintf(log, "%ld %d %s %s\n", calls, pid, w->name, path.c_str());
                // Device paths are always counted as inside.
                bool allowed = path.rfind("/dev/", 0) == 0;  // /dev/null, terminals
                for (const std::string& root : options.allowed)
                    allowed = allowed || under(path, root);
                if (!allowed)
                    outside.push_back(std::string(w->name) + " " + path);
            }
        } else if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK || event == PTRACE_EVENT_CLONE) {
            unsigned long newPid = 0;
            ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &newPid);
            tracees.insert(pid_t(newPid));
        } else if (event == 0 && signal != SIGSTOP && signal != SIGTRAP) {
            deliver = signal;  // a real signal for the tracee
        }
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(long(deliver)));
    }
    if (log)
        std::fclose(log);
    // The outside lines are printed before the summary so the summary stays the last line of
    // output.
    for (const std::string& line : outside)
        std::printf("outside: %s\n", line.c_str());
    std::printf("calls=%ld killed=%d exit=%d outside=%zu\n", calls, killed ? 1 : 0, exitCode, outside.size());
    // The tracer's own status is always 0 after a run. The program's status is in exit=, which is
    // -1 if its end was never seen.
    return 0;
}
