/*
 * Fills the table of libzip functions on first use and hands it out whole or not at all. Both
 * public functions go through one shared record, so whichever is called first does the loading and
 * later calls only read the stored result. A failed load is stored too and is not tried again.
 */
#include "bundle/zip_library.h"

#include "core/system_library_posix.h"

#include <mutex>

namespace zolt {

namespace {

struct loaded {
    zipLibrary fns{};
    bool ok = false;
    std::string failure;
};

const loaded& library() {
    static loaded l;
    static std::once_flag once;
    std::call_once(once, [] {
        void* lib = openSystemLibrary(ZOLT_LIBZIP_LIBRARY, "libzip", l.failure);
        if (!lib)
            return;
        zipLibrary& f = l.fns;
        auto find = [&](const char* name, auto& slot) {
            return findSystemFunction(lib, name, slot, l.failure, "cannot load libzip: it has no ");
        };
        // The chain stops at the first function not found, leaving the later slots null; ok then
        // stays false, so libzip() returns null instead of a half-filled table.
        l.ok = find("zip_open", f.open) && find("zip_discard", f.discard) &&
               find("zip_get_num_entries", f.get_num_entries) && find("zip_get_name", f.get_name) &&
               find("zip_file_get_external_attributes", f.file_get_external_attributes) &&
               find("zip_fopen_index", f.fopen_index) && find("zip_fread", f.fread) &&
               find("zip_fclose", f.fclose) && find("zip_stat_init", f.stat_init) &&
               find("zip_stat_index", f.stat_index) && find("zip_strerror", f.strerror) &&
               find("zip_file_strerror", f.file_strerror) &&
               find("zip_error_init_with_code", f.error_init_with_code) &&
               find("zip_error_strerror", f.error_strerror) && find("zip_error_fini", f.error_fini);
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
