#pragma once
// libzip, reached through a table of its functions. On Linux the table is filled by loading
// Debian's libzip the first time a panel zip is opened, not when the program starts: libzip
// and what it brings (OpenSSL's libcrypto among them, bzip2) would otherwise be mapped and
// relocated before the window can open, although most starts open no zip before it shows.
// The functions keep their libzip types; only the way they are reached differs.

#include <zip.h>

#include <string>

namespace zolt {

struct zipLibrary {
    decltype(&::zip_open) open;
    decltype(&::zip_discard) discard;
    decltype(&::zip_get_num_entries) get_num_entries;
    decltype(&::zip_get_name) get_name;
    decltype(&::zip_file_get_external_attributes) file_get_external_attributes;
    decltype(&::zip_fopen_index) fopen_index;
    decltype(&::zip_fread) fread;
    decltype(&::zip_fclose) fclose;
    decltype(&::zip_stat_init) stat_init;
    decltype(&::zip_stat_index) stat_index;
    decltype(&::zip_strerror) strerror;
    decltype(&::zip_file_strerror) file_strerror;
    decltype(&::zip_error_init_with_code) error_init_with_code;
    decltype(&::zip_error_strerror) error_strerror;
    decltype(&::zip_error_fini) error_fini;
};

// The library (loaded once, kept until the process ends), or null when it cannot be loaded;
// zipLoadFailure then says why ("cannot load libzip: ...").
const zipLibrary* libzip();
std::string zipLoadFailure();

}  // namespace zolt
