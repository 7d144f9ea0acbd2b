// Starting the website under a descriptor limit: whichever step runs out, the caller hears of
// it, nothing stays open and the port is free again.

#include "agent/runtime.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>

#include <fstream>
#include <set>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "../listen/test_client.h"
#include "../web/web_client.h"
#include "bundle/zip.h"
#include "log_capture.h"

namespace zolt {
namespace {

using namespace std::chrono_literals;

std::set<int> openDescriptors() {
    std::set<int> out;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        int own = ::dirfd(d);
        while (dirent* e = ::readdir(d)) {
            int fd = std::atoi(e->d_name);
            if (e->d_name[0] != '.' && fd != own)
                out.insert(fd);
        }
        ::closedir(d);
    }
    return out;
}

// Lowers the soft limit so that exactly `more` further descriptors can be opened.
class DescriptorLimit {
  public:
    explicit DescriptorLimit(int more) {
        ::getrlimit(RLIMIT_NOFILE, &old_);
        std::set<int> open = openDescriptors();
        rlim_t limit = 0;
        for (int free = 0;; ++limit) {
            if (!open.count(static_cast<int>(limit))) {
                if (free == more)
                    break;
                ++free;
            }
        }
        rlimit lower = old_;
        lower.rlim_cur = limit;
        ::setrlimit(RLIMIT_NOFILE, &lower);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }

  private:
    rlimit old_{};
};

TEST(StartLimits, EveryFailureIsReportedAndNothingStaysOpen) {
    testing::LogCapture logs;
    NetContext net(2);
    auto dir = makeTempDir();
    ASSERT_TRUE(dir);
    std::ofstream(*dir + "/index.html") << "<html><head></head><body>page</body></html>";
    std::ofstream(*dir + "/style.css") << "body{color:red}";
    // UBSan checks each dynamic type once, and that check needs descriptors of its own: a
    // first start and close without a limit makes the types known.
    {
        RuntimeOptions o;
        auto rt = runtime::create(net, o);
        rt->setSource(nullptr, *dir, "index.html", "");
        ASSERT_TRUE(rt->serveWeb(testing::freePort()));
        rt->close();
        boost::system::error_code probe(EMFILE, boost::system::system_category());
        EXPECT_FALSE(probe.message().empty());
        EXPECT_TRUE(probe == boost::asio::error::no_descriptors);
        EXPECT_FALSE(probe == boost::asio::error::eof);
        try {
            throw boost::system::system_error(probe);
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()), "");
        }
    }
    const std::set<int> before = openDescriptors();

    int failures = 0, successes = 0;
    for (int more = 0; more < 40 && successes < 2; ++more) {
        SCOPED_TRACE(more);
        RuntimeOptions o;
        o.serve.peerAllowed = [](const IPAddr&) { return true; };
        auto rt = runtime::create(net, o);
        rt->setSource(nullptr, *dir, "index.html", "");
        int port = testing::freePort();
        logs.clear();
        Status st;
        {
            DescriptorLimit limit(more);
            st = rt->serveWeb(port);
        }
        if (st) {
            ++successes;
            // Started means serving, not a server that accepts into its backlog and is dead.
            EXPECT_EQ(testing::rawRequest(port, "GET", "/style.css").body, "body{color:red}");
        } else {
            ++failures;
            EXPECT_EQ(rt->ports().second, 0);
            if (st.error().message.starts_with("web server: ")) {
                bool logged = false;
                for (const std::string& m : logs.messages())
                    logged |= m == "web server stopped: " + st.error().message.substr(
                                                                std::string("web server: ").size());
                EXPECT_TRUE(logged) << st.error().message;
            }
        }
        rt->close();
        rt.reset();
        // Free for the next bind of the agent (the answer above may have left a TIME_WAIT).
        Result<Listener> again = Listener::open(net, "", port);
        EXPECT_TRUE(again) << again.error().message;
        if (again)
            again->close();
        std::set<int> now;
        for (int i = 0; i < 200 && (now = openDescriptors()) != before; ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(now, before);
    }
    EXPECT_GT(failures, 2);
    EXPECT_EQ(successes, 2);
    removeTempDir(*dir);
}

}  // namespace
}  // namespace zolt
