#pragma once
// The devsim program's discovery switches: its command-line options and standard-input commands that set
// what the discovery responder announces and how it goes wrong.
#include <functional>
#include <optional>
#include <string>

#include "responder.hpp"

namespace devsim {

extern const char* discovery_usage;

struct DiscoveryChoices {
    bool enabled = false;
    ResponderOptions options;
};

// Takes the option when it is a discovery option (asking `value` for its argument): true when taken, false with
// the reason when its value is unusable, nothing when it is no discovery option.
std::optional<bool> read_discovery_option(const std::string& arg, const std::function<std::string()>& value,
                                          DiscoveryChoices& choices, std::string& why);

// Runs a discovery command read on standard input; its one answer line, or nothing when it is not one.
std::optional<std::string> discovery_command(const std::string& command, const std::string& rest, Responder& responder);

// The lines printed at start and by "fingerprints": the device key and the pin it vouches for.
std::string discovery_facts(const Responder& responder);

}  // namespace devsim
