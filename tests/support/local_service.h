#pragma once
// A real quenmora-zolt-service for client-side tests: its own data folder, a free port on
// 127.0.0.1, its own certificate, and its log to read reset codes and requests from.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent_process.h"
#include "process.h"

namespace zolt::testing {

class LocalService {
  public:
    explicit LocalService(const std::string& binary, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--data", data(), "--listen", "127.0.0.1:0"};
        args.insert(args.end(), extra.begin(), extra.end());
        proc_ = std::make_unique<AgentProcess>(binary, args, std::vector<std::string>{});
        const std::string marker = "listening on https://";
        if (proc_->waitFor(marker, std::chrono::seconds(60))) {
            std::string where = proc_->lineAfter(marker);  // "127.0.0.1:PORT/qzapis"
            base_ = "https://" + where;
        }
    }

    bool up() const { return !base_.empty(); }
    // The base URL of the calls, ending in "/qzapis".
    const std::string& baseURL() const { return base_; }
    std::string certificate() const { return data() + "/service.crt"; }
    std::string data() const { return dir_.path() + "/data"; }
    std::string log() { return proc_->err(); }

    // How many requests the access log holds for `method` and `path` (below "/qzapis").
    int requests(const std::string& method, const std::string& path) {
        std::string needle = method + " \"/qzapis" + path + "\" ";
        std::string all = log();
        int n = 0;
        for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1))
            ++n;
        return n;
    }

    // The newest reset code logged for `account`; empty when none came in 20 s.
    std::string resetCode(const std::string& account) {
        std::string marker = "reset code for " + account + ": ";
        if (!proc_->waitFor(marker))
            return "";
        std::string all = log();
        auto at = all.rfind(marker);
        at += marker.size();
        return all.substr(at, all.find('\n', at) - at);
    }

  private:
    TempDir dir_;
    std::unique_ptr<AgentProcess> proc_;
    std::string base_;
};

}  // namespace zolt::testing
