/*
 * Picks the ports to try on a host, connects to them in turn until one shows its key, and renders
 * the outcome as a JSON record. search_ports takes a list such as ports_to_try builds, and its
 * PortSearch goes into probe_record_json beside a verdict the caller supplies. A port that fails
 * is data in that result, while a name that does not resolve fails the search as a whole.
 */
#include "trust/probe.hpp"

#include "addr/ip_text.hpp"
#include "json/writer.hpp"
#include "connection/device_connection.hpp"
#include "pin/pin_keys.hpp"

#include <algorithm>

namespace pellora::trust {

std::vector<std::uint16_t> ports_to_try(std::optional<std::uint16_t> typed, std::optional<std::uint16_t> remembered) {
    if (typed) return {*typed};
    std::vector<std::uint16_t> ports{connection::device_port, https_port};
    if (remembered) {
        // With 443 remembered, the rotation turns {17845, 443} into {443, 17845}; with 17845 it
        // changes nothing. A port outside the list, such as 8443, is not found and so never added.
        auto at = std::find(ports.begin(), ports.end(), *remembered);
        if (at != ports.end()) std::rotate(ports.begin(), at, at + 1);
    }
    return ports;
}

// Host and ports are taken by value so that the coroutine's frame owns them across each co_await,
// even if the caller's own strings are gone by then.
boost::asio::awaitable<Result<PortSearch>> search_ports(std::string host, std::vector<std::uint16_t> ports) {
    PortSearch search;
    for (std::uint16_t port : ports) {
        auto result = co_await connection::take_seen(host, port);
        if (auto* seen = std::get_if<pin::Seen>(&result)) {
            search.answer = PortAnswer{port, std::move(*seen)};
            break;
        }
        const auto& failure = std::get<connection::ConnectFailure>(result);
        // The name would fail in the same way for the remaining ports. Failures gathered so far
        // are dropped with the search.
        if (failure.kind == connection::ConnectFailure::Kind::name_unresolved) co_return fail(failure.text());
        search.failed.push_back(PortFailure{port, failure.text()});
    }
    co_return search;
}

bool host_is_name(const std::string& host) { return !addr::parse_ipv4(host) && !addr::parse_ipv6(host); }

std::string probe_record_json(const std::string& host, const PortSearch& search,
                              const std::optional<pin::Verdict>& verdict) {
    json::Writer w;
    w.begin_object();
    w.member("host", host);
    // Port 0 in the record means that no port answered.
    const std::uint16_t port = search.answer ? search.answer->port : 0;
    w.member("port", port);
    w.member("authority", search.answer ? pin::authority_of(host, port) : host);
    w.key("failed").begin_array();
    for (const auto& failure : search.failed)
        w.begin_object().member("port", failure.port).member("error", failure.error).end_object();
    w.end_array();
    w.member("verdict", std::string(pin::verdict_word(verdict)));
    w.key("seen");
    if (search.answer)
        w.begin_object().member("spki", search.answer->seen.spki).member("cert", search.answer->seen.cert).end_object();
    else
        w.null();

    // The keys tied to one kind of verdict are written for the others too, as null, false or an
    // empty array, so the record has the same keys in the same order each time.
    const auto* changed = verdict ? std::get_if<pin::verdict::Changed>(&*verdict) : nullptr;
    w.key("pinned");
    if (changed)
        w.string(changed->pinned);
    else
        w.null();

    // A verdict holds one alternative at a time, so at most one of the two tests below assigns. A
    // Match may carry no entry, which also ends as null.
    std::optional<std::string> entry;
    if (verdict) {
        if (const auto* match = std::get_if<pin::verdict::Match>(&*verdict)) entry = match->entry;
        if (const auto* other = std::get_if<pin::verdict::OtherEntry>(&*verdict)) entry = other->entry;
    }
    w.member("entry", entry);

    const auto* first = verdict ? std::get_if<pin::verdict::First>(&*verdict) : nullptr;
    w.member("known_here", first ? first->known_here : false);

    w.key("known").begin_array();
    if (verdict)
        if (const auto* different = std::get_if<pin::verdict::Different>(&*verdict))
            for (const auto& key : different->known) w.string(key);
    w.end_array();
    w.member("is_name", host_is_name(host));
    w.end_object();
    return w.take();
}

}  // namespace pellora::trust
