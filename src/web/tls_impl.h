#pragma once
// Inside the TLS layer: the context, the TLS stream over an accepted socket, and how a
// secure listener starts a command connection. Only listener code includes this header.

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <memory>
#include <string>

#include "listen/conn_impl.h"
#include "listen/listener_impl.h"
#include "web/tls.h"

namespace zolt {

class TlsContext {
  public:
    boost::asio::ssl::context ctx{boost::asio::ssl::context::tls_server};
};

// A TLS stream that keeps its context alive for as long as the connection lives.
class TlsStream : public boost::asio::ssl::stream<boost::asio::ip::tcp::socket> {
  public:
    TlsStream(boost::asio::ip::tcp::socket&& sock, std::shared_ptr<TlsContext> ctx)
        : boost::asio::ssl::stream<boost::asio::ip::tcp::socket>(std::move(sock), ctx->ctx),
          ctx_(std::move(ctx)) {}

  private:
    std::shared_ptr<TlsContext> ctx_;
};

// The accepted-socket starter of a secure listener. The website server reads the context
// back from it (Listener::Impl::start holds one of these once the listener is secure).
struct SecureStart {
    std::shared_ptr<TlsContext> context;
    void operator()(conn::tcp::socket sock, std::string peer,
                    std::shared_ptr<const conn::ServeShared> shared) const;
};

}  // namespace zolt

namespace zolt::conn {

template <>
struct StreamTraits<TlsStream> {
    static tcp::socket& socket(TlsStream& s) { return s.next_layer(); }
    static asio::awaitable<error_code> handshake(TlsStream& s) {
        auto [ec] = co_await s.async_handshake(boost::asio::ssl::stream_base::server,
                                               asio::as_tuple(asio::use_awaitable));
        co_return ec;
    }
};

}  // namespace zolt::conn
