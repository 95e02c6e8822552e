#include "testkit/link_pair.hpp"

#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>

#include <stdexcept>

extern char** environ;

namespace testkit {
namespace {

void ip(const std::vector<std::string>& words) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), words.begin(), words.end());
    if (!run_program(argv)) {
        std::string line;
        for (const auto& word : argv) line += word + " ";
        throw std::runtime_error("failed: " + line);
    }
}

}  // namespace

bool run_program(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& word : argv) args.push_back(const_cast<char*>(word.c_str()));
    args.push_back(nullptr);
    pid_t child = 0;
    if (::posix_spawnp(&child, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

LinkPair::LinkPair() : near_name("near0"), far_name("far0") {
    if (::unshare(CLONE_NEWNET) != 0) throw std::runtime_error("cannot make a network namespace for the test");
    ip({"link", "set", "dev", "lo", "up"});
    ip({"link", "add", near_name, "type", "veth", "peer", "name", far_name});
    for (const auto& name : {near_name, far_name}) {
        // No address of the adapter's own making: only the fixed one below, which is usable at once.
        ip({"link", "set", "dev", name, "addrgenmode", "none"});
        ip({"link", "set", "dev", name, "up"});
    }
    ip({"address", "add", near_address + "/64", "dev", near_name, "nodad"});
    ip({"address", "add", far_address + "/64", "dev", far_name, "nodad"});
    near_index = ::if_nametoindex(near_name.c_str());
    far_index = ::if_nametoindex(far_name.c_str());
    if (near_index == 0 || far_index == 0) throw std::runtime_error("the test adapters have no index");
}

LinkPair::~LinkPair() {
    // Removing one end removes the pair; the namespace goes with the last thread in it.
    run_program({"ip", "link", "del", near_name});
}

}  // namespace testkit
