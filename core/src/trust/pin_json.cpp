/*
 * Decodes pin owners and binds from JSON, and writes the stored pins and known units out as one
 * JSON text. An Owner takes two steps: a scan finds its `kind`, then the record reader fills the
 * variant that `kind` names. A Bind goes straight to the record reader. The list is written in the
 * containers' own iteration order, with no sorting here.
 */
#include "trust/pin_json.hpp"

#include "json/decode.hpp"
#include "json/writer.hpp"

namespace pellora::trust {

Result<void> read_value(const json::Value& value, Owner& out) {
    if (!value.is_object()) return json::invalid_type(value, "internally tagged enum Owner");
    const json::Value* kind = nullptr;
    // The scan runs to the end instead of stopping at the first hit, so a second `kind` is refused
    // even when both hold the same text, and `kind` may stand after the variant's own fields.
    for (const auto& member : value.members) {
        if (member.key != "kind") continue;
        if (kind) return json::fail_at(member.value, "duplicate field `kind`");
        kind = &member.value;
    }
    if (!kind) return json::fail_at(value, "missing field `kind`");
    // Checked before the text is compared, so that a number under `kind` is reported as a wrong
    // type and not as an unknown variant.
    if (!kind->is_string()) return json::invalid_type(*kind, "a string");
    if (kind->text != "entry" && kind->text != "address")
        return json::fail_at(*kind,
                             "unknown variant `" + kind->text + "`, expected " + json::one_of({"entry", "address"}));
    if (kind->text == "entry") {
        EntryOwner entry;
        // The whole object is read again, `kind` included; the record reader passes over keys that
        // are not in its field list.
        if (auto read = json::read_record(value, "struct variant Owner::Entry",
                                          {json::field("id", entry.id), json::field("port", entry.port)});
            !read)
            return read;
        // Assigned after the record has decoded in full, so a failed read leaves the caller's
        // Owner as it was.
        out = std::move(entry);
    } else {
        AddressOwner address;
        if (auto read = json::read_record(value, "struct variant Owner::Address", {json::field("key", address.key)});
            !read)
            return read;
        out = std::move(address);
    }
    return ok();
}

Result<void> read_value(const json::Value& value, Bind& out) {
    // The order of the fields matters: the array form is matched by position, so [17845,"K"] needs
    // port listed before spki.
    return json::read_record(value, "struct Bind", {json::field("port", out.port), json::field("spki", out.spki)});
}

namespace {

void write_pin(json::Writer& w, const pin::Pin& pin) {
    w.begin_object().member("spki", pin.spki).member("cert", pin.cert).member("since", pin.since).end_object();
}

}  // namespace

std::string pins_list_json(const pin::Pins* pins, const std::vector<UnitKey>& units) {
    json::Writer w;
    w.begin_object().key("pins").begin_array();
    if (pins) {
        for (const auto& [id, ports] : pins->entries)
            for (const auto& [port, pin] : ports) {
                w.begin_array();
                w.begin_object().member("kind", "entry").member("id", id).member("port", port).end_object();
                write_pin(w, pin);
                w.end_array();
            }
        // The owner is repeated for each pin, so an address with two pins gives two pairs with the
        // same key.
        for (const auto& [key, list] : pins->addresses)
            for (const auto& pin : list) {
                w.begin_array();
                w.begin_object().member("kind", "address").member("key", key).end_object();
                write_pin(w, pin);
                w.end_array();
            }
    }
    w.end_array().key("units").begin_array();
    // Nothing is merged: a serial held with two keys gives two pairs.
    for (const auto& [serial, key] : units) w.begin_array().string(serial).string(key).end_array();
    w.end_array().end_object();
    return w.take();
}

}  // namespace pellora::trust
