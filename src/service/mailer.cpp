#include "service/mailer.h"

#include <curl/curl.h>

#include <cstring>

#include "core/format.h"
#include "core/log.h"

namespace zolt::service {

namespace {

struct Payload {
    std::string text;
    std::size_t at = 0;
};

std::size_t readPayload(char* buf, std::size_t size, std::size_t n, void* ud) {
    auto* p = static_cast<Payload*>(ud);
    std::size_t room = size * n;
    std::size_t left = p->text.size() - p->at;
    std::size_t take = std::min(room, left);
    std::memcpy(buf, p->text.data() + p->at, take);
    p->at += take;
    return take;
}

bool headerSafe(std::string_view s) {
    return s.find_first_of("\r\n") == std::string_view::npos;
}

}  // namespace

Mailer::Mailer(std::string smtpUrl, std::string from)
    : url_(std::move(smtpUrl)), from_(std::move(from)) {}

Status Mailer::sendResetCode(std::string_view account, std::string_view email,
                             std::string_view code, std::int64_t minutes) {
    if (url_.empty()) {
        logf("reset code for {}: {}", account, code);
        return {};
    }
    if (email.empty() || !headerSafe(email) || !headerSafe(account))
        return fail("the account has no usable email address");
    Payload p;
    p.text = fmt::format(
        "From: <{}>\r\nTo: <{}>\r\nSubject: Your password reset code\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n\r\n"
        "The reset code for the account {} is {}\r\n"
        "It is valid for {} minutes and can be used once.\r\n",
        from_, email, account, code, minutes);
    CURL* curl = curl_easy_init();
    if (!curl)
        return fail("mail: curl could not start");
    std::string rcpt = fmt::format("<{}>", email);
    std::string from = fmt::format("<{}>", from_);
    curl_slist* rcpts = curl_slist_append(nullptr, rcpt.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpts);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, readPayload);
    curl_easy_setopt(curl, CURLOPT_READDATA, &p);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
    CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(rcpts);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK)
        return failf("mail: {}", curl_easy_strerror(rc));
    return {};
}

}  // namespace zolt::service
