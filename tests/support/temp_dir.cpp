/*
 * Makes a folder with a random name under the system's temporary path, lets a test put files in
 * it, and deletes it with its contents when the object is destroyed.
 */
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

#include "process.h"

namespace zolt::testing {

TempDir::TempDir() {
    namespace fs = std::filesystem;
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = "zolt-test-";
        for (int i = 0; i < 8; ++i)
            name += "abcdefghijklmnopqrstuvwxyz0123456789"[rd() % 36];
        fs::path p = fs::temp_directory_path() / name;
        std::error_code ec;
        // False means the name is taken or creation failed; both cases try another random name, up
        // to 100 times.
        if (fs::create_directory(p, ec)) {
            fs::permissions(p, fs::perms::owner_all, ec);
            path_ = p.string();
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps failures from throwing in a destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
    std::filesystem::path p = std::filesystem::path(path_) / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
}

}  // namespace zolt::testing
