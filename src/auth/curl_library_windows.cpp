// libcurl on Windows is linked in statically (over Schannel), so there is nothing to load:
// the table points at the library's own functions.
#include <mutex>

#include "auth/curl_library.h"

namespace zolt {

namespace {

struct linked {
    curlLibrary fns{};
    bool ok = false;
    std::string failure;
};

const linked& library() {
    static linked l;
    static std::once_flag once;
    std::call_once(once, [] {
        l.fns = curlLibrary{
            &::curl_global_init,   &::curl_share_init,   &::curl_share_setopt,
            &::curl_share_cleanup, &::curl_easy_init,    &::curl_easy_setopt,
            &::curl_easy_perform,  &::curl_easy_getinfo, &::curl_easy_strerror,
            &::curl_easy_cleanup,  &::curl_slist_append, &::curl_slist_free_all,
            &::curl_url,           &::curl_url_set,      &::curl_url_get,
            &::curl_url_cleanup,   &::curl_free,
        };
        l.ok = l.fns.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
        if (!l.ok)
            l.failure = "libcurl could not be set up";
    });
    return l;
}

}  // namespace

const curlLibrary* curl() {
    const linked& l = library();
    return l.ok ? &l.fns : nullptr;
}

std::string curlLoadFailure() {
    return library().failure;
}

}  // namespace zolt
