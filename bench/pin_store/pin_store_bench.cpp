// The pin store at a size no person reaches by hand: 10,000 pins loaded from pins-by-device.json, and
// 10,000 keys judged against them.
#include "benchkit/benchkit.hpp"
#include "pin/fingerprint.hpp"
#include "pin/pin_file.hpp"
#include "pin/verdict.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

using namespace pellora;

// The same number gives the same fingerprint on every call, so a pin and a judged key agree
// exactly when they are built from the same number.
pin::Fingerprint key_number(int n) {
    const std::string text = "key " + std::to_string(n);
    return pin::fingerprint_of({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::string address_of(int i) { return "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250); }

// 2,500 entries with pins at two ports (5,000 pins) and 2,500 addresses with two pins each (5,000 pins).
pin::Pins ten_thousand_pins() {
    pin::Pins pins;
    for (int i = 0; i < 2500; ++i) {
        const std::string id = "entry-" + std::to_string(i);
        // Each group of pins draws its key numbers from its own range, so no two pins share a key.
        // The judged places all use port 443, so the pins at 17845 only add bulk.
        pins.entries[id][443] = pin::Pin{key_number(i), key_number(100000 + i), 1700000000u + i};
        pins.entries[id][17845] = pin::Pin{key_number(10000 + i), key_number(200000 + i), 1700000000u + i};
        pins.addresses[address_of(i) + ":443"] = {pin::Pin{key_number(20000 + i), key_number(300000 + i), 1},
                                                  pin::Pin{key_number(30000 + i), key_number(400000 + i), 2}};
    }
    return pins;
}

// By entry and by address; matching keys, address keys and strangers.
std::vector<std::pair<pin::KeyPlace, pin::Seen>> ten_thousand_keys() {
    std::vector<std::pair<pin::KeyPlace, pin::Seen>> cases;
    for (int n = 0; n < 10000; ++n) {
        const int i = n % 2500;
        pin::KeyPlace place{address_of(i) + ":443", {"entry-" + std::to_string(i)}, std::nullopt, 443};
        if (n % 2 == 0) place.entry = place.entry_ids.front();
        const pin::Fingerprint spki = key_number(n % 4 == 3 ? 90000 + n : n % 4 == 2 ? 20000 + i : i);
        cases.push_back({std::move(place), pin::Seen{spki, key_number(100000 + i)}});
    }
    return cases;
}

}  // namespace

int main() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pellora-bench-XXXXXX").string();
    // mkdtemp replaces the trailing X's in place, so pattern holds the real folder name only after
    // this call.
    if (!mkdtemp(pattern.data())) return 1;
    const std::filesystem::path folder = pattern;

    pin::PinStore store{folder / "pins-by-device.json", folder / "pins.json", ten_thousand_pins()};
    if (!pin::write_pins(store)) return 1;
    const auto file_size = std::filesystem::file_size(store.path);

    const auto load = benchkit::measure([&] {
        auto loaded = pin::load_pins(folder, std::nullopt);
        // A failed or partial load ends the run rather than being timed as a fast one.
        if (!loaded || loaded->pins.entries.size() != 2500) std::abort();
    });

    // Built ahead of the timing, so that hashing the keys is not counted as judging.
    const auto cases = ten_thousand_keys();
    std::size_t matches = 0;
    const auto judge = benchkit::measure([&] {
        for (const auto& [place, seen] : cases)
            matches += std::holds_alternative<pin::verdict::Match>(pin::judge_key(store.pins, place, seen));
    });
    std::filesystem::remove_all(folder);

    benchkit::Report report("pin store");
    report.time("load 10,000 pins (median)", load);
    report.throughput("load 10,000 pins", load, file_size);
    report.time("judge 10,000 keys (median)", judge);
    // matches adds up over every round, so it is divided by the number of rounds, one more than
    // judge.runs.
    report.value("verdicts that matched", std::to_string(matches / static_cast<std::size_t>(judge.runs + 1)),
                 "of 10,000 per round");
    report.print();
    return 0;
}
