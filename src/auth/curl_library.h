#pragma once
// libcurl, loaded when the first call to the online service needs it rather than when the
// program starts: libcurl and the thirty libraries behind it (TLS stacks, Kerberos, LDAP, SSH,
// IDN) would otherwise be mapped and relocated before the window can open, although most runs
// never call the service. The functions keep their libcurl types; only the way they are
// reached differs.

#include <curl/curl.h>

#include <string>

namespace zolt {

struct curlLibrary {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_share_init) share_init;
    decltype(&::curl_share_setopt) share_setopt;
    decltype(&::curl_share_cleanup) share_cleanup;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_url) url;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_free) free;
};

// The loaded library (loaded once, kept until the process ends), or null when it cannot be
// loaded; curlLoadFailure then says why.
const curlLibrary* curl();
std::string curlLoadFailure();

}  // namespace zolt
