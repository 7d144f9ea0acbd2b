#pragma once
// The bytes of an answer: its header block, and how file data reaches a socket on this
// platform (sendfile and SIGPIPE on POSIX systems, chunks on Windows). Internal to the
// website server.

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/types.h>
#endif

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "web/files.h"

namespace zolt::webserve {

// Bodies up to this size go out with the header in one write; larger file parts are sent
// with sendfile (plain) or in chunks of this size (TLS).
constexpr std::size_t gatherLimit = smallFile;

// The Date header text, made at most once per second per thread.
const std::string& httpDateNow();

// The header block in one buffer, written without a format string: this runs for every
// answer. The buffer has room for `room` more bytes after it (a small body that goes out
// with the header).
std::string headerText(const WebReply& r, bool keepAlive, unsigned version,
                       std::uint64_t bodyLength, std::size_t room);

bool hasNoBody(const WebReply& r, bool head);

#ifdef _WIN32
// Windows has no SIGPIPE and no sendfile on these sockets: file bodies go in chunks.
constexpr bool useSendfile = false;
constexpr int sendMore = 0;
constexpr bool pipesIgnored = true;
#else
constexpr bool useSendfile = true;
constexpr int sendMore = MSG_MORE;

// sendfile has no MSG_NOSIGNAL: a peer that has gone would raise SIGPIPE, whose default
// action ends the process. The signal is blocked on this thread for the call, and one the
// call raised (it may do so even when it reports bytes sent) is taken back before the old
// mask returns.
ssize_t sendfileQuietly(int out, int in, off_t* off, std::size_t n);

// Set once SIGPIPE is known to be ignored: sendfile then needs no guard.
extern std::atomic<bool> pipesIgnored;
#endif

// A peer that goes away while sendfile writes to it raises SIGPIPE, whose default action
// ends the process. Like every network server, the process ignores it; a handler installed
// by the host is left alone (and sendfile keeps its guard). Started commands get the default
// signal state back (see the run starter).
void ignoreBrokenPipes();

}  // namespace zolt::webserve
