#pragma once
// The panel website's request handler: "/" is the start page with the address-repair
// script, every other path a static file below the web root.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "web/files.h"

namespace zolt {

// Repairs a page address whose "&" separators arrived HTML-escaped as "&amp;", before the
// panel's own scripts read it.
inline constexpr std::string_view ampersandFixScript =
    R"(<script>(function(){try{var s=location.search;if(s.indexOf("amp;")<0)return;var f=s,n;do{n=f;f=f.replace(/&amp;/g,"&");}while(f!==n);f=f.replace(/^\?amp;/,"?");if(f!==s)history.replaceState(null,"",location.pathname+f+location.hash);}catch(e){}})();</script>)";

// How far into the start page the tag that the script follows is looked for; a page whose
// "<head ...>" ends later is served without the script.
inline constexpr std::uint64_t startPageScan = 1024 * 1024;

// The page with the script inserted right after the first ">" that follows the first
// "<head" (any case); unchanged when there is no such tag or it never closes.
std::string injectAmpersandFix(std::string_view page);

// Answers a request with the start page `startPage` (a file name inside the root), read
// afresh, with the script and "text/html; charset=utf-8". The page is streamed from the
// file around the script, never copied whole. A page that cannot be read gets the plain
// single-file answer for its path (404 when it has gone).
WebReply serveStartPage(const WebRequest& req, const FileServer& files, std::string_view startPage);

// Trades the pairing code of a start page request for a device cookie: the Set-Cookie
// value, or nullopt when the code is not accepted.
using PairHook =
    std::function<std::optional<std::string>(std::string_view code, const WebRequest& req)>;

// The query without its "pair" member (also one written "amp;pair" by an HTML-escaped
// link), and that member's value, if any.
struct PairQuery {
    std::string rest;
    std::optional<std::string> code;
};
PairQuery splitPairQuery(std::string_view rawQuery);

// The handler for one website: `onClient` (may be empty) is told of every request of "/".
// With `pair`, a request of "/" whose query carries a pairing code is answered with a
// redirect to the same query without the code, carrying the device cookie when the code
// was good: the code never stays in the address bar, and the panel's script sees the link
// it always saw.
WebHandler websiteHandler(std::string webRoot, std::string startPage,
                          std::function<void()> onClient, PairHook pair = {});

}  // namespace zolt
