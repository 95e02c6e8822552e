#include "pin/pin_file.hpp"

#include "addr/address.hpp"
#include "json/decode.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "said/said.hpp"
#include "store/atomic_write.hpp"
#include "store/lock_file.hpp"
#include "store/read_file.hpp"

namespace pellora::pin {

// Readers of the file's records, found by the JSON decoders through argument-dependent look-up.
Result<void> read_value(const json::Value& v, Pin& out) {
    return json::read_record(v, "struct Pin",
                             {json::field("spki", out.spki), json::field("cert", out.cert),
                              json::field("since", out.since)});
}

// A port key is a string holding exactly a JSON integer from 0 to 65535: no sign, blank or leading zero.
static std::optional<std::uint16_t> read_port_key(std::string_view key) {
    if (key.empty() || key.size() > 5 || (key.size() > 1 && key[0] == '0')) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : key) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

Result<void> read_value(const json::Value& v, PortPins& out) {
    if (!v.is_object()) return json::invalid_type(v, "a map");
    out.clear();
    for (const json::Member& member : v.members) {
        const auto port = read_port_key(member.key);
        if (!port) {
            std::string shown;
            json::append_string(shown, member.key);
            return fail(json::describe("invalid value: string " + shown + ", expected a port number from 0 to 65535",
                                       member.key_end));
        }
        Pin pin;
        if (auto read = read_value(member.value, pin); !read) return read;
        out.insert_or_assign(*port, std::move(pin));  // a port named twice: the later pin
    }
    return ok();
}

namespace {

std::string damaged(const std::filesystem::path& path, const std::string& fault) {
    return path.string() + " is damaged (" + fault +
           "). Pins are not reset silently: move the file aside to start again.";
}

// One pin of pins.json moves to a saved entry only when its key is exactly the pin_key of an address with
// a port and exactly one saved entry stands at that host; every other pin stays with its address as written.
Pins carry_over(const std::map<std::string, Pin>& legacy, const std::vector<EntryAddress>& entries) {
    Pins pins;
    pins.v = 2;
    for (const auto& [key, pin] : legacy) {
        const auto parsed = addr::parse_address(key);
        const addr::HostPort* host_port = parsed ? &*parsed : nullptr;
        bool to_entry = host_port && host_port->port;
        std::vector<std::string> ids;
        if (to_entry) {
            ids = entry_ids_at_host(entries, host_port->host);
            to_entry = ids.size() == 1 && pin_key(host_port->host, *host_port->port) == key &&
                       !pins.entry_pin(ids.front(), *host_port->port);
        }
        if (to_entry)
            pins.entries[ids.front()][*host_port->port] = pin;
        else
            pins.addresses[key].push_back(pin);
    }
    return pins;
}

void write_pin(json::Writer& out, const Pin& pin) {
    out.begin_object().member("spki", pin.spki).member("cert", pin.cert).member("since", pin.since).end_object();
}

}  // namespace

Result<Pins> parse_pins_text(std::string_view text) {
    return json::parse_as<Pins>(text, [](const json::Value& v, Pins& out) {
        return json::read_record(v, "struct Pins",
                                 {json::field("v", out.v), json::optional_field("entries", out.entries),
                                  json::optional_field("addresses", out.addresses)});
    });
}

Result<std::map<std::string, Pin>> parse_legacy_pins_text(std::string_view text) {
    return json::parse_as<std::map<std::string, Pin>>(text);
}

Result<ReadPins> read_pins(const std::filesystem::path& path, const std::filesystem::path& legacy_path,
                           const std::vector<EntryAddress>& entries) {
    auto current = store::read_store_file(path, most_file_bytes);
    if (!current) return current.failure();
    if (*current) {
        auto pins = parse_pins_text(**current);
        if (!pins) return fail(damaged(path, pins.error()));
        return ReadPins{std::move(*pins), false};
    }

    auto legacy = store::read_store_file(legacy_path, most_file_bytes);
    if (!legacy) return legacy.failure();
    if (!*legacy) return ReadPins{Pins{}, false};
    auto legacy_pins = parse_legacy_pins_text(**legacy);
    if (!legacy_pins) return fail(damaged(legacy_path, legacy_pins.error()));
    return ReadPins{carry_over(*legacy_pins, entries), true};
}

std::string pins_file_text(const Pins& pins) {
    json::Writer out(json::Layout::pretty);
    out.begin_object().member("v", pins.v);
    out.key("entries").begin_object();
    for (const auto& [id, ports] : pins.entries) {
        out.key(id).begin_object();
        for (const auto& [port, pin] : ports) {
            out.key(std::to_string(port));
            write_pin(out, pin);
        }
        out.end_object();
    }
    out.end_object();
    out.key("addresses").begin_object();
    for (const auto& [key, list] : pins.addresses) {
        out.key(key).begin_array();
        for (const Pin& pin : list) write_pin(out, pin);
        out.end_array();
    }
    out.end_object();
    out.end_object();
    return out.take();
}

Result<void> write_pins(const PinStore& store) {
    return store::write_atomically(store.path, pins_file_text(store.pins), {.most_bytes = most_file_bytes});
}

Result<PinStore> load_pins(const std::filesystem::path& data_folder,
                           const std::optional<std::vector<EntryAddress>>& entries) {
    PinStore store{data_folder / "pins-by-device.json", data_folder / "pins.json", Pins{}};
    // The file is only ever replaced whole, so it is read as any reader reads it, without waiting for its lock
    // file (which a command may hold while it saves or deletes an entry): the lock is taken only to carry
    // pins.json over.
    auto unlocked = read_pins(store.path, store.legacy_path, entries ? *entries : std::vector<EntryAddress>{});
    if (!unlocked) return unlocked.failure();
    if (!unlocked->migrated || !entries) {
        store.pins = std::move(unlocked->pins);
        return store;
    }
    // Held until the carry-over is written, so that two processes never both carry pins.json over.
    auto lock = store::lock_store_file(store.path, said::keys_busy);
    if (!lock) return lock.failure();

    auto read = read_pins(store.path, store.legacy_path, entries ? *entries : std::vector<EntryAddress>{});
    if (!read) return read.failure();
    store.pins = std::move(read->pins);
    if (read->migrated && entries) {
        if (auto written = write_pins(store); !written) return written.failure();
    }
    return store;
}

}  // namespace pellora::pin
