#pragma once
// A test fixture with one scriptable service peer per test suite and the client pointed at
// it, trusting the peer's own certificate.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "auth/service_config.h"
#include "service_peer.h"

namespace zolt::testing {

inline boost::json::object routes(std::string_view json) {
    return boost::json::parse(json).as_object();
}

class PeerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { peer = new ServicePeer(); }
    static void TearDownTestSuite() {
        delete peer;
        peer = nullptr;
    }
    void SetUp() override { setServiceConfig(config()); }
    void TearDown() override { setServiceConfig({}); }

    static serviceConfig config() {
        serviceConfig cfg;
        cfg.BaseURL = peer->baseURL();
        cfg.CAFile = peer->certificate();
        return cfg;
    }
    static boost::json::object body(boost::json::object& request) {
        return boost::json::parse(request["body"].as_string()).as_object();
    }

    static inline ServicePeer* peer = nullptr;
};

}  // namespace zolt::testing
