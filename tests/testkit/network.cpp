/*
 * Builds networks out of Linux namespaces by running ip commands through a shell. A LinkedHost
 * keeps a forked child whose id names the other namespace: commands enter it through nsenter, and
 * work given as a function enters it with setns on a short-lived thread. The caller should be in
 * its private namespace before it makes hosts, since one end of each veth pair stays where the
 * caller is. bridge_adapters builds on a host whose pair already exists under the names it
 * expects.
 */
#include "testkit/network.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace testkit {
namespace {

// New namespaces take these from "default"; without them a fresh link-local address is unusable for a moment.
const char* no_dad =
    "echo 0 > /proc/sys/net/ipv6/conf/all/accept_dad && "
    "echo 0 > /proc/sys/net/ipv6/conf/default/accept_dad";

}  // namespace

void sh(const std::string& command) {
    const int status = std::system(command.c_str());
    if (status != 0) throw std::runtime_error("command failed (" + std::to_string(status) + "): " + command);
}

void enter_private_network() {
    if (::unshare(CLONE_NEWNET) != 0) throw std::runtime_error("cannot make a network namespace");
    sh("ip link set lo up");
    sh(no_dad);
}

LinkedHost::LinkedHost(const std::string& here, const std::string& there) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        // The child only holds the namespace open until it is killed.
        char ok = ::unshare(CLONE_NEWNET) == 0 ? 1 : 0;
        [[maybe_unused]] auto w = ::write(ready[1], &ok, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 0;
    // Nothing may use pid_ before the child has left this namespace, or the commands below would
    // act on the caller's own. A child that ends without writing leaves ok at 0, so it counts as
    // failed.
    [[maybe_unused]] auto r = ::read(ready[0], &ok, 1);
    ::close(ready[0]);
    if (!ok) throw std::runtime_error("cannot make the host's namespace");
    this->sh("ip link set lo up");
    this->sh(no_dad);
    testkit::sh("ip link add " + here + " type veth peer name " + there);
    testkit::sh("ip link set " + there + " netns " + std::to_string(pid_));
    testkit::sh("ip link set " + here + " up");
    this->sh("ip link set " + there + " up");
}

LinkedHost::~LinkedHost() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

void LinkedHost::sh(const std::string& command) const {
    // The quotes keep a compound command whole for the inner shell; without them, what follows an
    // && would run in the caller's namespace.
    testkit::sh("nsenter -t " + std::to_string(pid_) + " -n sh -c '" + command + "'");  // commands hold no quote
}

void LinkedHost::inside(const std::function<void()>& work) const {
    std::exception_ptr failure;
    // setns moves only the calling thread, so a thread of its own leaves the caller where it was.
    // An exception leaving a thread would end the program, so it is carried over and thrown again
    // after the join.
    std::thread([&] {
        try {
            const int ns = ::open(("/proc/" + std::to_string(pid_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) throw std::runtime_error("cannot enter the host");
            ::close(ns);
            work();
        } catch (...) { failure = std::current_exception(); }
    }).join();
    if (failure) std::rethrow_exception(failure);
}

void bridge_adapters(const LinkedHost& host, const std::string& prefix, std::size_t adapters, std::size_t addresses) {
    host.sh("ip link add br0 type bridge mcast_snooping 0 && ip link set br0 up && ip link set d-" + prefix +
            "0 master br0");
    for (std::size_t k = 1; k < adapters; ++k) {
        const std::string here = prefix + std::to_string(k);
        host.sh("ip link add d-" + here + " type veth peer name " + here + " netns " + std::to_string(::getpid()) +
                " && ip link set d-" + here + " master br0 up");
        sh("ip link set " + here + " up");
    }
    std::size_t local = 2;
    for (std::size_t k = 0; k < adapters; ++k)
        for (std::size_t i = 0; i < addresses; ++i, local = local == 2 ? 4 : local + 1)
            sh("ip addr add 10.50.0." + std::to_string(local) + "/16 dev " + prefix + std::to_string(k));
}

void wait_for_link_local(const std::string& interface) {
    // A minute: the address's duplicate check takes a second or two, longer on a busy machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream table("/proc/thread-self/net/if_inet6");
        std::string address, index, prefix, scope, flags, name;
        while (table >> address >> index >> prefix >> scope >> flags >> name) {
            const unsigned long bits = std::stoul(flags, nullptr, 16);
            // The flags are hexadecimal: "80" passes, while "c0" has the 0x40 bit and is read
            // again 20 ms later.
            if (name == interface && address.rfind("fe80", 0) == 0 && !(bits & 0x40)) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("no usable link-local address on " + interface);
}

}  // namespace testkit
