/*
 * Runs one blocking exchange per call of fetch, on a curl handle of its own, and returns the reply
 * by value. During the transfer the two callbacks write straight into that reply through the
 * pointers set as WRITEDATA and HEADERDATA. A failed transfer does not throw: callers read error,
 * and status stays 0 when no response arrived.
 */
#pragma once
// A small libcurl client for the service's process tests: one request, certificate checks
// on, the reply's status, headers and body.

#include <curl/curl.h>

#include <map>
#include <string>

#include "core/strings.h"

namespace zolt::testing {

struct HttpReply {
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string error;                           // transport failure, empty on success
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::string body;
    std::string caFile;  // trusted certificate; empty for plain HTTP
    long tlsMax = 0;     // CURL_SSLVERSION_MAX_* to cap the TLS version
};

// libcurl may deliver a body in several chunks, so this appends; a return other than s * n would
// abort the transfer.
inline std::size_t collectBody(char* p, std::size_t s, std::size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, s * n);
    return s * n;
}

// Gets one header line per call. The status line and the closing blank line are skipped for want
// of a colon, and a repeated name keeps its last value.
inline std::size_t collectHeader(char* p, std::size_t s, std::size_t n, void* ud) {
    std::string line(p, s * n);
    auto colon = line.find(':');
    if (colon != std::string::npos)
        (*static_cast<std::map<std::string, std::string>*>(
            ud))[toLowerAscii(line.substr(0, colon))] =
            std::string(trimSpace(line.substr(colon + 1)));
    return s * n;
}

inline HttpReply fetch(const HttpRequest& req) {
    HttpReply out;
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_slist* headers = nullptr;
    if (req.method == "POST") {
        // libcurl keeps this pointer without copying, so req.body must live until the transfer
        // ends; the explicit size lets it hold NUL bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        headers = curl_slist_append(headers, "Content-Type: application/json");
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    }
    if (!req.caFile.empty())
        curl_easy_setopt(c, CURLOPT_CAINFO, req.caFile.c_str());
    // Minimum and maximum occupy separate bits of this option, so OR joins them; the low minimum
    // leaves room for a low cap.
    if (req.tlsMax)
        curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_0 | req.tlsMax);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &out.headers);
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK)
        out.error = curl_easy_strerror(rc);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    return out;
}

}  // namespace zolt::testing
