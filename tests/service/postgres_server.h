#pragma once
// A throw-away PostgreSQL server for the tests: Debian's initdb and pg_ctl in a temporary
// folder, run as an unprivileged user (nobody) when the tests run as root, reachable only
// through a Unix socket in that folder. Every test gets a database of its own.

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace zolt::testing {

class PostgresServer {
  public:
    // The server shared by the tests of this process, started on first use; nullptr (and
    // the reason in `why`) when PostgreSQL is not installed or does not start.
    static PostgresServer* shared(std::string* why = nullptr) {
        static std::string reason;
        static std::unique_ptr<PostgresServer> server = [] {
            auto s = std::unique_ptr<PostgresServer>(new PostgresServer());
            if (!s->start(reason))
                s.reset();
            return s;
        }();
        if (why)
            *why = reason;
        return server.get();
    }

    ~PostgresServer() {
        if (started_)
            run({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "immediate", "stop"});
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // A fresh empty database and its connection URL.
    std::string newDatabase() {
        static std::atomic<int> n{0};
        std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(++n);
        auto r = runProcess(bin_ + "/createdb", {"-h", dir_, "-U", "zolt", name});
        if (r.status != 0)
            return {};
        return "postgresql://zolt@/" + name + "?host=" + dir_;
    }

    const std::string& socketDir() const { return dir_; }

  private:
    PostgresServer() = default;

    ProcessResult run(std::vector<std::string> args) {
        std::string program = args.front();
        args.erase(args.begin());
        if (::geteuid() == 0) {
            args.insert(args.begin(), {"-u", "nobody", "--", program});
            program = "/usr/sbin/runuser";
        }
        return runProcess(program, args, {}, std::chrono::seconds(60));
    }

    bool start(std::string& why) {
        bin_ = "/usr/lib/postgresql/15/bin";
        if (!std::filesystem::exists(bin_ + "/initdb") ||
            !std::filesystem::exists(bin_ + "/pg_ctl")) {
            why = "PostgreSQL is not installed (" + bin_ + ")";
            return false;
        }
        char tmpl[] = "/tmp/zolt-pg-XXXXXX";
        if (!::mkdtemp(tmpl)) {
            why = "mkdtemp failed";
            return false;
        }
        dir_ = tmpl;
        if (::geteuid() == 0) {
            struct passwd* pw = ::getpwnam("nobody");
            if (!pw || ::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
                why = "cannot hand the folder to nobody";
                return false;
            }
        }
        auto init = run({bin_ + "/initdb", "-D", dir_ + "/data", "-A", "trust", "-U", "zolt", "-E",
                         "UTF8", "--no-sync"});
        if (init.status != 0) {
            why = "initdb failed: " + init.err;
            return false;
        }
        auto up = run({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/log", "-w", "-o",
                       "-k " + dir_ + " -c listen_addresses= -c fsync=off -c max_connections=200",
                       "start"});
        if (up.status != 0) {
            why = "pg_ctl start failed: " + up.err + up.out;
            return false;
        }
        started_ = true;
        return true;
    }

    std::string bin_;
    std::string dir_;
    bool started_ = false;
};

}  // namespace zolt::testing
