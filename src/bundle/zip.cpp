#include "bundle/zip.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "bundle/zip_files.h"
#include "bundle/zip_library.h"
#include "core/format.h"
#include "core/quote.h"
#include "core/strings.h"

namespace zolt {

namespace fs = std::filesystem;

namespace {

// Large enough that the zip reader and write(2) are called rarely, small enough that
// memory never depends on the size of an entry.
constexpr std::size_t copyChunk = 256 * 1024;

// libzip's messages are capitalised ("Not a zip archive", "CRC error"); ours are short
// lower-case phrases, as the system's messages are made.
std::string zipMessage(const char* msg) {
    return toLowerAscii(msg ? msg : "unknown zip error");
}

std::string libzipError(const zipLibrary& z, int code) {
    zip_error_t ze;
    z.error_init_with_code(&ze, code);
    std::string msg = zipMessage(z.error_strerror(&ze));
    z.error_fini(&ze);
    return msg;
}

// Lexical clean of a relative slash path: repeated slashes collapse, "." elements go, ".."
// cancels the element before it (or stays when there is none), a trailing slash goes.
std::string cleanSlashPath(std::string_view p) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    // "<=" also takes in the empty element after a trailing slash, which is then dropped.
    // "a//b/./../c/" gives "a/c": b is cancelled by "..", the empty and "." elements vanish.
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos)
            j = p.size();
        std::string_view elem = p.substr(i, j - i);
        i = j + 1;
        if (elem.empty() || elem == ".")
            continue;
        // A ".." with nothing to cancel is kept, so an attempt to climb out shows at the front of
        // the result, where entryPath looks for it.
        if (elem == "..") {
            if (!out.empty() && out.back() != "..")
                out.pop_back();
            else
                out.push_back(elem);
            continue;
        }
        out.push_back(elem);
    }
    if (out.empty())
        return ".";
    std::string s;
    for (std::size_t k = 0; k < out.size(); ++k) {
        if (k)
            s += '/';
        s += out[k];
    }
    return s;
}

// Paths are UTF-8 texts; these keep them so where the system's own narrow encoding is not
// UTF-8 (Windows).
fs::path utf8Path(std::string_view s) {
    return fs::path(std::u8string(s.begin(), s.end()));
}

std::string utf8Text(const std::u8string& s) {
    return std::string(s.begin(), s.end());
}

struct EntryPath {
    std::string target;  // dest joined with rel
    std::string rel;     // cleaned, inside dest; "." for dest itself
};

Result<EntryPath> entryPath(const std::string& dest, std::string_view name) {
    std::string n(name);
    std::replace(n.begin(), n.end(), '\\', '/');
    if (n.empty() || n.front() == '/' || n.find(':') != std::string::npos)
        return failf("zip entry {} is not allowed", quote(n));
    std::string c = cleanSlashPath(n);
    if (c == ".")
        return EntryPath{dest, "."};
    for (std::size_t i = 0; i <= c.size();) {
        std::size_t j = std::min(c.find('/', i), c.size());
        if (zipfs::foreignElement(std::string_view(c).substr(i, j - i)))
            return failf("zip entry {} is not allowed", quote(n));
        i = j + 1;
    }
    if (c == ".." || c.starts_with("../"))
        return failf("zip entry {} escapes the destination", quote(n));
    fs::path t = (utf8Path(dest) / utf8Path(c)).lexically_normal();
    fs::path r = t.lexically_relative(utf8Path(dest).lexically_normal());
    std::string rs = utf8Text(r.generic_u8string());
    if (r.empty() || rs == ".." || rs.starts_with("../"))
        return failf("zip entry {} escapes the destination", quote(n));
    return EntryPath{utf8Text(t.u8string()), c};
}

// A folder entry: its name ends in a slash or its mode carries the directory bit. Every
// other entry becomes an ordinary file, whatever else its mode says.
bool isDirEntry(const zipLibrary& z, ::zip* za, zip_uint64_t index, std::string_view name) {
    if (!name.empty() && (name.back() == '/' || name.back() == '\\'))
        return true;
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (z.file_get_external_attributes(za, index, 0, &opsys, &attr) != 0)
        return false;
    switch (opsys) {
        case ZIP_OPSYS_UNIX:
        case ZIP_OPSYS_OS_X:
            return ((attr >> 16) & 0170000) == 0040000;  // S_IFMT, S_IFDIR
        case ZIP_OPSYS_DOS:
        case ZIP_OPSYS_WINDOWS_NTFS:
        case ZIP_OPSYS_VFAT:
            return (attr & 0x10) != 0;
        default:
            return false;
    }
}

}  // namespace

Result<std::string> safeZipPath(const std::string& dest, std::string_view name) {
    auto p = entryPath(dest, name);
    if (!p)
        return fail(p.error());
    return std::move(p->target);
}

Status extractZipFile(::zip* archive, std::uint64_t index, const ZipTarget& target,
                      std::uint64_t& total, std::uint64_t budget) {
    const zipLibrary* lib = libzip();
    if (!lib)
        return fail(zipLoadFailure());
    const zipLibrary& z = *lib;
    zip_file_t* entry = z.fopen_index(archive, index, 0);
    if (!entry)
        return fail(zipMessage(z.strerror(archive)));
    std::unique_ptr<zip_file_t, decltype(z.fclose)> entryGuard(entry, z.fclose);

    auto out = zipfs::createFile(*target.folder, target.name, target.path);
    if (!out)
        return fail(out.error());

    // The reader checks the CRC at the end of an entry but not its length: an entry that
    // yields more or fewer bytes than the directory declares is damaged as well. Reading
    // stops one byte past the declared size, so a lying entry is caught early.
    zip_stat_t st;
    z.stat_init(&st);
    const bool sized = z.stat_index(archive, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE);
    const std::uint64_t limit = total <= budget ? budget - total + 1 : 1;
    const std::uint64_t entryLimit = sized && st.size < limit ? st.size + 1 : limit;
    auto buf = std::make_unique_for_overwrite<char[]>(copyChunk);
    std::uint64_t copied = 0;
    bool ended = false;
    while (copied < entryLimit) {
        std::uint64_t want = std::min<std::uint64_t>(copyChunk, entryLimit - copied);
        zip_int64_t n = z.fread(entry, buf.get(), want);
        if (n < 0)
            return fail(zipMessage(z.file_strerror(entry)));
        if (n == 0) {
            ended = true;
            break;
        }
        if (auto w = zipfs::writeFile(*out, buf.get(), static_cast<std::size_t>(n), target.path);
            !w)
            return w;
        copied += static_cast<std::uint64_t>(n);
    }
    total += copied;
    if (total > budget)
        return failf("zip is larger than {} bytes", budget);
    if (sized && (copied > st.size || (ended && copied != st.size)))
        return fail(libzipError(z, ZIP_ER_INCONS));
    return {};
}

Status unzip(const std::string& zipPath, const std::string& dest, std::uint64_t budget) {
    const zipLibrary* lib = libzip();
    if (!lib)
        return fail(wrap(makeError(zipLoadFailure()), "zip file: "));
    const zipLibrary& z = *lib;
    int code = 0;
    ::zip* za = z.open(zipPath.c_str(), ZIP_RDONLY, &code);
    if (!za) {
        Error cause = makeError(libzipError(z, code));
        return fail(wrap(cause, "zip file: "));
    }
    std::unique_ptr<::zip, decltype(z.discard)> guard(za, z.discard);

    auto destDir = zipfs::openDestination(dest);
    if (!destDir)
        return fail(destDir.error());

    // Entries usually come grouped by folder: keep the last parent open.
    std::string lastParent;
    std::optional<zipfs::Folder> lastParentDir;

    std::uint64_t total = 0;
    zip_int64_t count = z.get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* raw = z.get_name(za, index, ZIP_FL_ENC_GUESS);
        if (!raw)
            return fail(zipMessage(z.strerror(za)));
        std::string_view name = raw;
        auto path = entryPath(dest, name);
        if (!path)
            return fail(path.error());
        // Paths the system could not name again (to read or remove them) are refused here.
        if (path->target.size() >= zipfs::maxPath())
            return fail(fileError("open", path->target, ENAMETOOLONG));
        if (isDirEntry(z, za, index, name)) {
            if (path->rel == ".")
                continue;
            auto d = zipfs::openFolders(*destDir, dest, path->rel);
            if (!d)
                return fail(d.error());
            continue;
        }
        if (path->rel == ".")
            return fail(fileError("open", path->target, EISDIR));

        std::size_t slash = path->rel.rfind('/');
        std::string parent = slash == std::string::npos ? "" : path->rel.substr(0, slash);
        std::string leaf = slash == std::string::npos ? path->rel : path->rel.substr(slash + 1);
        const zipfs::Folder* parentDir = &*destDir;
        if (!parent.empty()) {
            if (!lastParentDir || parent != lastParent) {
                lastParentDir.reset();
                auto d = zipfs::openFolders(*destDir, dest, parent);
                if (!d)
                    return fail(d.error());
                lastParentDir = std::move(*d);
                lastParent = parent;
            }
            parentDir = &*lastParentDir;
        }
        ZipTarget target{parentDir, leaf, path->target};
        if (auto s = extractZipFile(za, index, target, total, budget); !s)
            return s;
    }
    return {};
}

Result<std::string> singleRootDir(const std::string& folder) {
    std::error_code ec;
    fs::directory_iterator it(utf8Path(folder), ec);
    if (ec)
        return fail(fileError("open", folder, ec.value()));
    int dirs = 0, files = 0;
    std::string root;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = utf8Text(it->path().filename().u8string());
        if (name == "__MACOSX" || name == ".DS_Store")
            continue;
        std::error_code sec;
        if (it->symlink_status(sec).type() == fs::file_type::directory) {
            ++dirs;
            root = utf8Text(it->path().u8string());
        } else {
            ++files;
        }
    }
    if (ec)
        return fail(fileError("read", folder, ec.value()));
    if (dirs == 1 && files == 0)
        return root;
    return failf("zip must contain a single root folder, found {} folders and {} files", dirs,
                 files);
}

void removeTempDir(const std::string& path, int attempts) {
    std::string p = path;
    const char sep = zipfs::separator();
    while (p.size() > 1 && (p.back() == '/' || p.back() == sep))
        p.pop_back();
    std::size_t slash = p.find_last_of(sep == '/' ? std::string_view("/") : "/\\");
    std::string_view base =
        slash == std::string::npos ? std::string_view(p) : std::string_view(p).substr(slash + 1);
    if (!base.starts_with(tempDirPrefix) || base.size() == tempDirPrefix.size())
        return;
    for (int i = 0; i < attempts; ++i) {
        if (zipfs::removeTree(p))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace zolt
