// Request bodies for every route of the service, on a real SQLite database with one known
// account, so that the signed-in paths are reached too, and the thumbnail header reader. No
// input may crash the service or get a 5xx reply.

#include <sodium.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "core/log.h"
#include "service/intake.h"
#include "service/service.h"

namespace {

using namespace zolt::service;

Service& service() {
    static std::unique_ptr<Service> svc = [] {
        zolt::setLogOutput([](std::string_view) {});
        char dir[] = "/tmp/zolt-fuzz-service-XXXXXX";
        if (!::mkdtemp(dir))
            std::abort();
        auto store = Store::open(std::string("sqlite:") + dir + "/service.db", 1);
        if (!store)
            std::abort();
        ServiceConfig cfg;
        cfg.dataDir = dir;
        cfg.moderators = {"fuzzer"};
        cfg.maxZip = 64 * 1024;
        cfg.workers = 1;
        // Every input comes from one address: no per-address limits, so that registration
        // and reset requests keep reaching their code.
        cfg.registrationsPerHour = 0;
        cfg.resetsPerHour = 0;
        cfg.hashCost = {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN};
        auto s = std::make_unique<Service>(std::move(cfg), *store);
        // A moderator's name is the operator's to give.
        if (!addAccount(*s, "fuzzer", "password1", ""))
            std::abort();
        return s;
    }();
    return *svc;
}

const char* const routes[][2] = {
    {"POST", "/qzapis/auth/register"},        {"POST", "/qzapis/auth/login"},
    {"POST", "/qzapis/auth/forgot"},          {"POST", "/qzapis/auth/reset"},
    {"POST", "/qzapis/auth/profile"},         {"POST", "/qzapis/auth/profile/update"},
    {"POST", "/qzapis/panels/list"},          {"POST", "/qzapis/panels/upload/part"},
    {"POST", "/qzapis/panels/a.zip/vote"},    {"GET", "/qzapis/panels"},
    {"GET", "/qzapis/panels/a.zip/conf"},     {"GET", "/qzapis/panels/a.zip/thumbnail"},
    {"GET", "/qzapis/panels/a.zip/download"}, {"GET", "/qzapis/health"},
    {"POST", "/qzapis/panels/cards"},         {"POST", "/qzapis/panels/a.zip/withdraw"},
    {"POST", "/qzapis/panels/a.zip/report"},  {"POST", "/qzapis/panels/a.zip/reports"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t n = sizeof routes / sizeof routes[0];
    std::string method = routes[data[0] % n][0];
    std::string target = routes[data[0] % n][1];
    std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    // The thumbnail header reader on its own.
    if (data[0] == 0xEF) {
        (void)headerSize(body);
        return 0;
    }
    // A second form: the bytes as a path below /qzapis/panels/.
    if (data[0] >= 0xF0) {
        method = "GET";
        target = "/qzapis/panels/" + body;
        body.clear();
    } else if (data[0] >= 0xE8) {
        // A third: the bytes as the search query of the list or the cards.
        method = "GET";
        target = (data[0] & 1 ? "/qzapis/panels/cards?" : "/qzapis/panels?") + body;
        body.clear();
    }
    zolt::WebReply r = service().handle({method, target, body, "127.0.0.1"});
    if (r.status >= 500 || r.status < 200)
        std::abort();
    return 0;
}
