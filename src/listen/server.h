#pragma once
// The command server: one command per TCP connection, as a text line or a WebSocket text
// frame, answered with one reply. Asio stays behind this header.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "listen/lan.h"

namespace zolt {

// Command text as read (a line keeps its line end) -> reply text or error. Called on a
// dispatch thread, never on a network thread, possibly from several threads at once.
using DispatchFn = std::function<Result<std::string>(std::string_view command)>;

// Tried first, on the network thread: the reply when the command could be served there
// without waiting (for a lock, a sleep, a slow peer), or nullopt, having done nothing, when it
// must go to a dispatch thread. Must itself never block.
using InlineDispatchFn = std::function<std::optional<Result<std::string>>(std::string_view)>;

// Told the reply of one command, once, from any thread.
using ReplyFn = std::move_only_function<void(Result<std::string>)>;
// Runs a job on a dispatch thread.
using StartFn = std::move_only_function<void(std::move_only_function<void()> job)>;
// Dispatch that holds no thread while the command waits for its turn: `reply` is called
// once, before it returns or later from another thread. Called on the network thread, so it
// must never block: what has to wait or play goes to `start`.
using QueuedDispatchFn =
    std::function<void(std::string_view command, ReplyFn reply, StartFn start)>;

// Told when a WebSocket client has completed its handshake; runs on a network thread and
// must return quickly.
using ClientNotice = std::function<void()>;

// Who may send commands. Asked on a network thread for every connection, so each answer
// must be quick and must never block.
class CommandGate {
  public:
    virtual ~CommandGate() = default;
    // A WebSocket handshake whose Cookie header values are `cookies` (empty: none).
    virtual bool admitWebSocket(std::string_view cookies, const IPAddr& peer) = 0;
    // A line client: scripts, which carry no cookie.
    virtual bool admitLine(const IPAddr& peer) = 0;
    // A refused command was read from `peer` (its address and port as logged): say so,
    // without flooding the log.
    virtual void refused(std::string_view peerText, const IPAddr& peer, bool webSocket) = 0;
};

// The replies of refused commands.
inline constexpr std::string_view notPairedReply =
    "ERR this tablet is not paired: scan the QR code on the PC";
inline constexpr std::string_view lineRefusedReply =
    "ERR line commands from other devices are turned off on the PC";

// The network threads (one io_context, 2 to 4 threads) and the dispatch threads (a pool
// that grows so that no command ever waits behind another).
class NetContext {
  public:
    // threads 0: two to four, by the number of cores.
    explicit NetContext(int threads = 0);
    // Stops and joins the network threads. Commands still being dispatched finish on their
    // own threads; their replies are dropped.
    ~NetContext();
    NetContext(const NetContext&) = delete;
    NetContext& operator=(const NetContext&) = delete;

    struct State;
    const std::shared_ptr<State>& state() const { return state_; }

  private:
    std::shared_ptr<State> state_;
};

struct ServeOptions {
    // Everything up to the complete command must arrive within this time.
    std::chrono::milliseconds timeLimit = std::chrono::seconds(15);
    // This PC's addresses and name, for the peer rule and the WebSocket Origin check.
    std::shared_ptr<LocalNetwork> local = std::make_shared<LocalNetwork>();
    // Replaces the peer rule when set (tests that can only connect over loopback).
    std::function<bool(const IPAddr&)> peerAllowed;
    // Commands that cannot block are answered on the network thread (see InlineDispatchFn).
    InlineDispatchFn inlineDispatch;
    // Decides which clients may send commands; every client may when null.
    std::shared_ptr<CommandGate> gate;
    // Replaces the dispatch callable when set: a command waiting for its turn then costs no
    // dispatch thread.
    QueuedDispatchFn queuedDispatch;
};

// A bound TCP listener. Copies share it; close() stops accepting at once and frees the port,
// while connections it had accepted finish on their own.
class Listener {
  public:
    // host empty: every interface, IPv6 and IPv4. Port 0 picks a free port (see port()).
    static Result<Listener> open(NetContext& net, const std::string& host, int port);

    int port() const;
    void close();
    bool isOpen() const { return impl_ != nullptr; }
    bool secure() const;

    struct Impl;
    const std::shared_ptr<Impl>& impl() const { return impl_; }
    explicit Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    Listener() = default;

  private:
    std::shared_ptr<Impl> impl_;
};

// The error an accept loop ends with when its listener was closed.
bool isListenerClosed(const Error& err);

// Starts the accept loop in the background and returns at once. Every accepted connection
// is checked against the peer rule and served on its own task (serveConn); `done` is called
// once, on a network thread, with the error that ended accepting (isListenerClosed after
// close()). Running out of file descriptors pauses accepting instead of ending it.
void serveListener(const Listener& listener, DispatchFn dispatch, ClientNotice notice,
                   ServeOptions options = {}, std::function<void(const Error&)> done = {});

// Raises the soft limit on open files to the hard limit, so that many idle clients cannot
// starve the listener of descriptors.
void raiseOpenFileLimit();

}  // namespace zolt
