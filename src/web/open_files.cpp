/*
 * Keeps a table of open files by cleaned path, guarded by mu_, and hands out handles that share
 * each descriptor. The check against the file system in find runs with the lock released, so the
 * table may change meanwhile.
 */
#include "web/open_files.h"

#include <utility>

namespace zolt {

std::optional<OpenFiles::Hit> OpenFiles::find(int rootFd, std::string_view cleanPath) {
    Entry e;
    {
        std::lock_guard lock(mu_);
        auto it = entries_.find(std::string(cleanPath));
        if (it == entries_.end())
            return std::nullopt;
        if (Clock::now() - it->second.opened >= reopenAfter) {
            entries_.erase(it);
            return std::nullopt;
        }
        // The copy shares the handle, so the descriptor stays open even if another thread erases
        // the entry.
        e = it->second;
    }
    std::optional<FileFacts> now = stillNamed(rootFd, cleanPath, e.facts);
    if (!now) {
        std::lock_guard lock(mu_);
        auto it = entries_.find(std::string(cleanPath));
        // Another thread may have kept a newer file here since the copy; only the entry that
        // failed the check goes.
        if (it != entries_.end() && it->second.file == e.file)
            entries_.erase(it);
        return std::nullopt;
    }
    return Hit{FileHandle::sharing(std::move(e.file)), *now};
}

FileHandle OpenFiles::keep(std::string_view cleanPath, FileHandle file, const FileFacts& facts) {
    auto shared = std::make_shared<const FileHandle>(std::move(file));
    std::string key(cleanPath);
    std::lock_guard lock(mu_);
    // Replacing a path already kept evicts nothing.
    if (entries_.size() >= maxEntries && !entries_.contains(key)) {
        auto oldest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->second.opened < oldest->second.opened)
                oldest = it;
        entries_.erase(oldest);
    }
    entries_[std::move(key)] = Entry{shared, facts, Clock::now()};
    return FileHandle::sharing(std::move(shared));
}

std::size_t OpenFiles::size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

}  // namespace zolt
