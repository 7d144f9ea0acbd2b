#pragma once
// The request header fields the website server reads, in one pass. Internal to the server.

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>

#include <string_view>

namespace zolt::webserve {

// The request header fields the server and its handlers read, found in one pass over the
// header instead of a lookup each. A field sent twice counts with its first value.
struct RequestFields {
    std::string_view range, ifRange, ifModifiedSince, ifUnmodifiedSince, ifMatch, ifNoneMatch,
        contentType, expect, userAgent, cookie, forwardedFor;
    bool transferEncoding = false;

    template <class Fields>
    explicit RequestFields(const Fields& header) {
        unsigned seen = 0;
        auto take = [&](unsigned bit, std::string_view& to, std::string_view value) {
            if (!(seen & bit)) {
                seen |= bit;
                to = value;
            }
        };
        for (const auto& f : header) {
            switch (f.name()) {
                case boost::beast::http::field::range:
                    take(1u << 0, range, f.value());
                    break;
                case boost::beast::http::field::if_range:
                    take(1u << 1, ifRange, f.value());
                    break;
                case boost::beast::http::field::if_modified_since:
                    take(1u << 2, ifModifiedSince, f.value());
                    break;
                case boost::beast::http::field::if_unmodified_since:
                    take(1u << 3, ifUnmodifiedSince, f.value());
                    break;
                case boost::beast::http::field::if_match:
                    take(1u << 4, ifMatch, f.value());
                    break;
                case boost::beast::http::field::if_none_match:
                    take(1u << 5, ifNoneMatch, f.value());
                    break;
                case boost::beast::http::field::content_type:
                    take(1u << 6, contentType, f.value());
                    break;
                case boost::beast::http::field::expect:
                    take(1u << 7, expect, f.value());
                    break;
                case boost::beast::http::field::user_agent:
                    take(1u << 8, userAgent, f.value());
                    break;
                case boost::beast::http::field::cookie:
                    take(1u << 9, cookie, f.value());
                    break;
                case boost::beast::http::field::transfer_encoding:
                    transferEncoding = true;
                    break;
                default:
                    // Each proxy appends to the last one.
                    if (boost::beast::iequals(f.name_string(), "x-forwarded-for"))
                        forwardedFor = f.value();
                    break;
            }
        }
    }
};

}  // namespace zolt::webserve
