/*
 * Stands in for a socket by serving reads from one string and appending writes to another. Both
 * operations do their copying when they are initiated and then post the handler to the executor
 * with the result, so completions run only while that executor does. The read position only moves
 * forward, and once the input is used up, reads end with eof.
 */
#pragma once
// An in-memory Asio byte stream for parser tests and fuzz targets: reads hand out the input
// in chunks of a given size, writes are collected.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <limits>
#include <string>

namespace zolt::conn {

class MemoryStream {
  public:
    using executor_type = boost::asio::any_io_executor;

    // A chunk of 0 is raised to 1; otherwise reads would report success with no bytes and a
    // reading loop would never advance.
    MemoryStream(executor_type ex, std::string input,
                 std::size_t chunk = std::numeric_limits<std::size_t>::max())
        : ex_(std::move(ex)), in_(std::move(input)), chunk_(std::max<std::size_t>(chunk, 1)) {}

    executor_type get_executor() { return ex_; }
    const std::string& written() const { return out_; }
    std::size_t consumed() const { return pos_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& bufs, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                boost::system::error_code ec;
                std::size_t n = 0;
                // Tested before the end of input, so a read into an empty buffer succeeds with 0
                // bytes even there.
                if (boost::asio::buffer_size(b) == 0) {
                } else if (pos_ >= in_.size()) {
                    ec = boost::asio::error::eof;
                } else {
                    // Ten bytes of input with a chunk of 4 arrive as 4, 4 and 2. A smaller caller
                    // buffer shortens the copy further, which is why pos_ advances by n and not by
                    // avail.
                    std::size_t avail = std::min(chunk_, in_.size() - pos_);
                    n = boost::asio::buffer_copy(b, boost::asio::buffer(in_.data() + pos_, avail));
                    pos_ += n;
                }
                // Posted, because Asio handlers must not run inside the call that starts the
                // operation.
                boost::asio::post(
                    ex_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
            },
            token, bufs);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& bufs, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                // The chunk size does not apply to writes: the whole buffer sequence is taken, so
                // partial writes never occur.
                std::size_t n = 0;
                for (auto it = boost::asio::buffer_sequence_begin(b);
                     it != boost::asio::buffer_sequence_end(b); ++it) {
                    boost::asio::const_buffer cb(*it);
                    out_.append(static_cast<const char*>(cb.data()), cb.size());
                    n += cb.size();
                }
                boost::asio::post(ex_, [h = std::move(handler), n]() mutable {
                    std::move(h)(boost::system::error_code{}, n);
                });
            },
            token, bufs);
    }

  private:
    executor_type ex_;
    std::string in_;
    std::string out_;
    std::size_t pos_ = 0;
    std::size_t chunk_;
};

}  // namespace zolt::conn
