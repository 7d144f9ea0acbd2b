#pragma once
// A real quenmora-zolt-service on 127.0.0.1 (port 0, its own data folder and certificate) for
// the window tests, with helpers that make accounts and put panel zips into its catalog.

#include <fmt/format.h>

#include <QBuffer>
#include <QImage>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../bundle/zip_builder.h"
#include "agent_process.h"
#include "auth/auth.h"
#include "auth/service_config.h"
#include "process.h"

namespace zolt::testing {

class LocalService {
  public:
    explicit LocalService(std::string moderators = "modone") {
        data_ = dir_.path() + "/service";
        proc_ = std::make_unique<AgentProcess>(
            ZOLT_SERVICE_BINARY,
            std::vector<std::string>{"--data", data_, "--listen", "127.0.0.1:0", "--moderators",
                                     moderators},
            std::vector<std::string>{});
        if (!proc_->waitFor("/qzapis", std::chrono::seconds(60)))
            throw std::runtime_error("service did not start: " + proc_->err());
        cfg_.BaseURL = "https://" + proc_->lineAfter("listening on https://");
        cfg_.CAFile = data_ + "/service.crt";
        cfg_.Moderators = {moderators};
    }

    const serviceConfig& config() const { return cfg_; }
    void use() const { setServiceConfig(cfg_); }
    AgentProcess& proc() { return *proc_; }

    // Registers `name` with a password made from it; returns the password.
    std::string account(const std::string& name) {
        std::string pw = name + "-secret-pw";
        if (name == cfg_.Moderators.front()) {
            // A moderator's name is reserved: only the operator's add-account makes it.
            std::string file = dir_.path() + "/password";
            std::ofstream(file) << pw << "\n";
            ProcessResult r = runProcess(ZOLT_SERVICE_BINARY,
                                         {"add-account", "--data", data_, "--name", name, "--email",
                                          name + "@example.org", "--password-file", file});
            if (r.status != 0)
                throw std::runtime_error("add-account " + name + ": " + r.err);
            return pw;
        }
        auto made = registerAccount(name, pw, "First", "Last", name + "@example.org", "555");
        if (!made)
            throw std::runtime_error("register " + name + ": " + made.error().message);
        return pw;
    }

    // Stores a zip in the catalog as uploaded by `owner`, live or under review.
    void addPanel(const std::string& owner, const std::string& zip, bool live) {
        std::vector<std::string> args{"add-panel", "--data", data_, "--owner", owner};
        if (live)
            args.push_back("--live");
        args.push_back(zip);
        ProcessResult r = runProcess(ZOLT_SERVICE_BINARY, args);
        if (r.status != 0)
            throw std::runtime_error("add-panel " + zip + ": " + r.err);
    }

    // Requests of the access log whose line holds `part`.
    int requests(const std::string& part) {
        std::string log = proc_->err();
        int n = 0;
        for (std::size_t at = 0; (at = log.find(part, at)) != std::string::npos; at += part.size())
            ++n;
        return n;
    }

  private:
    TempDir dir_;
    std::string data_;
    std::unique_ptr<AgentProcess> proc_;
    serviceConfig cfg_;
};

// A picture of `w` x `h` in one colour, encoded as `format` ("PNG", "JPEG").
inline std::string picture(int w, int h, unsigned rgb, const char* format = "PNG") {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(QColor::fromRgb(rgb));
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, format);
    return bytes.toStdString();
}

struct catalogPanel {
    std::string name;  // the zip's file name without ".zip" and its root folder
    std::string game;
    std::string fileID;
    std::string thumb;       // thumbnail.png when not empty
    std::string runCommand;  // a run1 entry when not empty
};

// A panel zip in `dir` named NAME.zip, with its conf (the game name and its own ssl wish), a
// start page, a macro file with macro1 (described "from FILEID") and perhaps run1, and a
// thumbnail.
inline std::string catalogZip(const TempDir& dir, const std::string& name, const std::string& game,
                              const std::string& fileID, const std::string& thumb = {},
                              const std::string& runCommand = {}) {
    catalogPanel p{name, game, fileID, thumb, runCommand};
    std::string root = p.name + "/";
    std::string runs =
        p.runCommand.empty()
            ? ""
            : fmt::format(R"(, "run1": {{"value": "{}", "description": "starts"}})", p.runCommand);
    std::vector<ZipEntry> entries{
        folder(root),
        file(root + "panel.conf",
             fmt::format(R"({{"htmlname": "index.html", "macroname": "macros.json", "ssl":
                          "disabled", "panelname": "{} panel", "gamename": "{}", "gameversion":
                          "1.2"}})",
                         p.name, p.game)),
        file(root + "index.html", "<html><body>page of " + p.fileID + "</body></html>"),
        file(root + "macros.json",
             fmt::format(R"({{"fileid": {{"value": "{0}"}}, "macro1": {{"value": "a",
                          "description": "from {0}"}}{1}}})",
                         p.fileID, runs)),
    };
    if (!p.thumb.empty())
        entries.push_back(file(root + "thumbnail.png", p.thumb));
    std::string path = dir.path() + "/" + p.name + ".zip";
    writeZip(path, entries);
    return path;
}

}  // namespace zolt::testing
