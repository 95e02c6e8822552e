#pragma once
// Private networks for tests that scan: the test process leaves the shared namespace for one of its own, and
// other namespaces joined to it by veth pairs stand for the hosts of a local network. Nothing sent inside
// them can reach anything outside. Needs root, as the tests run.
//
//   testkit::enter_private_network();                    // first, before any thread is started
//   testkit::LinkedHost device("v-here", "v-there");      // a host behind a veth pair
//   testkit::sh("ip addr add 169.254.1.1/16 dev v-here");
//   device.sh("ip addr add 169.254.1.2/16 dev v-there");
//   device.inside([&] { responder.start(); });           // sockets made there stay there
#include <functional>
#include <cstddef>
#include <string>

namespace testkit {

// Runs a command through /bin/sh in the calling thread's network namespace; throws when it fails.
void sh(const std::string& command);

// Gives the calling thread (and every thread and process it starts later) a network namespace of its own with
// only loopback, up, and no duplicate-address detection, so link-local addresses are usable at once.
void enter_private_network();

class LinkedHost {
public:
    // A new namespace held open by a child process, and a veth pair with `here` in the caller's namespace and
    // `there` inside the new one; both ends up.
    LinkedHost(const std::string& here, const std::string& there);
    ~LinkedHost();
    LinkedHost(const LinkedHost&) = delete;
    LinkedHost& operator=(const LinkedHost&) = delete;

    // A command run inside the host's namespace.
    void sh(const std::string& command) const;
    // Runs the work on a thread that has entered the host's namespace, and waits for it.
    void inside(const std::function<void()>& work) const;

private:
    int pid_ = -1;
};

// Many adapters of this namespace on one link: the host's own end of its pair, `prefix` + "0" here, joins a bridge
// inside the host, and `adapters` - 1 more veth pairs ("d-" + `prefix` + k inside, `prefix` + k here) join it too;
// each adapter here gets `addresses` IPv4 addresses in 10.50.0.0/16, from 10.50.0.2 on (10.50.0.3 is left out).
void bridge_adapters(const LinkedHost& host, const std::string& prefix, std::size_t adapters, std::size_t addresses);

// Waits until the interface's IPv6 link-local address is there and usable.
void wait_for_link_local(const std::string& interface);

}  // namespace testkit
