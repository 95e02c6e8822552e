// settings.json read strictly and written whole.
#include "book/book_file.hpp"
#include "json/decode.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "settings/settings.hpp"
#include "store/atomic_write.hpp"
#include "store/read_file.hpp"

namespace pellora::place {

// Turns settings text into a Settings record and back. Reading goes from the file's bytes through
// the JSON parser into the two read_value functions; writing builds the whole text first and then
// hands it to the atomic write. A missing file reads as the defaults, while text that does not
// parse or decode is an error that names the path.
Result<void> read_value(const json::Value& v, Frame& out) {
    // All four fields are required, and their order is that of the array form: [5,6,7,8] gives x
    // 5, y 6, w 7 and h 8.
    return json::read_record(v, "struct Place",
                             {json::field("x", out.x), json::field("y", out.y), json::field("w", out.w),
                              json::field("h", out.h)});
}

}  // namespace pellora::place

namespace pellora::settings {

Result<void> read_value(const json::Value& v, Settings& out) {
    out = Settings{};  // a key that is not there keeps its default
    // The order matters here too: ["vault"] sets default_store and leaves the rest at their
    // defaults.
    return json::read_record(v, "struct Settings",
                             {json::optional_field("default_store", out.default_store),
                              json::optional_field("update_url", out.update_url),
                              json::optional_field("last_ports", out.last_ports),
                              json::optional_field("windows", out.windows),
                              json::optional_field("update_checked", out.update_checked),
                              json::optional_field("check_at_start", out.check_at_start)});
}

void write_settings_record(const Settings& settings, json::Writer& out) {
    out.begin_object()
        .member("default_store", book::store_word(settings.default_store))
        .member("update_url", settings.update_url)
        .key("last_ports")
        .begin_object();
    // The map iterates in key order, so equal settings always give the same text.
    for (const auto& [host, port] : settings.last_ports) out.member(host, port);
    out.end_object().key("windows").begin_object();
    for (const auto& [key, place] : settings.windows)
        out.key(key)
            .begin_object()
            .member("x", place.x)
            .member("y", place.y)
            .member("w", place.w)
            .member("h", place.h)
            .end_object();
    out.end_object()
        .member("update_checked", settings.update_checked)
        .member("check_at_start", settings.check_at_start);
    out.end_object();
}

std::string settings_text(const Settings& settings) {
    json::Writer out(json::Layout::pretty);
    write_settings_record(settings, out);
    return out.take();
}

Result<Settings> read_settings(const std::filesystem::path& path) {
    auto bytes = store::read_store_file(path, most_file_bytes);
    // A failed read is passed on as it is; only text that was read and refused is called damaged.
    if (!bytes) return bytes.failure();
    if (!*bytes) return Settings{};
    auto damaged = [&](const std::string& why) { return fail(path.string() + " is damaged (" + why + ")"); };
    auto settings = settings_from_text(**bytes);
    if (!settings) return damaged(settings.error());
    return settings;
}

Result<Settings> settings_from_text(std::string_view text) { return json::parse_as<Settings>(text); }

Result<void> write_settings(const std::filesystem::path& path, const Settings& settings) {
    // Reading has the same limit, so a text too long to be read back is refused before the target
    // is touched.
    return store::write_atomically(path, settings_text(settings), {.most_bytes = most_file_bytes});
}

}  // namespace pellora::settings
