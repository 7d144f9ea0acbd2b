#include "bundle/zip_library.h"

#include <dlfcn.h>

#include <mutex>

namespace zolt {

namespace {

struct loaded {
    zipLibrary fns{};
    bool ok = false;
    std::string failure;
};

template <class F>
bool find(void* lib, const char* name, F& slot, std::string& failure) {
    void* p = dlsym(lib, name);
    if (!p) {
        failure = std::string("cannot load libzip: it has no ") + name;
        return false;
    }
    slot = reinterpret_cast<F>(p);
    return true;
}

const loaded& library() {
    static loaded l;
    static std::once_flag once;
    std::call_once(once, [] {
        // Local symbols: nothing else in the process resolves against libzip's dependencies.
        void* lib = dlopen(ZOLT_LIBZIP_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            const char* why = dlerror();
            l.failure = std::string("cannot load libzip: ") + (why ? why : ZOLT_LIBZIP_LIBRARY);
            return;
        }
        zipLibrary& f = l.fns;
        std::string& e = l.failure;
        l.ok = find(lib, "zip_open", f.open, e) && find(lib, "zip_discard", f.discard, e) &&
               find(lib, "zip_get_num_entries", f.get_num_entries, e) &&
               find(lib, "zip_get_name", f.get_name, e) &&
               find(lib, "zip_file_get_external_attributes", f.file_get_external_attributes, e) &&
               find(lib, "zip_fopen_index", f.fopen_index, e) &&
               find(lib, "zip_fread", f.fread, e) && find(lib, "zip_fclose", f.fclose, e) &&
               find(lib, "zip_stat_init", f.stat_init, e) &&
               find(lib, "zip_stat_index", f.stat_index, e) &&
               find(lib, "zip_strerror", f.strerror, e) &&
               find(lib, "zip_file_strerror", f.file_strerror, e) &&
               find(lib, "zip_error_init_with_code", f.error_init_with_code, e) &&
               find(lib, "zip_error_strerror", f.error_strerror, e) &&
               find(lib, "zip_error_fini", f.error_fini, e);
        // The library stays loaded: archives opened through it may outlive any one caller.
    });
    return l;
}

}  // namespace

const zipLibrary* libzip() {
    const loaded& l = library();
    return l.ok ? &l.fns : nullptr;
}

std::string zipLoadFailure() {
    return library().failure;
}

}  // namespace zolt
