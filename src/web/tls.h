#pragma once
// TLS for both listeners: a server context with the self-signed certificate (TLS 1.2 and
// up, no ALPN, no client certificates) and the wrapping of a bound listener.

#include <memory>

#include "core/error.h"
#include "listen/server.h"
#include "web/certificate.h"

namespace zolt {

// A server TLS context; its definition stays with the TLS code.
class TlsContext;

// Builds a server context from the certificate's two PEM texts.
Result<std::shared_ptr<TlsContext>> makeTlsContext(const TlsCertificate& certificate);

// Wraps a bound, not yet served listener: every connection it accepts then runs the server
// side of a TLS handshake on its own task, before the first byte is read, whether the
// command server (serveListener) or the website server (WebServer::start) serves it. The
// certificate comes from `store` (made or reused); on any error the plain listener is
// closed and the error returned.
Result<Listener> secureListener(Listener plain,
                                CertificateStore& store = CertificateStore::process());

// The same with a context made beforehand.
Result<Listener> secureListener(Listener plain, std::shared_ptr<TlsContext> context);

}  // namespace zolt
