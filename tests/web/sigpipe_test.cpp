// A host with a SIGPIPE handler of its own: the server leaves it installed, and sendfile to a
// client that has gone must still not raise the signal. Its own executable, so that no other
// server has set up the process first.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "web_client.h"
#include "web_fixture.h"

namespace zolt::testing {
namespace {

using namespace std::chrono_literals;

std::atomic<int> pipes{0};

TEST(WebServerSignals, HostHandlerIsKeptAndNeverCalled) {
    struct sigaction sa {};
    sa.sa_handler = [](int) { ++pipes; };
    ASSERT_EQ(::sigaction(SIGPIPE, &sa, nullptr), 0);

    Panel panel;
    {
        int fd = ::open((panel.root + "/huge.bin").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_EQ(::ftruncate(fd, 256LL * 1024 * 1024), 0);
        ::close(fd);
    }
    WebSite site(panel.root, "index.html");
    for (int i = 0; i < 5; ++i) {
        RawClient c(site.port, 4096);
        c.send("GET /huge.bin HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_NE(c.readAtLeast(100, 2s).find("200 OK"), std::string::npos);
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(rawRequest(site.port, "GET", "/style.css").body, "body{color:red}");
    EXPECT_EQ(pipes, 0);

    struct sigaction now {};
    ::sigaction(SIGPIPE, nullptr, &now);
    EXPECT_NE(now.sa_handler, SIG_IGN);
}

}  // namespace
}  // namespace zolt::testing
