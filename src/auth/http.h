#pragma once
// The HTTPS client behind every call to the online service, on libcurl: one client object
// per call (or per upload) with its time-out for the whole exchange, certificate checks always
// on, connections and TLS sessions shared between all clients of the process. The reply body
// goes to a sink, which may stop the transfer and keep what it took.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zolt {

// Receives the reply body. `take` is called for every piece, after the status is known; it
// returns false to stop the transfer there (the stop is not a failure of the exchange).
class bodySink {
  public:
    virtual ~bodySink() = default;
    virtual bool take(int status, std::string_view data) = 0;
    // Why the sink stopped the transfer when that was a failure (the exchange then reports it
    // as a read failure); empty otherwise.
    virtual std::string failure() const { return {}; }
};

// Keeps at most `limit` bytes in memory; a longer body is cut at the limit.
class memorySink : public bodySink {
  public:
    explicit memorySink(std::uint64_t limit) : limit_(limit) {}
    bool take(int status, std::string_view data) override;
    std::string failure() const override { return outOfMemory ? "out of memory" : ""; }
    std::string body;
    bool cut = false;
    bool outOfMemory = false;

  private:
    std::uint64_t limit_;
};

struct httpOutcome {
    int status = 0;          // the final status code; 0 when no reply arrived
    std::string statusLine;  // "404 Not Found": the code, a space and the reason phrase
    // Empty when the exchange finished (or the sink stopped it). Otherwise the transport's
    // failure text: before the reply when status is 0, while reading the body after it.
    std::string failure;

    bool transportFailed() const { return !failure.empty() && status == 0; }
    bool readFailed() const { return !failure.empty() && status != 0; }
};

class httpClient {
  public:
    // `timeout` covers connecting, sending, waiting and reading. A non-zero time-out
    // override of the service settings replaces it.
    explicit httpClient(std::chrono::milliseconds timeout);
    ~httpClient();
    httpClient(const httpClient&) = delete;
    httpClient& operator=(const httpClient&) = delete;

    httpOutcome get(const std::string& url, bodySink& sink);
    // POSTs `body` with Content-Type application/json.
    httpOutcome postJSON(const std::string& url, std::string_view body, bodySink& sink);

  private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

// A flag that, once true, makes the calls that watch it give up within about a second, with
// the failure "cancelled".
using callCancel = std::shared_ptr<const std::atomic<bool>>;

// Calls begun on this thread while a scope lives watch its flag (besides the process-wide
// one). The window runs each background task inside a scope of its own, so closing the window
// stops that task's calls.
class cancelScope {
  public:
    explicit cancelScope(callCancel flag);
    ~cancelScope();
    cancelScope(const cancelScope&) = delete;
    cancelScope& operator=(const cancelScope&) = delete;

  private:
    callCancel previous_;
};

// The flag of the innermost scope on this thread (null outside one), for a helper thread that
// makes calls on behalf of this one: it opens a cancelScope with it.
callCancel currentCallCancel();

// Every running and later call of the process gives up: the program is ending.
void cancelAllServiceCalls();

// The message of a read failure: the transport's text behind a short context.
std::string readFailureText(std::string_view failure);

}  // namespace zolt
