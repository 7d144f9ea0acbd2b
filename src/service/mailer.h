#pragma once
// Delivery of reset codes: a mail through an SMTP server (libcurl) when one is configured,
// else one line in the service's log for the operator.

#include <string>
#include <string_view>

#include "core/error.h"

namespace zolt::service {

class Mailer {
  public:
    // `smtpUrl` empty: codes go to the log. "smtp://host:port" or "smtps://user:pass@host".
    Mailer(std::string smtpUrl, std::string from);

    bool smtp() const { return !url_.empty(); }

    // Sends (or logs) the code. The mail is sent with a 20 s time-out.
    Status sendResetCode(std::string_view account, std::string_view email, std::string_view code,
                         std::int64_t minutes);

  private:
    std::string url_;
    std::string from_;
};

}  // namespace zolt::service
