#include "service/upload_files.h"

#include <unistd.h>

namespace zolt::service {

OpenUpload::~OpenUpload() {
    if (fd >= 0)
        ::close(fd);
}

std::shared_ptr<OpenUpload> UploadFiles::find(const std::string& id,
                                              std::unique_lock<std::mutex>& lock) {
    for (;;) {
        std::shared_ptr<OpenUpload> u;
        {
            std::lock_guard g(mu_);
            auto it = byId_.find(id);
            if (it == byId_.end())
                return nullptr;
            lru_.splice(lru_.begin(), lru_, it->second);
            u = *it->second;
        }
        std::unique_lock<std::mutex> held(u->mu);
        if (u->closed)
            continue;  // it left the table while this part waited
        lock = std::move(held);
        return u;
    }
}

bool UploadFiles::add(const std::shared_ptr<OpenUpload>& u) {
    std::lock_guard g(mu_);
    if (byId_.contains(u->id))
        return false;
    lru_.push_front(u);
    byId_[u->id] = lru_.begin();
    ++epoch_;
    rowBytes_.erase(u->account);
    return true;
}

void UploadFiles::remove(OpenUpload& u) {
    {
        std::lock_guard g(mu_);
        auto it = byId_.find(u.id);
        if (it != byId_.end() && it->second->get() == &u) {
            lru_.erase(it->second);
            byId_.erase(it);
        }
        ++epoch_;
        rowBytes_.erase(u.account);
    }
    u.closed = true;
    if (u.fd >= 0) {
        ::close(u.fd);  // and with it the flock
        u.fd = -1;
    }
}

std::optional<std::int64_t> UploadFiles::heldUntil(const std::string& id) {
    std::lock_guard g(mu_);
    auto it = byId_.find(id);
    if (it == byId_.end())
        return std::nullopt;
    return (*it->second)->expires.load();
}

std::uint64_t UploadFiles::unwrittenLocked(std::int64_t account, std::int64_t now,
                                           const OpenUpload* self) {
    std::uint64_t n = 0;
    for (const auto& u : lru_) {
        if (u->account != account || (u.get() != self && u->expires.load() <= now))
            continue;
        std::uint64_t size = u->size.load(), row = u->rowSize.load();
        // A row ahead of its file (parts a power cut lost) counts in the rows' sum.
        n += size > row ? size - row : 0;
    }
    return n;
}

std::uint64_t UploadFiles::unwritten(std::int64_t account, std::int64_t now) {
    std::lock_guard g(mu_);
    return unwrittenLocked(account, now, nullptr);
}

std::uint64_t UploadFiles::epoch() {
    std::lock_guard g(mu_);
    return epoch_;
}

bool UploadFiles::setRowBytes(std::int64_t account, std::uint64_t bytes, std::uint64_t before) {
    std::lock_guard g(mu_);
    if (epoch_ != before)
        return false;
    rowBytes_[account] = bytes;
    return true;
}

void UploadFiles::rowWritten(OpenUpload& u, std::uint64_t rows) {
    std::lock_guard g(mu_);
    u.rowSize = u.size.load();
    ++epoch_;
    // Held uploads of the account that were written meanwhile are in `rows` too only if
    // that transaction came later; read the sum again unless this is the only one.
    std::size_t held = 0;
    for (const auto& o : lru_)
        held += o->account == u.account ? 1 : 0;
    if (held <= 1)
        rowBytes_[u.account] = rows;
    else
        rowBytes_.erase(u.account);
}

UploadFiles::Room UploadFiles::reserve(OpenUpload& u, std::uint64_t n, std::uint64_t limit,
                                       std::int64_t now) {
    std::lock_guard g(mu_);
    auto it = rowBytes_.find(u.account);
    if (it == rowBytes_.end())
        return Room::unknown;
    if (it->second + unwrittenLocked(u.account, now, &u) + n > limit)
        return Room::full;
    u.size += n;
    return Room::taken;
}

std::vector<std::pair<std::shared_ptr<OpenUpload>, std::unique_lock<std::mutex>>>
UploadFiles::overflow() {
    std::vector<std::pair<std::shared_ptr<OpenUpload>, std::unique_lock<std::mutex>>> out;
    std::lock_guard g(mu_);
    std::size_t over = lru_.size() > capacity ? lru_.size() - capacity : 0;
    for (auto it = lru_.rbegin(); it != lru_.rend() && out.size() < over; ++it) {
        std::unique_lock<std::mutex> l((*it)->mu, std::try_to_lock);
        if (l.owns_lock() && !(*it)->closed)
            out.emplace_back(*it, std::move(l));
    }
    return out;
}

std::vector<std::pair<std::shared_ptr<OpenUpload>, std::unique_lock<std::mutex>>>
UploadFiles::all() {
    std::vector<std::shared_ptr<OpenUpload>> held;
    {
        std::lock_guard g(mu_);
        held.assign(lru_.begin(), lru_.end());
    }
    std::vector<std::pair<std::shared_ptr<OpenUpload>, std::unique_lock<std::mutex>>> out;
    for (auto& u : held) {
        std::unique_lock<std::mutex> l(u->mu);
        if (!u->closed)
            out.emplace_back(u, std::move(l));
    }
    return out;
}

std::size_t UploadFiles::size() {
    std::lock_guard g(mu_);
    return lru_.size();
}

}  // namespace zolt::service
