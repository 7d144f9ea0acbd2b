#pragma once
// openssl s_client as a TLS peer: sends the given bytes, then reads until the agent closes.

#include <string>

#include "process.h"

namespace zolt::testing {

struct TlsAnswer {
    int status = -1;
    std::string data;  // what the agent sent back inside TLS
    std::string log;   // s_client's own messages
};

// With `caFile` the certificate must verify against it and name 127.0.0.1.
inline TlsAnswer opensslAsk(int port, const std::string& bytes, const std::string& caFile = {}) {
    TempDir dir;
    std::string in = dir.write("request", bytes);
    std::string cmd =
        "exec /usr/bin/openssl s_client -quiet -connect 127.0.0.1:" + std::to_string(port);
    if (!caFile.empty())
        cmd += " -CAfile '" + caFile + "' -verify_return_error -verify_ip 127.0.0.1";
    cmd += " < '" + in + "'";
    ProcessResult p = runProcess("/bin/sh", {"-c", cmd});
    return {p.status, p.out, p.err};
}

}  // namespace zolt::testing
