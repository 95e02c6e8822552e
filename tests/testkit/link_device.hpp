#pragma once
// A simulated device on a link of the test's own: listening at the far end of a LinkPair, as a device on the
// local network is, and the discovery record that a scan through the near end hears from it. The tests of
// Connect by MAC put that record in the last scan, so that the device is found without scanning.
//
//   testkit::LinkPair link;
//   auto device = testkit::device_at_far_end(link);
//   auto unit = testkit::unit_heard_from(link, *device, device_key, "SN0042");
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "device.hpp"
#include "device_key.hpp"
#include "discovery/unit.hpp"
#include "testkit/link_pair.hpp"

namespace testkit {

inline constexpr std::uint16_t far_end_port = 17845;

// A started simulated device at the far end's link-local address.
inline std::unique_ptr<devsim::Device> device_at_far_end(const LinkPair& link, devsim::Mode mode = devsim::Mode::tls) {
    devsim::Options options;
    options.listen = {devsim::Listen{link.far_address + "%" + link.far_name, far_end_port}};
    options.mode = mode;
    auto device = std::make_unique<devsim::Device>(std::move(options));
    auto failure = device->start();
    EXPECT_FALSE(failure) << *failure;
    return device;
}

// The address the launcher dials the device at: its link-local address scoped to the near end.
inline std::string far_end_url(const LinkPair& link) {
    return "https://[" + link.far_address + "%" + std::to_string(link.near_index) + "]:" + std::to_string(far_end_port);
}

// The device as a scan heard it over IPv6 through the near end, its HTTPS key's pin signed with its device
// key; the scan saw it as a first contact. MAC aa:bb:cc:00:00:42, host name "lab-router", interface "br-lan".
inline pellora::discovery::Unit unit_heard_from(const LinkPair& link, const devsim::Device& device,
                                                const devsim::DeviceKey& device_key, const std::string& serial,
                                                devsim::SignedForm form = devsim::SignedForm::proper) {
    pellora::discovery::Unit unit;
    unit.hostname = "lab-router";
    unit.serial = serial;
    unit.mac = "aa:bb:cc:00:00:42";
    unit.iface = "br-lan";
    unit.device_class = "router";
    unit.pubkey = device_key.public_base64();
    unit.link_local = link.far_address;
    unit.zone = link.near_index;
    unit.adapter6 = link.near_name;
    unit.signed_pin = devsim::sign_pin(device_key, serial, devsim::sha256(device.spki_der()), form);
    unit.key_state = "first";
    unit.binding = decltype(unit.binding)::first;
    return unit;
}

}  // namespace testkit
