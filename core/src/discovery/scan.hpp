#pragma once
// One neighbour scan: asks every local IPv4 address by broadcast and every adapter with an IPv6 link-local
// address by multicast, listens 1.5 s, and judges every device heard against known_units.
#include <filesystem>

#include "discovery/adapter_scan.hpp"
#include "discovery/unit.hpp"

namespace pellora::discovery {

// Blocks for about the listening window (1.5 s unless the caller gives another): every share's window counts from
// the moment the requests go out together, once all their sockets are made (on a busy PC with hundreds of adapters
// the listing and the making add to the scan's length rather than take from the windows); what reached a share's
// sockets by the deadline is parsed for a short while after it, the scan waits for its parsers to be done for a short
// margin at most and never for them to close their sockets, and the work after it is bounded by the scan's total
// (scan_bounds) however many adapters, addresses and devices there are: signatures are checked by the parsers as
// they merge.
// Adapters that fail only leave their devices out; a share that could not listen at all is named in `unheard`; a
// scan thread that cannot be started throws (the caller's blocking job reports it). Each socket asks the system for
// a receive buffer of `receive_buffer` bytes.
// `bounds` are the rooms' (a test makes its total small enough for a flood it can send to fill).
Neighbours scan_neighbours(const std::filesystem::path& known_units, int receive_buffer = asked_receive_buffer,
                           std::chrono::milliseconds listening = listening_window, ScanBounds bounds = scan_bounds);

}  // namespace pellora::discovery
