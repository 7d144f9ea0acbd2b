#include "bundle/zip_library.h"

namespace zolt {

// The Windows build links libzip in: the table points at its functions.
const zipLibrary* libzip() {
    static const zipLibrary fns{
        &::zip_open,
        &::zip_discard,
        &::zip_get_num_entries,
        &::zip_get_name,
        &::zip_file_get_external_attributes,
        &::zip_fopen_index,
        &::zip_fread,
        &::zip_fclose,
        &::zip_stat_init,
        &::zip_stat_index,
        &::zip_strerror,
        &::zip_file_strerror,
        &::zip_error_init_with_code,
        &::zip_error_strerror,
        &::zip_error_fini,
    };
    return &fns;
}

std::string zipLoadFailure() {
    return {};
}

}  // namespace zolt
