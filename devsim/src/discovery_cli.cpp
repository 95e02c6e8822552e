/*
 * Turns discovery options and typed commands into settings of an Announcement. Options are read
 * one at a time into a DiscoveryChoices, from which a responder can be set up; commands change the
 * announcement of a Responder that already exists, through its change function. Both use the same
 * small parsers for addresses, pins, numbers and field names, and both give an empty result for a
 * word they do not know, so that the caller can try it elsewhere.
 */
#include "discovery_cli.hpp"

#include <arpa/inet.h>

#include <cstdlib>

namespace devsim {

// Nothing ties this text to the branches below that read the options and commands, so a new one
// has to be added in both places.
const char* discovery_usage = R"(
Discovery (UDP port 5959, off unless --discovery is given):
  --discovery             answer the launcher's discovery requests over IPv4 and IPv6
  --discovery-port PORT   another port (0: the system picks; printed at start)
  --only-ipv4 / --only-ipv6   answer over one family only
  --hostname, --model, --firmware, --serial, --mac, --iface, --class TEXT   what the device announces
  --address TEXT          an address to announce (repeatable; default: those of the adapter asked)
  --uptime TEXT           the uptime text (default: seconds since start)
  --device-key SEED       the device key's 32-byte private seed in base64, kept from now on (default: the
                          kept one, or a new one)
  --link-local ADDRESS    announce this link-local address;  --no-link-local  announce none
  --no-signed-pin         leave out the signed HTTPS key pin
  --sign-without-zero-byte   sign the older message form, without the zero byte after the tag
  --sign-serial SERIAL    sign for another serial than the one announced
  --announce-pin FINGERPRINT   vouch for another HTTPS key pin (32 colon-separated hex pairs)
  --pad BYTES             add an ignored field of this many bytes (over 1500 in all: too long a reply)
  --flood MS              answer each request for MS milliseconds with full 1500-byte replies, each with a
                          new serial, instead of the device's reply (a hostile host; 0: off)
  --burst N               answer each request at once with N tiny replies, each with a new serial, instead
                          of the device's reply (a hostile host that answers first with little)
  --burst-full            the burst's replies are full 1500-byte ones
  --burst-from-every-address   the burst's replies go out from each address of the request's family on the
                          adapter it came in on, in turn (a host answering from many addresses of its own)
  --burst-signed N        the burst's replies are tiny ones, each with a well-formed device key and a pin
                          signed for another serial than the one it names; N different ones, sent in turn
  --crowd N               answer each request as N honest devices, one from each address of the request's
                          family on the adapter it came in on (sharing them when there are fewer), serials
                          and host names ending in "-<n>"
  --crowd-spread MS       spread the crowd's replies evenly over MS milliseconds (default: all at once)
It then also prints "discovery on udp port PORT", "device key: KEY" and "signed pin SHA-256: PIN".
Commands: say FIELD TEXT (hostname, model, firmware, serial, mac, iface, class, uptime, address, addresses),
  link-local on|off|ADDRESS, signed-pin on|off, sign-form proper|without-zero-byte, sign-serial SERIAL|-,
  announce-pin FINGERPRINT|-, pad BYTES, flood MS, device-key new|SEED, discovery-stats.
rotate-key keeps the signed pin in step with the new HTTPS key; a device key set by device-key is kept.
)";

namespace {

// inet_pton returns 1 just for a well-formed address, which it writes as 16 bytes in network
// order. The range is not checked, so "2001:db8::1" is taken as readily as "fe80::1"; a zone
// suffix such as "%eth0" is refused.
std::optional<std::array<std::uint8_t, 16>> link_local_named(const std::string& text) {
    std::array<std::uint8_t, 16> bytes{};
    if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
    return bytes;
}

std::optional<std::array<std::uint8_t, 32>> pin_named(const std::string& text) {
    // 32 pairs of two digits and 31 colons make 95 characters. Checking this first keeps the
    // indexes below inside the text.
    if (text.size() != 95) return std::nullopt;
    std::array<std::uint8_t, 32> pin{};
    for (std::size_t i = 0; i < 32; ++i) {
        // Pair i starts at 3 * i with its colon just before it: pair 1 is at 3 and 4 after the
        // colon at 2, and pair 31 ends at 94, the last character.
        if (i > 0 && text[3 * i - 1] != ':') return std::nullopt;
        char* end = nullptr;
        const std::string pair = text.substr(3 * i, 2);
        pin[i] = static_cast<std::uint8_t>(std::strtoul(pair.c_str(), &end, 16));
        // strtoul stops at the first character that is no hex digit, so "0g" ends one short and is
        // refused. The pair is kept in a named string because `end` points into it.
        if (end != pair.c_str() + 2) return std::nullopt;
    }
    return pin;
}

// The announced texts by their names in options and commands.
std::string* text_field(Announcement& a, const std::string& name) {
    // The pointer leads into the announcement passed in and is good just as long as that object
    // lives; null means the name is not one of these. "firmware" and "class" go to differently
    // named members. The uptime and the addresses are left to the callers.
    if (name == "hostname") return &a.hostname;
    if (name == "model") return &a.model;
    if (name == "firmware") return &a.version;
    if (name == "serial") return &a.serial;
    if (name == "mac") return &a.mac;
    if (name == "iface") return &a.iface;
    if (name == "class") return &a.device_class;
    return nullptr;
}

std::optional<std::size_t> size_named(const std::string& text) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    // An empty text needs its own test, since strtoul then leaves `end` on the terminating zero as
    // if all had been read. "12ms" is refused for its tail, and a number too large for the type
    // comes back as the largest value and fails the limit.
    if (text.empty() || *end != '\0' || value > 60000) return std::nullopt;
    return value;
}

}  // namespace

// `value` is called just in branches whose option takes an argument. A call for a plain switch
// could use up the word that follows it, so a new switch must not make one.
std::optional<bool> read_discovery_option(const std::string& arg, const std::function<std::string()>& value,
                                          DiscoveryChoices& choices, std::string& why) {
    Announcement& said = choices.options.said;
    // The prefix test must come before substr(2), which throws for a text shorter than two
    // characters. "--serial" becomes "serial" and is looked up among the text fields, which take
    // whatever text they are given.
    if (arg.rfind("--", 0) == 0) {
        if (std::string* field = text_field(said, arg.substr(2))) {
            *field = value();
            return true;
        }
    }
    if (arg == "--discovery") {
        choices.enabled = true;
    } else if (arg == "--discovery-port") {
        const auto port = size_named(value());
        // The comma operator stores the reason and then yields false, so both happen in one
        // statement; the branches below do the same.
        if (!port || *port > 65535) return why = "--discovery-port wants a port", false;
        choices.options.port = static_cast<std::uint16_t>(*port);
    } else if (arg == "--only-ipv4") {
        // Works by clearing the other family's flag, so giving both --only options leaves both
        // flags false.
        choices.options.ipv6 = false;
    } else if (arg == "--only-ipv6") {
        choices.options.ipv4 = false;
    } else if (arg == "--address") {
        // An unset list stands for the adapter's own addresses, so it is created at the first
        // --address and extended by later ones. The command "say address" instead replaces the
        // whole list with one entry.
        if (!said.addresses) said.addresses.emplace();
        said.addresses->push_back(value());
    } else if (arg == "--uptime") {
        said.uptime = value();
    } else if (arg == "--device-key") {
        auto key = DeviceKey::from_seed_base64(value());
        if (!key) return why = "--device-key wants a 32-byte seed in base64", false;
        choices.options.key = std::move(*key);
    } else if (arg == "--link-local") {
        // Stored before it is tested: after a bad address the override is empty and the call
        // reports false.
        said.link_local_override = link_local_named(value());
        if (!said.link_local_override) return why = "--link-local wants an IPv6 address", false;
    } else if (arg == "--no-link-local") {
        said.link_local = false;
    } else if (arg == "--no-signed-pin") {
        said.signed_pin = false;
    } else if (arg == "--sign-without-zero-byte") {
        said.form = SignedForm::without_zero_byte;
    } else if (arg == "--sign-serial") {
        said.signed_serial = value();
    } else if (arg == "--announce-pin") {
        said.pin_override = pin_named(value());
        if (!said.pin_override) return why = "--announce-pin wants 32 colon-separated hex pairs", false;
    } else if (arg == "--pad") {
        const auto bytes = size_named(value());
        if (!bytes) return why = "--pad wants a number of bytes", false;
        said.padding = *bytes;
    } else if (arg == "--flood") {
        const auto ms = size_named(value());
        if (!ms) return why = "--flood wants milliseconds", false;
        said.flood = std::chrono::milliseconds(*ms);
    } else if (arg == "--burst") {
        const auto count = size_named(value());
        if (!count) return why = "--burst wants a number of replies", false;
        said.burst = *count;
    } else if (arg == "--burst-full") {
        said.burst_full = true;
    } else if (arg == "--burst-from-every-address") {
        said.burst_from_every_address = true;
    } else if (arg == "--burst-signed") {
        const auto count = size_named(value());
        // Zero is refused here, though --burst and --crowd accept it.
        if (!count || *count == 0) return why = "--burst-signed wants a number of replies", false;
        said.burst_signed = *count;
    } else if (arg == "--crowd") {
        const auto count = size_named(value());
        if (!count) return why = "--crowd wants a number of devices", false;
        said.crowd = *count;
    } else if (arg == "--crowd-spread") {
        const auto ms = size_named(value());
        if (!ms) return why = "--crowd-spread wants milliseconds", false;
        said.crowd_spread = std::chrono::milliseconds(*ms);
    } else {
        // Empty, unlike false, tells the caller that the option belongs to someone else and that
        // `why` was not set.
        return std::nullopt;
    }
    return true;
}

std::optional<std::string> discovery_command(const std::string& command, const std::string& rest,
                                             Responder& responder) {
    std::string answer = "ok";
    // The changes passed in capture locals such as `text` and `rest` by reference, so they may run
    // only while this call lasts and must not be kept for later.
    auto edit = [&](const std::function<void(Announcement&)>& change) { responder.change(change); };
    if (command == "say") {
        // Only the first blank separates: "serial AB 12" sets the serial to "AB 12". Without a
        // blank the whole rest is the field name and the text is empty, so "say serial" clears the
        // serial.
        const auto blank = rest.find(' ');
        const std::string field = rest.substr(0, blank);
        const std::string text = blank == std::string::npos ? "" : rest.substr(blank + 1);
        // A throwaway announcement, used just to learn whether the name is known. The edit looks
        // the field up again in the responder's own announcement, and an unknown name never
        // reaches the responder.
        Announcement probe;
        if (text_field(probe, field)) {
            edit([&](Announcement& a) { *text_field(a, field) = text; });
        } else if (field == "uptime") {
            edit([&](Announcement& a) { a.uptime = text; });
        } else if (field == "address") {
            edit([&](Announcement& a) { a.addresses = std::vector<std::string>{text}; });
        } else if (field == "addresses") {
            edit([&](Announcement& a) { a.addresses.reset(); });  // back to the adapter's own
        } else {
            answer = "error: unknown field";
        }
    } else if (command == "link-local") {
        // Both words drop an address set earlier, so "on" after "link-local fe80::1" does not
        // bring fe80::1 back.
        if (rest == "on" || rest == "off") {
            edit([&](Announcement& a) {
                a.link_local = rest == "on";
                a.link_local_override.reset();
            });
        } else if (auto address = link_local_named(rest)) {
            edit([&](Announcement& a) {
                a.link_local = true;
                a.link_local_override = address;
            });
        } else {
            answer = "error: link-local wants on, off or an address";
        }
    } else if (command == "signed-pin") {
        // Bad words return before the edit, so a mistyped command leaves the announcement as it
        // was.
        if (rest != "on" && rest != "off") return "error: signed-pin wants on or off";
        edit([&](Announcement& a) { a.signed_pin = rest == "on"; });
    } else if (command == "sign-form") {
        if (rest != "proper" && rest != "without-zero-byte")
            return "error: sign-form wants proper or without-zero-byte";
        edit([&](Announcement& a) { a.form = rest == "proper" ? SignedForm::proper : SignedForm::without_zero_byte; });
    } else if (command == "sign-serial") {
        edit([&](Announcement& a) {
            // "-" stops after the reset and so removes the override; any other text, even an empty
            // one, becomes the serial to sign for.
            a.signed_serial.reset();
            if (rest != "-") a.signed_serial = rest;
        });
    } else if (command == "announce-pin") {
        auto pin = pin_named(rest);
        // "-" is no pin either, so `pin` is empty for it and the assignment below clears the
        // override. Only other unreadable text is an error.
        if (rest != "-" && !pin) return "error: announce-pin wants 32 colon-separated hex pairs or -";
        edit([&](Announcement& a) { a.pin_override = pin; });
        // The pin may have changed, so the two fact lines are repeated before "ok", three lines in
        // all.
        answer = discovery_facts(responder) + "\nok";
    } else if (command == "pad") {
        const auto bytes = size_named(rest);
        if (!bytes) return "error: pad wants a number of bytes";
        edit([&](Announcement& a) { a.padding = *bytes; });
    } else if (command == "flood") {
        const auto ms = size_named(rest);
        if (!ms) return "error: flood wants milliseconds";
        edit([&](Announcement& a) { a.flood = std::chrono::milliseconds(*ms); });
    } else if (command == "device-key") {
        // Both ways end in an optional, so one test covers them; "new" cannot fail it, as
        // generate() throws instead.
        auto key = rest == "new" ? std::optional<DeviceKey>(DeviceKey::generate()) : DeviceKey::from_seed_base64(rest);
        if (!key) return "error: device-key wants new or a 32-byte seed in base64";
        responder.set_key(std::move(*key));
        answer = discovery_facts(responder) + "\nok";
    } else if (command == "discovery-stats") {
        // The answer is one JSON object and takes the place of "ok".
        answer = "{\"requests\":" + std::to_string(responder.requests()) +
                 ",\"flooded\":" + std::to_string(responder.flooded()) + "}";
    } else {
        return std::nullopt;
    }
    return answer;
}

std::string discovery_facts(const Responder& responder) {
    // Two lines without a final line break, so that callers can append their own, as the commands
    // above do with "\nok".
    return "device key: " + responder.device_key() + "\nsigned pin SHA-256: " + responder.pin_fingerprint();
}

}  // namespace devsim
