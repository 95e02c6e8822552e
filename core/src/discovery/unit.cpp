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

std::string neighbours_json(const Neighbours& n) {
    json::Writer w(json::Layout::compact);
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
    w.end_object();
    return w.take();
}

}  // namespace pellora::discovery
