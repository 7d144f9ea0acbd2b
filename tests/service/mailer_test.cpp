/*
 * Exercises Mailer against a small SMTP server on a thread of the test process, and against the
 * captured log. The peer answers commands while it records the raw bytes, and transcript() waits
 * for the session to end before it hands them over. The tests look for the envelope and the code
 * in that record, and for the code in the log messages.
 */
#include "service/mailer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "log_capture.h"

namespace zolt::service {
namespace {

// A one-message SMTP peer on 127.0.0.1: enough of the protocol for libcurl's client.
class SmtpPeer {
  public:
    // Port 0 lets the kernel pick a free one, which getsockname reads back. The socket listens
    // before the thread starts, so a client may connect before accept is reached.
    SmtpPeer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 1);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The shutdown wakes an accept that is still waiting for a client; otherwise join would not
    // return.
    ~SmtpPeer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int port() const { return port_; }
    // Joining first means serve() has finished writing transcript_. The empty thread leaves
    // something joinable for the destructor or a second call. Blocks until a client has connected
    // and its session is over.
    std::string transcript() {
        thread_.join();
        thread_ = std::thread([] {});
        return transcript_;
    }

  private:
    void serve() {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0)
            return;
        auto say = [&](std::string_view s) { (void)::write(c, s.data(), s.size()); };
        say("220 peer ready\r\n");
        std::string buf;
        bool data = false;
        char chunk[4096];
        for (;;) {
            ssize_t n = ::read(c, chunk, sizeof chunk);
            if (n <= 0)
                break;
            buf.append(chunk, static_cast<std::size_t>(n));
            transcript_.append(chunk, static_cast<std::size_t>(n));
            // One read may bring several commands or part of one, so whole units are cut from buf
            // and the rest waits. "DATA\r\n" gives at = 4, and 6 bytes go; a message ends at a
            // line with a single dot, 5 bytes with its line breaks.
            for (std::size_t at;
                 (at = buf.find(data ? "\r\n.\r\n" : "\r\n")) != std::string::npos;) {
                std::string line = buf.substr(0, at);
                buf.erase(0, at + (data ? 5 : 2));
                if (data) {
                    data = false;
                    say("250 queued\r\n");
                } else if (line.starts_with("EHLO") || line.starts_with("HELO")) {
                    say("250 peer\r\n");
                } else if (line.starts_with("DATA")) {
                    data = true;
                    say("354 go on\r\n");
                } else if (line.starts_with("QUIT")) {
                    say("221 bye\r\n");
                    ::close(c);
                    return;
                } else {
                    say("250 ok\r\n");
                }
            }
        }
        ::close(c);
    }

    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::string transcript_;
};

TEST(Mailer, SendsTheCodeThroughSmtpAndNeverLogsIt) {
    SmtpPeer peer;
    Mailer mailer("smtp://127.0.0.1:" + std::to_string(peer.port()), "service@example.org");
    testing::LogCapture log;
    ASSERT_TRUE(mailer.sendResetCode("carol", "carol@example.org", "48151623", 15));
    std::string t = peer.transcript();
    EXPECT_NE(t.find("MAIL FROM:<service@example.org>"), std::string::npos) << t;
    EXPECT_NE(t.find("RCPT TO:<carol@example.org>"), std::string::npos) << t;
    EXPECT_NE(t.find("The reset code for the account carol is 48151623"), std::string::npos) << t;
    for (const std::string& m : log.messages())
        EXPECT_EQ(m.find("48151623"), std::string::npos) << m;
}

TEST(Mailer, WithoutSmtpTheCodeGoesToTheLogAndBadAddressesAreRefused) {
    testing::LogCapture log;
    Mailer logOnly("", "");
    ASSERT_TRUE(logOnly.sendResetCode("dave", "", "11223344", 15));
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0], "reset code for dave: 11223344");

    Mailer smtp("smtp://127.0.0.1:1", "service@example.org");
    // Both calls must return false: the first address is empty, the second would bring in a header
    // line of its own after the line break.
    EXPECT_FALSE(smtp.sendResetCode("dave", "", "1", 15));
    EXPECT_FALSE(smtp.sendResetCode("dave", "a@b\r\nBcc: x@y", "1", 15));
}

}  // namespace
}  // namespace zolt::service
