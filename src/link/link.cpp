/*
 * Builds the link a client opens and draws text as a QR code for a terminal. clientURL() passes
 * its result through canonicalLink(), which reduces escaped ampersands to plain ones.
 * qrTerminalText() encodes whatever text it is given and does not normalise it, so a caller
 * wanting the plain form must do that first.
 */
#include "link/link.h"

#include <fmt/format.h>

#include <qrcodegen/qrcodegen.hpp>

namespace zolt {

std::string clientURL(std::string_view address, int webPort, int listenPort,
                      std::string_view fileID, bool tls) {
    std::string_view scheme = tls ? "https" : "http";
    if (fileID.empty())
        fileID = "none";
    return canonicalLink(fmt::format("{}://{}:{}?hostip={}:{}&fileid={}", scheme, address, webPort,
                                     address, listenPort, fileID));
}

std::string canonicalLink(std::string_view text) {
    std::string s(text);
    constexpr std::string_view amp = "&amp;";
    // Repeats until no match is left, since one pass can create a new one: "&amp;amp;" becomes
    // "&amp;", then "&". Each replacement drops four characters, so the loop ends.
    for (;;) {
        std::size_t at = s.find(amp);
        if (at == std::string::npos)
            return s;
        std::string out;
        out.reserve(s.size());
        std::size_t from = 0;
        for (; at != std::string::npos; at = s.find(amp, from)) {
            out.append(s, from, at - from);
            out += '&';
            from = at + amp.size();
        }
        out.append(s, from);
        s = std::move(out);
    }
}

Result<std::string> qrTerminalText(std::string_view text) {
    using qrcodegen::QrCode;
    using qrcodegen::QrSegment;
    std::vector<QrSegment> segs;
    try {
        segs = QrSegment::makeSegments(std::string(text).c_str());
        // The -1 lets the library choose the mask, and false keeps the correction level at MEDIUM
        // even if a higher one would fit the same version.
        QrCode qr = QrCode::encodeSegments(segs, QrCode::Ecc::MEDIUM, QrCode::MIN_VERSION,
                                           QrCode::MAX_VERSION, -1, false);
        constexpr int quiet = 4;
        int size = qr.getSize();
        int full = size + 2 * quiet;
        // Outside the symbol every module is light (the quiet zone).
        auto light = [&](int x, int y) {
            x -= quiet;
            y -= quiet;
            if (x < 0 || y < 0 || x >= size || y >= size)
                return true;
            return !qr.getModule(x, y);
        };
        std::string out;
        // One text line carries two module rows as half blocks. The smallest symbol, 21 modules,
        // is 29 with its margins and takes 15 lines.
        for (int y = 0; y < full; y += 2) {
            for (int x = 0; x < full; ++x) {
                bool top = light(x, y);
                // An odd last row has nothing below it: left undrawn.
                bool bottom = y + 1 < full && light(x, y + 1);
                // Light modules are drawn and dark ones left blank, so the colours come out right
                // on a dark background.
                if (top && bottom)
                    out += "\u2588";
                else if (top)
                    out += "\u2580";
                else if (bottom)
                    out += "\u2584";
                else
                    out += ' ';
            }
            out += '\n';
        }
        return out;
    } catch (const std::exception& e) {
        // Only a text too long for version 40 gets here.
        return fail("qr code: " + std::string(e.what()));
    }
}

}  // namespace zolt
