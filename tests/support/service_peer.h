#pragma once
// The scriptable HTTPS peer of service_peer.mjs as a fixture: a certificate made by openssl
// for 127.0.0.1, the peer on a port of its own, the script it plays and the requests it saw.

#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent_process.h"
#include "process.h"

namespace zolt::testing {

// A self-signed certificate and key for 127.0.0.1 in `dir`: {cert path, key path}.
inline std::pair<std::string, std::string> makeLoopbackCertificate(const TempDir& dir) {
    std::string cert = dir.path() + "/peer.crt", key = dir.path() + "/peer.key";
    ProcessResult p = runProcess(
        "/usr/bin/openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                             "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj",
                             "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    if (p.status != 0)
        throw std::runtime_error("openssl req failed: " + p.err);
    return {cert, key};
}

class ServicePeer {
  public:
    ServicePeer() {
        auto [cert, key] = makeLoopbackCertificate(dir_);
        cert_ = cert;
        scriptPath_ = dir_.write("script.json", "{}");
        logPath_ = dir_.write("requests.log", "");
        node_ = std::make_unique<AgentProcess>(
            "/usr/bin/node",
            std::vector<std::string>{
                std::string(ZOLT_SOURCE_DIR) + "/tests/support/service_peer.mjs", cert, key,
                scriptPath_, logPath_},
            std::vector<std::string>{});
        if (!node_->waitFor("listening on port "))
            throw std::runtime_error("service peer did not start: " + node_->err());
        port_ = std::stoi(node_->lineAfter("listening on port "));
    }

    int port() const { return port_; }
    const std::string& certificate() const { return cert_; }
    std::string baseURL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/qzapis"; }

    // Replaces the script (routes without the "/qzapis" prefix: it is added here) and forgets
    // the requests seen so far.
    void play(const boost::json::object& routes) {
        boost::json::object full;
        for (const auto& r : routes) {
            std::string k = r.key();
            auto sp = k.find(' ');
            full[k.substr(0, sp + 1) + "/qzapis" + k.substr(sp + 1)] = r.value();
        }
        // A counter in the script makes every play a change, so sequences restart.
        full["#"] = ++plays_;
        std::ofstream(logPath_, std::ios::trunc).flush();
        std::ofstream(scriptPath_, std::ios::trunc) << boost::json::serialize(full);
    }

    // Requests as logged, oldest first: method, path (prefix removed), headers, body, port.
    std::vector<boost::json::object> requests() const {
        std::ifstream in(logPath_);
        std::vector<boost::json::object> out;
        for (std::string line; std::getline(in, line);) {
            auto v = boost::json::parse(line).as_object();
            std::string path(v["path"].as_string());
            if (path.starts_with("/qzapis"))
                v["path"] = path.substr(7);
            out.push_back(std::move(v));
        }
        return out;
    }

  private:
    TempDir dir_;
    std::string cert_, scriptPath_, logPath_;
    std::unique_ptr<AgentProcess> node_;
    int port_ = 0;
    int plays_ = 0;
};

}  // namespace zolt::testing
