#include "panels/download.h"

#include <exception>
#include <optional>

#include "auth/auth.h"
#include "auth/http.h"
#include "auth/reply.h"
#include "panels/tempfile.h"

namespace zolt {

namespace {

// A refusal's body goes to memory (cut at 64 KiB); a zip goes to its temporary file, of which
// at most limit + 1 bytes are written: one byte past the limit is enough to know it is too
// large.
class downloadSink : public bodySink {
  public:
    explicit downloadSink(std::uint64_t limit) : limit_(limit) {}

    bool take(int status, std::string_view data) override {
        if (status < 200 || status > 299)
            return refusal.take(status, data);
        // Called from libcurl's C code, which no exception may cross.
        try {
            return copy(data);
        } catch (const std::exception&) {
            copyError = makeError("out of memory");
            return false;
        }
    }

    bool copy(std::string_view data) {
        if (!file) {
            if (!open())
                return false;
        }
        std::uint64_t room = limit_ + 1 - copied;
        if (data.size() > room)
            data = data.substr(0, static_cast<std::size_t>(room));
        if (auto s = file->write(data); !s) {
            copyError = s.error();
            return false;
        }
        copied += data.size();
        return copied <= limit_;
    }

    bool open() {
        auto f = tempFile::create("quenmora-panel-", ".zip");
        if (!f) {
            createError = f.error();
            return false;
        }
        file.emplace(std::move(*f));
        return true;
    }

    memorySink refusal{downloadRefusalLimit};
    std::optional<tempFile> file;
    std::optional<Error> createError;
    std::optional<Error> copyError;
    std::uint64_t copied = 0;

  private:
    std::uint64_t limit_;
};

}  // namespace

Result<std::string> downloadPanelZipWithLimit(std::string_view zipName, std::uint64_t limit) {
    httpClient client(downloadTimeout);
    downloadSink sink(limit);
    httpOutcome out =
        client.get(serviceURL("/panels/" + escapePathSegment(zipName) + "/download"), sink);
    if (out.transportFailed())
        return fail("panel service: " + out.failure);
    if (out.status < 200 || out.status > 299)
        return fail(authDetail(sink.refusal.body, out.statusLine));
    if (sink.createError)
        return fail(*sink.createError);
    if (!sink.file && !sink.open())  // an empty zip sent no body at all
        return fail(*sink.createError);

    tempFile& file = *sink.file;
    std::optional<Error> copyError = sink.copyError;
    if (!copyError && out.readFailed())
        copyError = makeError(readFailureText(out.failure));
    Status closed = file.close();
    if (!copyError && closed && sink.copied <= limit)
        return file.path();
    file.remove();
    if (sink.copied > limit)
        return fail("panel zip is too large");
    if (copyError)
        return fail(*copyError);
    return fail(closed.error());
}

Result<std::string> downloadPanelZip(std::string_view zipName) {
    return downloadPanelZipWithLimit(zipName, panelZipLimit);
}

}  // namespace zolt
