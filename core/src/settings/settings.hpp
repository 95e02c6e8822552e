#pragma once
// settings.json: the person's choices in the Settings tab and what the program remembers between runs. Read
// and written whole; no lock file (the last whole write wins). Writes of it inside one process are serialised
// by the atomic write, so two threads never share its temporary file.
//
//   auto settings = read_settings(data / "settings.json");   // a missing file gives the defaults
//   if (!settings) return settings.failure();                // "cannot read {}: {}" or "{} is damaged ({})"
//   if (remember_port(*settings, host, port)) write_settings(path, *settings);
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "book/book.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "place/fit_place.hpp"
#include "result/result.hpp"

namespace pellora::settings {

// A router window's outer frame in logical pixels: the frame that place::fit_place fits to the screens, kept
// under its placement key.
using Place = place::Frame;

struct Settings {
    book::Store default_store = book::Store::credman;
    std::string update_url;                           // as typed; empty means the built-in source
    std::map<std::string, std::uint16_t> last_ports;  // per host in ASCII lower case; keys in byte order
    std::map<std::string, Place> windows;             // per placement key ("key:…", "serial:…")
    std::uint64_t update_checked = 0;                 // Unix seconds of the last recorded check; 0 never
    bool check_at_start = true;
    bool operator==(const Settings&) const = default;
};

// The longest settings.json read: far beyond any real one (a few KiB with a window place for each of a thousand
// devices). A longer file is refused by its size before a byte of it is read.
inline constexpr std::uint64_t most_file_bytes = 16u << 20;

Result<Settings> read_settings(const std::filesystem::path& path);
// A settings.json text read, or the reader's description of the first fault.
Result<Settings> settings_from_text(std::string_view text);
Result<void> write_settings(const std::filesystem::path& path, const Settings& settings);

// The file's whole text, and the compact record that settings_get answers.
std::string settings_text(const Settings& settings);
void write_settings_record(const Settings& settings, json::Writer& out);

// default_store, update_url and check_at_start from the person's record; the maps and the time of the last
// update check from the current one.
Settings merge_settings(const Settings& current, const Settings& chosen);

// Set the port (under the host in ASCII lower case) or the Place (under the key as given); true when the
// record changed.
bool remember_port(Settings& settings, std::string_view host, std::uint16_t port);
bool remember_place(Settings& settings, const std::string& key, const Place& place);

std::map<std::string, Place> clone_windows(const Settings& settings);
std::map<std::string, std::uint16_t> clone_last_ports(const Settings& settings);

// Readers for the JSON decoders (json/decode.hpp).
Result<void> read_value(const json::Value& v, Settings& out);

}  // namespace pellora::settings

namespace pellora::place {
// In the frame's own namespace, where the decoders look for a record's reader.
Result<void> read_value(const json::Value& v, Frame& out);
}  // namespace pellora::place
