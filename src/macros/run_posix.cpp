#include "macros/run.h"

#if defined(__unix__) || defined(__APPLE__)

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/format.h"

extern char** environ;

namespace zolt {

namespace {

// Children whose waiter thread could not be made; every later start tries to reap them.
struct Pending {
    std::mutex mu;
    std::vector<pid_t> pids;
};

Pending& pending() {
    static Pending* p = new Pending;  // never destroyed: waiters may run during exit
    return *p;
}

void reapFinishedPending() {
    Pending& p = pending();
    std::lock_guard lock(p.mu);
    std::erase_if(p.pids, [](pid_t pid) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        return r == pid || (r < 0 && errno == ECHILD);
    });
}

// Reaping: one detached thread per child blocks in waitpid on exactly that pid. A SIGCHLD
// handler or waitpid(-1) would take over the whole process's children (and its signal
// disposition); a double spawn would hide exec errors from the caller and leave the command
// without a parent we know of. A waiting thread costs little more than its (mostly untouched)
// stack while the command runs, and ends with it.
void reapInBackground(pid_t pid) {
    try {
        std::thread([pid] {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        std::lock_guard lock(pending().mu);
        pending().pids.push_back(pid);
    }
}

struct FileActions {
    posix_spawn_file_actions_t fa;
    int rc;
    FileActions() : rc(posix_spawn_file_actions_init(&fa)) {}
    ~FileActions() {
        if (rc == 0)
            posix_spawn_file_actions_destroy(&fa);
    }
};

struct SpawnAttr {
    posix_spawnattr_t attr;
    int rc;
    SpawnAttr() : rc(posix_spawnattr_init(&attr)) {}
    ~SpawnAttr() {
        if (rc == 0)
            posix_spawnattr_destroy(&attr);
    }
};

int prepare(FileActions& fa, SpawnAttr& sa) {
    if (fa.rc != 0)
        return fa.rc;
    if (sa.rc != 0)
        return sa.rc;
    for (int fd = 0; fd <= 2; ++fd) {
        int mode = fd == 0 ? O_RDONLY : O_WRONLY;
        if (int rc = posix_spawn_file_actions_addopen(&fa.fa, fd, "/dev/null", mode, 0))
            return rc;
    }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Listening sockets and files the agent opened without O_CLOEXEC must not live on in a
    // command that outlasts the agent (a port would stay taken).
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3))
        return rc;
#endif
    // A fresh session, so the command is not tied to the agent's terminal or process group;
    // and default signal state, whatever the agent blocks or ignores (SIGPIPE, say).
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_SETSID
    flags |= POSIX_SPAWN_SETSID;
#endif
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    if (int rc = posix_spawnattr_setsigmask(&sa.attr, &none))
        return rc;
    if (int rc = posix_spawnattr_setsigdefault(&sa.attr, &all))
        return rc;
    return posix_spawnattr_setflags(&sa.attr, flags);
}

}  // namespace

Status startDetached(const std::string& program, const std::vector<std::string>& args) {
    for (const std::string& a : args) {
        if (a.find('\0') != std::string::npos)
            return fail("argument contains a NUL byte");
    }
    reapFinishedPending();

    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    FileActions fa;
    SpawnAttr sa;
    if (int rc = prepare(fa, sa))
        return failf("start {}: {}", program, std::generic_category().message(rc));
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &fa.fa, &sa.attr, argv.data(), environ);
    if (rc != 0)
        return failf("start {}: {}", program, std::generic_category().message(rc));
    reapInBackground(pid);
    return {};
}

Status runShell(const std::string& commandLine) {
    // The shell would see the line cut at the first NUL: refuse rather than run a part of it.
    if (commandLine.find('\0') != std::string::npos)
        return fail("command line contains a NUL byte");
    return startDetached("/bin/sh", {"sh", "-c", commandLine});
}

}  // namespace zolt

#endif
