#pragma once
// The JSON forms of the pin commands: the owner of a pinned key, the bind sent with a saved entry, and the
// pin list.
#include "json/value.hpp"
#include "pin/pins.hpp"
#include "result/result.hpp"
#include "trust/pin_changes.hpp"

#include <string>
#include <utility>
#include <vector>

namespace pellora::trust {

// {"kind":"entry","id":…,"port":…} or {"kind":"address","key":…}; other keys are ignored.
Result<void> read_value(const json::Value& value, Owner& out);

// {"port":…,"spki":…} or [port, spki]; null is no bind (read through std::optional<Bind>).
Result<void> read_value(const json::Value& value, Bind& out);

// One line of known_units: a device serial and its device key.
using UnitKey = std::pair<std::string, std::string>;

// {"pins":[[owner, pin view]…],"units":[[serial, key]…]}: entry pins by id then port, then address pins by
// key in list order. No store gives an empty pin list.
std::string pins_list_json(const pin::Pins* pins, const std::vector<UnitKey>& units);

}  // namespace pellora::trust
