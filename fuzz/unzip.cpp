// Whole archives fed to unzip, then to the panel steps that read what it unpacked. Each
// input gets a fresh throw-away temporary panel folder, removed before the next input.

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bundle/panel.h"
#include "bundle/zip.h"
#include "core/log.h"

namespace {

// Small enough that no input makes the fuzzer fill the disk.
constexpr std::uint64_t fuzzBudget = 8 << 20;

bool writeFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zolt::setLogOutput([](std::string_view) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto dir = zolt::makeTempDir();
    if (!dir)
        std::abort();
    const std::string zipPath = *dir + "/in.zip";
    const std::string dest = *dir + "/out";
    if (!writeFile(zipPath, data, size) || ::mkdir(dest.c_str(), 0700) != 0)
        std::abort();
    // A sentinel beside the destination: no entry may ever reach it.
    const std::string sentinel = *dir + "/sentinel";
    if (!writeFile(sentinel, nullptr, 0))
        std::abort();

    if (zolt::unzip(zipPath, dest, fuzzBudget)) {
        if (auto root = zolt::singleRootDir(dest)) {
            if (auto conf = zolt::readPanelConf(*root)) {
                (void)zolt::alignClientWebSocket(*root, conf->ssl);
                (void)zolt::matchHTMLName(*root, conf->htmlName);
                (void)zolt::macroJSON(*root);
            }
        }
    }
    struct stat st;
    if (::stat(sentinel.c_str(), &st) != 0 || st.st_size != 0)
        std::abort();
    zolt::removeTempDir(*dir, 1);
    if (::access(dir->c_str(), F_OK) == 0)
        std::abort();
    return 0;
}
