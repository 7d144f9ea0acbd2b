#include "auth/curl_library.h"

#include "core/system_library_posix.h"

#include <mutex>

namespace zolt {

namespace {

struct loaded {
    curlLibrary fns{};
    bool ok = false;
    std::string failure;
};

const loaded& library() {
    static loaded l;
    static std::once_flag once;
    std::call_once(once, [] {
        void* lib = openSystemLibrary(ZOLT_CURL_LIBRARY, "libcurl", l.failure);
        if (!lib)
            return;
        curlLibrary& f = l.fns;
        auto find = [&](const char* name, auto& slot) {
            return findSystemFunction(lib, name, slot, l.failure, "libcurl has no ");
        };
        std::string& e = l.failure;
        l.ok = find("curl_global_init", f.global_init) && find("curl_share_init", f.share_init) &&
               find("curl_share_setopt", f.share_setopt) &&
               find("curl_share_cleanup", f.share_cleanup) && find("curl_easy_init", f.easy_init) &&
               find("curl_easy_setopt", f.easy_setopt) &&
               find("curl_easy_perform", f.easy_perform) &&
               find("curl_easy_getinfo", f.easy_getinfo) &&
               find("curl_easy_strerror", f.easy_strerror) &&
               find("curl_easy_cleanup", f.easy_cleanup) &&
               find("curl_slist_append", f.slist_append) &&
               find("curl_slist_free_all", f.slist_free_all) && find("curl_url", f.url) &&
               find("curl_url_set", f.url_set) && find("curl_url_get", f.url_get) &&
               find("curl_url_cleanup", f.url_cleanup) && find("curl_free", f.free);
        if (l.ok)
            l.ok = f.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK ||
                   (e = "libcurl could not be set up", false);
        // The library stays loaded: handles and callbacks may outlive any one caller.
    });
    return l;
}

}  // namespace

const curlLibrary* curl() {
    const loaded& l = library();
    return l.ok ? &l.fns : nullptr;
}

std::string curlLoadFailure() {
    return library().failure;
}

}  // namespace zolt
