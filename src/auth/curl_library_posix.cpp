#include "auth/curl_library.h"

#include <dlfcn.h>

#include <mutex>

namespace zolt {

namespace {

struct loaded {
    curlLibrary fns{};
    bool ok = false;
    std::string failure;
};

template <class F>
bool find(void* lib, const char* name, F& slot, std::string& failure) {
    void* p = dlsym(lib, name);
    if (!p) {
        failure = std::string("libcurl has no ") + name;
        return false;
    }
    slot = reinterpret_cast<F>(p);
    return true;
}

const loaded& library() {
    static loaded l;
    static std::once_flag once;
    std::call_once(once, [] {
        // Local symbols: nothing else in the process resolves against libcurl's dependencies.
        void* lib = dlopen(ZOLT_CURL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            const char* why = dlerror();
            l.failure = std::string("cannot load libcurl: ") + (why ? why : ZOLT_CURL_LIBRARY);
            return;
        }
        curlLibrary& f = l.fns;
        std::string& e = l.failure;
        l.ok = find(lib, "curl_global_init", f.global_init, e) &&
               find(lib, "curl_share_init", f.share_init, e) &&
               find(lib, "curl_share_setopt", f.share_setopt, e) &&
               find(lib, "curl_share_cleanup", f.share_cleanup, e) &&
               find(lib, "curl_easy_init", f.easy_init, e) &&
               find(lib, "curl_easy_setopt", f.easy_setopt, e) &&
               find(lib, "curl_easy_perform", f.easy_perform, e) &&
               find(lib, "curl_easy_getinfo", f.easy_getinfo, e) &&
               find(lib, "curl_easy_strerror", f.easy_strerror, e) &&
               find(lib, "curl_easy_cleanup", f.easy_cleanup, e) &&
               find(lib, "curl_slist_append", f.slist_append, e) &&
               find(lib, "curl_slist_free_all", f.slist_free_all, e) &&
               find(lib, "curl_url", f.url, e) && find(lib, "curl_url_set", f.url_set, e) &&
               find(lib, "curl_url_get", f.url_get, e) &&
               find(lib, "curl_url_cleanup", f.url_cleanup, e) && find(lib, "curl_free", f.free, e);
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
