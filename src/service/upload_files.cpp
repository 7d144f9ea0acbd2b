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

std::uint64_t UploadFiles::unwritten(std::int64_t account, std::int64_t now) {
    std::lock_guard g(mu_);
    std::uint64_t n = 0;
    for (const auto& u : lru_)
        if (u->account == account && u->expires.load() > now)
            n += u->size.load() - u->rowSize.load();
    return n;
}

std::optional<std::uint64_t> UploadFiles::rowBytes(std::int64_t account) {
    std::lock_guard g(mu_);
    auto it = rowBytes_.find(account);
    if (it == rowBytes_.end())
        return std::nullopt;
    return it->second;
}

void UploadFiles::setRowBytes(std::int64_t account, std::uint64_t bytes) {
    std::lock_guard g(mu_);
    rowBytes_[account] = bytes;
}

void UploadFiles::forgetRowBytes(std::int64_t account) {
    std::lock_guard g(mu_);
    rowBytes_.erase(account);
}

bool UploadFiles::reserve(OpenUpload& u, std::uint64_t n, std::uint64_t rows, std::uint64_t limit,
                          std::int64_t now) {
    std::lock_guard g(mu_);
    std::uint64_t held = rows;
    for (const auto& o : lru_)
        if (o->account == u.account && (o.get() == &u || o->expires.load() > now))
            held += o->size.load() - o->rowSize.load();
    if (held + n > limit)
        return false;
    u.size += n;
    return true;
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
