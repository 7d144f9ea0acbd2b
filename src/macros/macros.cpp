/*
 * Turns the bytes of a JSON macro file into an App holding its file id, timers, macros and runs.
 * Load checks the encoding first, then decodeObject streams the text through a SAX handler that
 * keeps a reduced form: the top-level members and the direct fields of those that are objects. The
 * helpers after it read strings, numbers and entry names out of that form. Failures, running out
 * of memory included, come back as Result errors, and no partly filled App is returned.
 */
#include "macros/macros.h"

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <system_error>
#include <utility>

#include <boost/json/basic_parser_impl.hpp>

#include "core/format.h"
#include "core/quote.h"
#include "core/strings.h"

namespace zolt {

namespace {

// Worded to complete the "expected ..., got ..." messages.
const char* typeName(JsonType t) {
    switch (t) {
        case JsonType::null:
            return "null";
        case JsonType::boolean:
            return "a boolean";
        case JsonType::number:
            return "a number";
        case JsonType::string:
            return "a string";
        case JsonType::array:
            return "an array";
        case JsonType::object:
            return "an object";
    }
    return "a value";
}

// SAX handler that keeps only what a macro file needs: the top-level members and the scalar
// members of their objects. Deeper values are checked by the parser and then dropped, so a
// large ignored member costs no memory.
class MemberCollector {
  public:
    // basic_parser takes its size limits from these four constants of the handler; the largest
    // size_t means nothing is refused for its length.
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);

    JsonMembers members;
    JsonType rootType = JsonType::null;

    // Returning true tells the parser to go on. No handler here stops it: syntax errors come from
    // the parser itself.
    bool on_document_begin(boost::json::error_code&) { return true; }
    bool on_document_end(boost::json::error_code&) { return true; }

    bool on_object_begin(boost::json::error_code&) {
        // An object opening at depth 1 is the value of a top-level member, so its fields are
        // collected until the matching end brings the depth back to 1.
        if (depth_ == 1)
            inObjectMember_ = true;
        // Must come before the depth changes: a container is recorded at the depth of what
        // surrounds it, not at its own.
        beginValue(JsonType::object);
        ++depth_;
        return true;
    }
    bool on_object_end(std::size_t, boost::json::error_code&) {
        if (--depth_ == 1)
            inObjectMember_ = false;
        return true;
    }
    bool on_array_begin(boost::json::error_code&) {
        beginValue(JsonType::array);
        ++depth_;
        return true;
    }
    bool on_array_end(std::size_t, boost::json::error_code&) {
        --depth_;
        return true;
    }

    // The parser may hand over a key in pieces, the last one through on_key, so both append and
    // beginValue clears the buffer once the key is used.
    bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        if (keyWanted())
            key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        if (keyWanted())
            key_.append(s.data(), s.size());
        return true;
    }
    bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        if (fieldWanted())
            text_.append(s.data(), s.size());
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        if (fieldWanted())
            text_.append(s.data(), s.size());
        // The text has to be complete by now, since beginValue moves it into the field.
        beginValue(JsonType::string);
        return true;
    }

    // Of a number only the type is kept, never its digits. A timer must therefore be written as a
    // string: {"value": "50"} is read, {"value": 50} is refused by objectFields.
    bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_int64(std::int64_t, boost::json::string_view, boost::json::error_code&) {
        return scalar(JsonType::number);
    }
    bool on_uint64(std::uint64_t, boost::json::string_view, boost::json::error_code&) {
        return scalar(JsonType::number);
    }
    bool on_double(double, boost::json::string_view, boost::json::error_code&) {
        return scalar(JsonType::number);
    }
    bool on_bool(bool, boost::json::error_code&) { return scalar(JsonType::boolean); }
    bool on_null(boost::json::error_code&) { return scalar(JsonType::null); }
    // basic_parser needs these two to compile, though comments stay a syntax error under the
    // default options decodeObject uses.
    bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

  private:
    // Depth 2 alone is not enough: the elements of a top-level array sit there too, and the flag
    // keeps them out.
    bool keyWanted() const { return depth_ == 1 || (depth_ == 2 && inObjectMember_); }
    bool fieldWanted() const { return depth_ == 2 && inObjectMember_; }

    bool scalar(JsonType t) {
        beginValue(t);
        return true;
    }

    // A value starts at the current depth; `key_` names it when it is a member.
    void beginValue(JsonType t) {
        // For {"macro1": {"value": "a"}} the outer object arrives at depth 0 and sets rootType,
        // the inner one at depth 1 becomes the member macro1, and the string at depth 2 becomes
        // its field "value" with text "a". Anything deeper matches no branch.
        if (depth_ == 0) {
            rootType = t;
        } else if (depth_ == 1 && rootType == JsonType::object) {
            // Assigning afresh drops an earlier member of the same name: the later one counts.
            current_ = &members[key_];
            *current_ = JsonMember{t, {}, order_++};
            key_.clear();
        } else if (fieldWanted() && current_ != nullptr) {
            // An array or object in this place is recorded as well, with its type and no text, so
            // that objectFields can name the wrong type. The clears below matter because a
            // moved-from string has no specified content.
            current_->fields.push_back(JsonField{std::move(key_), t, std::move(text_)});
            key_.clear();
            text_.clear();
        }
    }

    std::size_t depth_ = 0;  // containers open around the next event
    bool inObjectMember_ = false;
    // Position of the next top-level member in the file. A repeated name takes the later position,
    // and Load sorts by it.
    std::size_t order_ = 0;
    // The top-level member now being filled. The pointer is used only until the next such member
    // begins, and nothing is inserted in between.
    JsonMember* current_ = nullptr;
    std::string key_;
    std::string text_;
};

// Compiled once; Latin-1 so that any byte sequence is matched byte by byte.
const RE2& pattern(const char* text) {
    RE2::Options opt;
    opt.set_encoding(RE2::Options::EncodingLatin1);
    opt.set_log_errors(false);
    return *new RE2(text, opt);  // kept for the life of the process
}

// The patterns pass in digits only, so the one way to fail is a number beyond 64 bits, such as
// 9223372036854775808.
std::optional<std::int64_t> digitsToInt(re2::StringPiece digits) {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return n;
}

Result<std::string> readWholeFile(const std::string& path) {
#ifdef _WIN32
    // Paths are UTF-8 here; the narrow fopen would read them in the ANSI code page.
    std::filesystem::path p(std::u8string(path.begin(), path.end()));
    std::FILE* f = _wfopen(p.c_str(), L"rb");
#else
    std::FILE* f = std::fopen(path.c_str(), "rb");
#endif
    if (f == nullptr)
        return failf("open {}: {}", path, std::generic_category().message(errno));
    // Closes the file on every way out, also when growing the data throws.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(f, std::fclose);
    std::string data;
    char buf[65536];
    for (;;) {
        std::size_t n = std::fread(buf, 1, sizeof buf, f);
        data.append(buf, n);
        // A short count means end of file or an error, which ferror tells apart after the loop. A
        // file of exactly 65536 bytes takes a second read that returns 0.
        if (n < sizeof buf)
            break;
    }
    if (std::ferror(f))
        return failf("read {}: {}", path, std::generic_category().message(errno));
    return data;
}

}  // namespace

// Gives the offset where the first bad sequence starts, or nullopt when all of the text is valid;
// empty input is valid.
std::optional<std::size_t> invalidUtf8At(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // ASCII runs are the bulk of any macro file.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        Rune r = decodeRune(bytes.substr(i));
        if (!r.valid)
            return i;
        i += r.size;
    }
    return std::nullopt;
}

Result<JsonMembers> decodeObject(std::string_view bytes) {
    try {
        boost::json::parse_options opt;
        // Deeper nesting is a parse error, even inside members that would be dropped.
        opt.max_depth = 256;
        boost::json::basic_parser<MemberCollector> p(opt);
        boost::json::error_code ec;
        // The false says that no more input follows, so a text that breaks off midway is an error
        // instead of a wait for the rest. The count returned stops at the first byte after the
        // document and its trailing white space.
        std::size_t n = p.write_some(false, bytes.data(), bytes.size(), ec);
        if (ec)
            return fail(ec.message());
        if (n < bytes.size())
            return fail("extra data after the object");
        if (p.handler().rootType != JsonType::object)
            return failf("expected an object, got {}", typeName(p.handler().rootType));
        return std::move(p.handler().members);
    } catch (const std::bad_alloc&) {
        // Has to stand before the std::exception handler, which would catch bad_alloc too.
        return fail("out of memory");
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

// A null member gives empty fields, as does a missing or null "value" or "description". Fields of
// other names are ignored.
Result<ObjectFields> objectFields(const JsonMember& raw) {
    ObjectFields out;
    if (raw.type == JsonType::null)
        return out;
    if (raw.type != JsonType::object)
        return failf("expected an object, got {}", typeName(raw.type));
    // Of several members that match a name ("value", "Value") the last one counts; the ones
    // before it are not looked at, whatever their type.
    const JsonField* value = nullptr;
    const JsonField* description = nullptr;
    for (const JsonField& f : raw.fields) {
        if (equalFold(f.name, "value")) {
            value = &f;
        } else if (equalFold(f.name, "description")) {
            description = &f;
        }
    }
    // The last match decides even when it is null: "value": "x" followed by "Value": null leaves
    // the value empty.
    for (auto [field, dest] : {std::pair{value, &out.value}, {description, &out.description}}) {
        if (field == nullptr || field->type == JsonType::null)
            continue;
        if (field->type != JsonType::string)
            return failf("{}: expected a string, got {}", quote(field->name),
                         typeName(field->type));
        *dest = field->text;
    }
    return out;
}

// A missing member and one without a value both give an empty string; Load treats either as no
// file id.
Result<std::string> objectString(const JsonMembers& members, std::string_view name) {
    auto it = members.find(name);
    if (it == members.end())
        return std::string();
    auto fields = objectFields(it->second);
    if (!fields)
        return fail(fields.error());
    return std::move(fields->value);
}

// Takes one optional sign and then ASCII digits only; white space must be trimmed by the caller.
Result<std::int64_t> parseDecimal(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // Checked up front because from_chars would read "12a" as 12 and report no error.
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return failf("invalid number {}", quote(text));
    // Read the magnitude as unsigned so that the most negative value fits too.
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    constexpr std::uint64_t maxPositive = std::uint64_t(INT64_MAX);
    // A negative number may be one larger in magnitude: -9223372036854775808 passes,
    // +9223372036854775808 does not.
    if (ec != std::errc() || magnitude > maxPositive + (negative ? 1 : 0))
        return failf("number {} out of range", quote(text));
    if (negative)
        return magnitude == maxPositive + 1 ? INT64_MIN : -std::int64_t(magnitude);
    return std::int64_t(magnitude);
}

// Three outcomes: an error, an empty optional when the member is absent, or the number. A member
// that is present but has no value is an error, since parseDecimal refuses empty text.
Result<std::optional<std::int64_t>> optionalMillis(const JsonMembers& members,
                                                   std::string_view name) {
    auto it = members.find(name);
    if (it == members.end())
        return std::optional<std::int64_t>();
    auto fields = objectFields(it->second);
    if (!fields)
        return fail(wrap(fields.error(), fmt::format("{}: ", name)));
    auto n = parseDecimal(trimUnicodeSpace(fields->value));
    if (!n)
        return fail(wrap(n.error(), fmt::format("{}: ", name)));
    return std::optional<std::int64_t>(*n);
}

// "Macro07" gives {"macro", 7}: case and leading zeros are lost, so different names can mean one
// entry. A number too large for 64 bits makes the name no entry at all.
std::optional<EntryKey> entryKey(std::string_view name) {
    static const RE2& macroName = pattern(R"((?i)^macro(\d+)$)");
    static const RE2& runName = pattern(R"((?i)^run(\d+)$)");
    re2::StringPiece text(name.data(), name.size());
    re2::StringPiece digits;
    if (RE2::FullMatch(text, macroName, &digits)) {
        if (auto n = digitsToInt(digits))
            return EntryKey{"macro", *n};
    }
    if (RE2::FullMatch(text, runName, &digits)) {
        if (auto n = digitsToInt(digits))
            return EntryKey{"run", *n};
    }
    return std::nullopt;
}

Result<std::shared_ptr<App>> Load(std::string_view bytes) {
    try {
        // Done before parsing so that a bad byte is reported by its offset, wherever it stands.
        if (auto bad = invalidUtf8At(bytes))
            return failf("macro file: not valid UTF-8 at byte {}", *bad);
        auto members = decodeObject(bytes);
        if (!members)
            return fail(wrap(members.error(), "macro file: "));

        auto app = std::make_shared<App>();
        auto fileID = objectString(*members, "fileid");
        // A fileid of the wrong type ends in the same message as an absent one.
        if (!fileID || fileID->empty())
            return fail("macro file has no fileid");
        app->FileID = std::move(*fileID);

        auto hold = optionalMillis(*members, "DefaultKeyHoldTimer");
        if (!hold)
            return fail(hold.error());
        // Here hold tells success, *hold whether the member exists, and **hold is the number.
        // Without the member, App keeps its initial value.
        if (*hold)
            app->Hold = **hold;
        auto delay = optionalMillis(*members, "DefaultKeyDelayTimer");
        if (!delay)
            return fail(delay.error());
        if (*delay)
            app->Delay = **delay;

        // File order, so that of two names for one entry (macro1, Macro01) the later counts,
        // as with repeated names.
        std::vector<const JsonMembers::value_type*> ordered;
        ordered.reserve(members->size());
        for (const auto& m : *members)
            ordered.push_back(&m);
        // Positions are unique, so the sort need not be stable.
        std::sort(ordered.begin(), ordered.end(),
                  [](auto* a, auto* b) { return a->second.order < b->second.order; });

        for (const auto* m : ordered) {
            auto key = entryKey(m->first);
            // Unknown members are skipped whatever their type, but an entry of the wrong type
            // fails the whole load.
            if (!key)
                continue;
            auto fields = objectFields(m->second);
            if (!fields)
                return fail(wrap(fields.error(), fmt::format("{}: ", m->first)));
            // Macros and runs are numbered separately, so macro1 and run1 can both exist.
            auto& map = key->kind == "run" ? app->Runs : app->Macros;
            // Replaces the earlier entry as a whole: a description given only there is lost. An
            // entry without a value is stored too, and is refused only when App::dispatch is asked
            // for it.
            map.insert_or_assign(key->number, Macro{key->number, std::move(fields->value),
                                                    std::move(fields->description)});
        }
        if (app->Macros.empty() && app->Runs.empty())
            return fail("macro file has no macro or run entries");
        return app;
    } catch (const std::bad_alloc&) {
        return fail("macro file: out of memory");
    }
}

// The path is recorded only once loading has succeeded; errors from Load are passed on without it.
Result<std::shared_ptr<App>> LoadFile(const std::string& path) {
    try {
        auto data = readWholeFile(path);
        if (!data)
            return fail(data.error());
        auto app = Load(*data);
        if (!app)
            return app;
        (*app)->Path = path;
        return app;
    } catch (const std::bad_alloc&) {
        return fail(fmt::format("read {}: out of memory", path));
    }
}

}  // namespace zolt
