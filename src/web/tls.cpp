#include "web/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>

#include "core/format.h"
#include "web/tls_impl.h"

namespace zolt {

namespace asio = boost::asio;

namespace {

constexpr const char* tls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

}  // namespace

Result<std::shared_ptr<TlsContext>> makeTlsContext(const TlsCertificate& certificate) {
    try {
        auto c = std::make_shared<TlsContext>();
        SSL_CTX* native = c->ctx.native_handle();
        if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1)
            return fail("tls: cannot set the lowest version");
        // Client-started renegotiation only costs the server work.
        SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
        // TLS 1.2: forward-secret key exchange and AEAD ciphers only (no CBC, so nothing for
        // LUCKY13 or BEAST); every tablet browser of the last decade has them. TLS 1.3 keeps
        // OpenSSL's defaults, which are all of that kind.
        if (SSL_CTX_set_cipher_list(native, tls12Ciphers) != 1)
            return fail("tls: cannot set the cipher list");
        boost::system::error_code ec;
        c->ctx.use_certificate_chain(asio::buffer(certificate.certificatePem), ec);
        if (!ec)
            c->ctx.use_private_key(asio::buffer(certificate.keyPem), asio::ssl::context::pem, ec);
        if (ec)
            return failf("tls: {}", ec.message());
        if (SSL_CTX_check_private_key(native) != 1)
            return fail("tls: private key does not match the certificate");
        return c;
    } catch (const std::exception& e) {
        return failf("tls: {}", e.what());
    }
}

void SecureStart::operator()(conn::tcp::socket sock, std::string peer,
                             std::shared_ptr<const conn::ServeShared> shared) const {
    // As startPlainConn does for plain sockets, with the TLS stream in the connection.
    auto c = std::shared_ptr<conn::Conn<TlsStream>>(
        new conn::Conn<TlsStream>(shared->deadlines, std::move(sock), context));
    auto ex = c->stream.get_executor();
    asio::co_spawn(ex, conn::serveConn(std::move(c), std::move(shared), std::move(peer)),
                   asio::detached);
}

Result<Listener> secureListener(Listener plain, std::shared_ptr<TlsContext> context) {
    if (!plain.impl() || !context) {
        plain.close();
        return fail("secure listener: nothing to wrap");
    }
    plain.impl()->secure = true;
    plain.impl()->start = SecureStart{std::move(context)};
    return plain;
}

Result<Listener> secureListener(Listener plain, CertificateStore& store) {
    Result<std::shared_ptr<const TlsCertificate>> cert = store.get();
    if (!cert) {
        plain.close();
        return std::unexpected(cert.error());
    }
    Result<std::shared_ptr<TlsContext>> ctx = makeTlsContext(**cert);
    if (!ctx) {
        plain.close();
        return std::unexpected(ctx.error());
    }
    return secureListener(std::move(plain), std::move(*ctx));
}

}  // namespace zolt
