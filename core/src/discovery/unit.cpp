#include "discovery/unit.hpp"

#include "json/writer.hpp"

namespace pellora::discovery {
namespace {

void write_pairs(json::Writer& w, const std::vector<NamedAddress>& pairs) {
    w.begin_array();
    for (const auto& [name, address] : pairs) w.begin_array().string(name).string(address).end_array();
    w.end_array();
}

void write_texts(json::Writer& w, const std::vector<std::string>& texts) {
    w.begin_array();
    for (const auto& text : texts) w.string(text);
    w.end_array();
}

void write_unit(json::Writer& w, const Unit& u) {
    w.begin_object();
    w.member("hostname", u.hostname).member("model", u.model).member("version", u.version);
    w.member("serial", u.serial).member("mac", u.mac).member("iface", u.iface);
    w.key("addresses");
    write_texts(w, u.addresses);
    w.member("uptime_secs", u.uptime_secs).member("pubkey", u.pubkey).member("from", u.from);
    w.member("heard_on", u.heard_on).member("key_state", u.key_state).member("class", u.device_class);
    w.member("adapter", u.adapter).member("link_local", u.link_local);
    w.member("zone", u.zone);
    w.member("adapter6", u.adapter6).member("tls_pin", u.tls_pin).member("binding", trust::binding_text(u.binding));
    w.member("dial", u.dial);
    // The signed pin stays in memory: the page has no use for it, and it is judged again from the last scan.
    w.end_object();
}

}  // namespace

std::size_t unit_json_size(const Unit& unit) {
    json::Writer w(json::Layout::compact);
    write_unit(w, unit);
    return w.take().size();
}

namespace {

// About the bytes the units take in the answer, a little more when none of their text needs escaping: an empty
// unit's, and each text's with its quotation marks and a comma, and the digits of the numbers.
std::size_t units_json_estimate(const std::vector<Unit>& units) {
    const std::size_t empty = unit_json_size(Unit{});
    std::size_t bytes = 0;
    for (const Unit& u : units) {
        bytes += empty + 32 + u.hostname.size() + u.model.size() + u.version.size() + u.serial.size() + u.mac.size() +
                 u.iface.size() + u.pubkey.size() + u.from.size() + u.heard_on.size() + u.key_state.size() +
                 u.device_class.size() + u.adapter.size() + u.link_local.size() + u.adapter6.size() + u.tls_pin.size() +
                 u.dial.size();
        for (const std::string& address : u.addresses) bytes += address.size() + 3;
    }
    return bytes;
}

}  // namespace

std::string neighbours_json(const Neighbours& n) {
    json::Writer w(json::Layout::compact);
    // A flooded scan's answer runs to megabytes: written into room made once, it is not copied again and again
    // as it grows.
    w.reserve(units_json_estimate(n.units) + 4096);
    w.begin_object();
    w.key("units").begin_array();
    for (const Unit& unit : n.units) write_unit(w, unit);
    w.end_array();
    w.key("locals");
    write_pairs(w, n.locals);
    w.key("locals6");
    write_pairs(w, n.locals6);
    w.key("no_v6");
    write_texts(w, n.no_v6);
    w.key("held");
    write_texts(w, n.held);
    if (!n.unheard.empty()) {
        w.key("unheard");
        write_pairs(w, n.unheard);
    }
    w.end_object();
    return w.take();
}

}  // namespace pellora::discovery
