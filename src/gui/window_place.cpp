#include "gui/window_place.h"

#include <boost/json.hpp>

#include <filesystem>

#include "settings/files.h"

namespace zolt {

namespace {

constexpr std::size_t maxPlaceBytes = 16 * 1024;

Result<std::string> placeFolder(const settingsPlace& place) {
    auto path = settingsPath(place);
    if (!path)
        return fail(path.error());
    return std::filesystem::path(*path).parent_path().string();
}

}  // namespace

Result<QByteArray> loadWindowPlace(const settingsPlace& place) {
    auto folder = placeFolder(place);
    if (!folder)
        return fail(folder.error());
    auto text = readSmallFile(joinPath(*folder, windowPlaceFileName), maxPlaceBytes);
    if (!text)
        return fail(text.error());
    boost::system::error_code ec;
    boost::json::value doc = boost::json::parse(*text, ec);
    const boost::json::value* g =
        !ec && doc.is_object() ? doc.as_object().if_contains("geometry") : nullptr;
    if (!g || !g->is_string())
        return fail("window.json: no geometry");
    std::string_view b64 = g->get_string();
    auto decoded =
        QByteArray::fromBase64Encoding(QByteArray(b64.data(), static_cast<qsizetype>(b64.size())),
                                       QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty())
        return fail("window.json: the geometry is not base64");
    return decoded.decoded;
}

Status saveWindowPlace(const QByteArray& geometry, const settingsPlace& place) {
    auto folder = placeFolder(place);
    if (!folder)
        return fail(folder.error());
    if (auto made = makeFolders(*folder); !made)
        return made;
    boost::json::object doc;
    QByteArray b64 = geometry.toBase64();
    doc["geometry"] = std::string_view(b64.constData(), static_cast<std::size_t>(b64.size()));
    return replaceFile(*folder, windowPlaceFileName, boost::json::serialize(doc) + "\n");
}

}  // namespace zolt
