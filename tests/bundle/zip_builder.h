#pragma once
// Builds zips for the tests with libzip's writer, which stores entry names exactly as
// given, so hostile names that ordinary zip tools refuse to write can be produced too.

#include <sys/stat.h>
#include <zip.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zolt::testing {

struct ZipEntry {
    std::string name;
    std::string data;
    bool dir = false;                       // a folder entry (libzip adds the slash)
    std::optional<std::uint32_t> unixMode;  // st_mode stored in the external attributes
    bool store = false;                     // no compression, so the bytes appear as given
    std::uint64_t zeros = 0;                // instead of data: this many zero bytes, streamed
};

inline ZipEntry file(std::string name, std::string data) {
    ZipEntry e;
    e.name = std::move(name);
    e.data = std::move(data);
    return e;
}
inline ZipEntry folder(std::string name) {
    ZipEntry e;
    e.name = std::move(name);
    e.dir = true;
    return e;
}
inline ZipEntry zeros(std::string name, std::uint64_t size) {
    ZipEntry e;
    e.name = std::move(name);
    e.zeros = size;
    return e;
}

namespace detail {

// A libzip source of `size` zero bytes, produced on demand: a compression bomb needs no
// memory or disk to build.
struct ZeroSource {
    std::uint64_t size = 0;
    std::uint64_t pos = 0;
    zip_error_t error;
};

inline zip_int64_t zeroCallback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* z = static_cast<ZeroSource*>(ud);
    switch (cmd) {
        case ZIP_SOURCE_OPEN:
            z->pos = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            std::uint64_t n = std::min<std::uint64_t>(len, z->size - z->pos);
            std::memset(data, 0, n);
            z->pos += n;
            return static_cast<zip_int64_t>(n);
        }
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            st->size = z->size;
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&z->error, data, len);
        case ZIP_SOURCE_FREE:
            zip_error_fini(&z->error);
            delete z;
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ,
                                                  ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            zip_error_set(&z->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void writeAll(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

}  // namespace detail

// Writes the entries in order. libzip refuses a second entry of the same name, so a repeated
// name is written under a placeholder of the same length and patched in afterwards.
inline void writeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za)
        throw std::runtime_error("zip_open failed");
    std::set<std::string> used;
    std::vector<std::pair<std::string, std::string>> patches;
    char mark = 1;
    for (const ZipEntry& e : entries) {
        std::string name = e.dir && !e.name.ends_with("/") ? e.name + "/" : e.name;
        if (!used.insert(name).second) {
            std::string placeholder = name;
            placeholder.back() = mark++;
            patches.emplace_back(placeholder, name);
            name = placeholder;
        }
        zip_int64_t idx;
        if (e.dir) {
            idx = zip_dir_add(za, name.c_str(), ZIP_FL_ENC_RAW);
        } else {
            zip_source_t* src;
            if (e.zeros) {
                auto* z = new detail::ZeroSource{e.zeros, 0, {}};
                zip_error_init(&z->error);
                src = zip_source_function(za, detail::zeroCallback, z);
            } else {
                src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
            }
            if (!src)
                throw std::runtime_error("zip source failed");
            idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_RAW);
            if (idx < 0) {
                zip_source_free(src);
                throw std::runtime_error(std::string("zip_file_add: ") + zip_strerror(za));
            }
            if (e.store)
                zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
            else if (e.zeros)
                zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 1);
        }
        if (idx < 0)
            throw std::runtime_error(std::string("zip add: ") + zip_strerror(za));
        if (e.unixMode)
            zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                             *e.unixMode << 16);
    }
    if (zip_close(za) != 0) {
        std::string msg = zip_strerror(za);
        zip_discard(za);
        throw std::runtime_error("zip_close: " + msg);
    }
    if (patches.empty())
        return;
    std::string bytes = detail::readAll(path);
    for (const auto& [from, to] : patches)
        for (std::size_t at = bytes.find(from); at != std::string::npos;
             at = bytes.find(from, at + to.size()))
            bytes.replace(at, from.size(), to);
    detail::writeAll(path, bytes);
}

// An archive with no entries (libzip writes no file at all for one).
inline void writeEmptyZip(const std::string& path) {
    detail::writeAll(path, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

// Flips one byte of the first occurrence of `needle` (use a stored entry's content).
inline void corrupt(const std::string& path, const std::string& needle) {
    std::string bytes = detail::readAll(path);
    std::size_t at = bytes.find(needle);
    if (at == std::string::npos)
        throw std::runtime_error("needle not found");
    bytes[at] ^= 0x20;
    detail::writeAll(path, bytes);
}

// Rewrites the uncompressed size the first entry declares, in its local header and in the
// central directory.
inline void setDeclaredSize(const std::string& path, std::uint32_t size) {
    std::string bytes = detail::readAll(path);
    std::size_t central = bytes.find(std::string("PK\x01\x02", 4));
    if (bytes.compare(0, 4, "PK\x03\x04") != 0 || central == std::string::npos)
        throw std::runtime_error("not a zip written by writeZip");
    std::memcpy(&bytes[22], &size, 4);
    std::memcpy(&bytes[central + 24], &size, 4);
    detail::writeAll(path, bytes);
}

}  // namespace zolt::testing
