// Unpacking a 200 MB panel zip of a few thousand mixed files, ours beside Info-ZIP
// `unzip -qo` on the same zip in the same run. Each extraction runs in a child process of
// its own so that its wall time and peak resident memory (wait4's rusage) are its alone.
//
//   bench_unzip                              run the benchmark
//   bench_unzip --extract ZIP DEST           (internal) one extraction with our unzip
//   bench_unzip --build ZIP FILES BYTES      (internal) writes the test zip
//
// A child's peak memory as wait4 reports it starts at the resident size of the process that
// forked it, so this process stays small (the zip is built by a child of its own) and the
// figure of /bin/true measured the same way is printed as the floor.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bundle/zip.h"

namespace fs = std::filesystem;

namespace {

struct Sample {
    double seconds = 0;
    long maxRssKiB = 0;
    bool ok = false;
};

// Runs argv in a child process and measures it.
Sample measure(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0)
            dup2(null, 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    Sample s;
    int status = 0;
    rusage ru{};
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid)
        return s;
    s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    s.maxRssKiB = ru.ru_maxrss;
    s.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return s;
}

// Text that compresses like markup and scripts do (about 4:1).
std::string text(std::mt19937_64& rng, std::size_t size) {
    static const char* words[] = {"<div class=\"button\">",
                                  "</div>\n",
                                  "function ",
                                  "return ",
                                  "socket.send(",
                                  "macro:",
                                  "var ",
                                  " = ",
                                  "{",
                                  "}\n",
                                  "panel",
                                  "key",
                                  "press",
                                  "release",
                                  "\"left\"",
                                  ";\n"};
    std::string s;
    s.reserve(size + 32);
    while (s.size() < size) {
        s += words[rng() % std::size(words)];
        s += std::to_string(rng() % 1000);
    }
    s.resize(size);
    return s;
}

// Bytes that do not compress (images, fonts, sounds).
std::string noise(std::mt19937_64& rng, std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        std::uint64_t v = rng();
        std::memcpy(&s[i], &v, 8);
    }
    return s;
}

// A panel zip of `files` mixed files whose size on disk is about `targetBytes`.
bool buildZip(const std::string& path, int files, std::uint64_t targetBytes) {
    std::mt19937_64 rng(42);
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za)
        return false;
    // Sizes: most files small, a tenth medium; noise takes the bulk of the bytes.
    std::vector<std::string> contents;
    contents.reserve(static_cast<std::size_t>(files));
    const std::uint64_t perFile = targetBytes / static_cast<std::uint64_t>(files);
    for (int i = 0; i < files; ++i) {
        bool binary = i % 3 == 0;
        std::uint64_t size = (i % 10 == 0) ? perFile * 5 : perFile / 2 + rng() % perFile;
        if (!binary)
            size = size / 2;
        contents.push_back(binary ? noise(rng, size) : text(rng, size));
        std::string name = "site/" + std::string(binary ? "assets/" : "pages/") + "d" +
                           std::to_string(i % 40) + "/f" + std::to_string(i) +
                           (binary ? ".png" : ".js");
        zip_source_t* src =
            zip_source_buffer(za, contents.back().data(), contents.back().size(), 0);
        zip_int64_t idx = src ? zip_file_add(za, name.c_str(), src, 0) : -1;
        if (idx < 0) {
            zip_discard(za);
            return false;
        }
        zip_set_file_compression(za, static_cast<zip_uint64_t>(idx),
                                 binary ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 6);
    }
    return zip_close(za) == 0;
}

void clearDir(const std::string& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directory(dir, ec);
    sync();  // the next run must not pay for this one's dirty pages
}

struct Result {
    double wall = 0;  // median of the runs
    long rss = 0;     // largest peak
    bool ok = true;
};

Result run(const std::vector<std::string>& args, const std::string& dest, int rounds) {
    std::vector<double> walls;
    Result r;
    for (int i = 0; i < rounds; ++i) {
        clearDir(dest);
        Sample s = measure(args);
        r.ok = r.ok && s.ok;
        walls.push_back(s.seconds);
        r.rss = std::max(r.rss, s.maxRssKiB);
    }
    std::sort(walls.begin(), walls.end());
    r.wall = walls[walls.size() / 2];
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--build")
        return buildZip(argv[2], std::atoi(argv[3]), std::strtoull(argv[4], nullptr, 10)) ? 0 : 1;
    if (argc == 4 && std::string(argv[1]) == "--extract") {
        auto s = zolt::unzip(argv[2], argv[3]);
        if (!s)
            std::fprintf(stderr, "unzip: %s\n", s.error().message.c_str());
        return s ? 0 : 1;
    }

    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string base = (fs::temp_directory_path() / "zolt-bench-XXXXXX").string();
    if (!mkdtemp(base.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string unzipTool = "/usr/bin/unzip";
    bool haveTool = access(unzipTool.c_str(), X_OK) == 0;
    int status = 0;

    struct Size {
        const char* label;
        int files;
        std::uint64_t bytes;
    };
    const Sample floor = measure({"/bin/true"});
    // Text compresses about 3:1, so these unpack to more than their size on disk.
    for (Size sz : {Size{"200MB", 3000, 330ull << 20}, Size{"20MB", 300, 33ull << 20}}) {
        std::string zipPath = base + "/panel-" + sz.label + ".zip";
        std::string ours = base + "/ours", theirs = base + "/theirs";
        if (!measure({self, "--build", zipPath, std::to_string(sz.files), std::to_string(sz.bytes)})
                 .ok) {
            std::fprintf(stderr, "could not build %s\n", zipPath.c_str());
            status = 1;
            break;
        }
        const int rounds = 5;
        std::error_code ec;
        Result a = run({self, "--extract", zipPath, ours}, ours, rounds);
        Result b;
        if (haveTool)
            b = run({unzipTool, "-qo", zipPath, "-d", theirs}, theirs, rounds);
        if (!a.ok || !b.ok) {
            std::fprintf(stderr, "an extraction failed\n");
            status = 1;
        }
        double mb = static_cast<double>(fs::file_size(zipPath)) / (1 << 20);
        std::uint64_t unpacked = 0;
        for (auto& e : fs::recursive_directory_iterator(ours, ec))
            if (e.is_regular_file())
                unpacked += e.file_size();
        std::printf("zip %s: %.0f MiB on disk, %.0f MiB unpacked, %d files\n", sz.label, mb,
                    static_cast<double>(unpacked) / (1 << 20), sz.files);
        if (haveTool) {
            std::printf("unzip %s wall: ours %.3f s, baseline %.3f s, ratio %.2f\n", sz.label,
                        a.wall, b.wall, a.wall / b.wall);
            std::printf(
                "unzip %s peak RSS: ours %.1f MiB, baseline %.1f MiB, ratio %.2f (floor %.1f "
                "MiB)\n",
                sz.label, a.rss / 1024.0, b.rss / 1024.0,
                static_cast<double>(a.rss) / static_cast<double>(b.rss), floor.maxRssKiB / 1024.0);
        } else {
            std::printf("unzip %s wall: ours %.3f s, baseline n/a (no %s)\n", sz.label, a.wall,
                        unzipTool.c_str());
        }
        std::fflush(stdout);
        fs::remove_all(ours, ec);
        fs::remove_all(theirs, ec);
        fs::remove(zipPath, ec);
    }
    std::error_code ec;
    fs::remove_all(base, ec);
    return status;
}
