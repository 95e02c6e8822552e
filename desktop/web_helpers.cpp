// The end of the web engine's helper processes (its network process and its web processes) with the process that
// started them. A helper learns that its application is gone only when its connection to it closes: the network
// process then writes what it still holds (local storage, cookies) into the web-view profile and ends, the web
// processes end at once. Left to the process's exit, those last writes land in the data folder after the program
// has ended, where nothing expects them (a folder removed right after the end is found not empty, a session's folder
// is written into after its sweep). So the end of the process closes those connections itself first, by shutting
// their sockets down (the descriptors stay, so no thread still at work can come upon a number reused for another
// file), and waits for the helpers to end. The helpers of a window just closed may be on their way out already (the
// engine closed their connection itself, so no connection of ours names them): they are waited for too. A helper
// that has not ended by the bound is killed, so that none outlives the program on a machine too busy to let it end.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "desktop/app.hpp"

namespace desktop {

namespace {

// How long the end waits for its helpers at most: a helper that is stuck never keeps the process from ending.
constexpr std::chrono::seconds helpers_wait{15};
// How long the end waits for a killed helper to be gone.
constexpr std::chrono::seconds killed_wait{5};

bool is_number(const char* name) {
    if (!*name) return false;
    for (const char* c = name; *c; ++c)
        if (*c < '0' || *c > '9') return false;
    return true;
}

// The process's own children by pid, from each process's status line (the field after its name).
std::vector<long> own_children() {
    std::vector<long> children;
    const long self = static_cast<long>(::getpid());
    DIR* proc = ::opendir("/proc");
    if (!proc) return children;
    while (const dirent* entry = ::readdir(proc)) {
        if (!is_number(entry->d_name)) continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto name_end = line.rfind(')');
        if (name_end == std::string::npos) continue;
        char state = 0;
        long parent = 0;
        if (std::sscanf(line.c_str() + name_end + 1, " %c %ld", &state, &parent) == 2 && parent == self)
            children.push_back(std::stol(entry->d_name));
    }
    ::closedir(proc);
    return children;
}

// The socket inodes a process holds, each with the descriptor it holds it by.
std::map<unsigned long, int> sockets_of(const std::string& pid) {
    std::map<unsigned long, int> found;
    const std::string folder = "/proc/" + pid + "/fd";
    DIR* fds = ::opendir(folder.c_str());
    if (!fds) return found;
    while (const dirent* entry = ::readdir(fds)) {
        if (!is_number(entry->d_name)) continue;
        char target[64];
        const ssize_t length = ::readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        if (length <= 0) continue;
        target[length] = '\0';
        unsigned long inode = 0;
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1) found.emplace(inode, std::atoi(entry->d_name));
    }
    ::closedir(fds);
    return found;
}

// Each local socket's peer, by inode, as the kernel's socket report gives them; empty when it cannot be had.
std::map<unsigned long, unsigned long> unix_peers() {
    std::map<unsigned long, unsigned long> peers;
    const int report = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (report < 0) return peers;
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.request.sdiag_family = AF_UNIX;
    ask.request.udiag_states = ~0u;
    ask.request.udiag_show = UDIAG_SHOW_PEER;
    if (::send(report, &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask)) {
        ::close(report);
        return peers;
    }
    alignas(nlmsghdr) char buffer[32768];
    for (bool done = false; !done;) {
        const ssize_t got = ::recv(report, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        int left = static_cast<int>(got);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            const auto* message = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
            int attributes_left = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *message));
            for (auto* attribute = reinterpret_cast<rtattr*>(const_cast<unix_diag_msg*>(message) + 1);
                 RTA_OK(attribute, attributes_left); attribute = RTA_NEXT(attribute, attributes_left)) {
                if (attribute->rta_type != UNIX_DIAG_PEER) continue;
                std::uint32_t peer = 0;
                std::memcpy(&peer, RTA_DATA(attribute), sizeof peer);
                peers.emplace(message->udiag_ino, peer);
            }
        }
    }
    ::close(report);
    return peers;
}

// The parent of a process, or 0 when it cannot be read (it has gone).
long parent_of(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    const auto name_end = line.rfind(')');
    char state = 0;
    long parent = 0;
    if (name_end == std::string::npos || std::sscanf(line.c_str() + name_end + 1, " %c %ld", &state, &parent) != 2)
        return 0;
    return parent;
}

// Whether a process runs one of the web engine's helper programs (WebKitWebProcess, WebKitNetworkProcess, …).
bool runs_web_helper(long pid) {
    char target[4096];
    const ssize_t length = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
    if (length <= 0) return false;
    target[length] = '\0';
    const char* slash = std::strrchr(target, '/');
    return std::strncmp(slash ? slash + 1 : target, "WebKit", 6) == 0;
}

// A helper held by a descriptor of its own, so that a signal reaches that process and no other that later has its
// number; -1 when it cannot be had (the process has gone, or is no longer this process's child).
int hold(long pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0) return -1;
    if (parent_of(pid) != static_cast<long>(::getpid())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits until every held helper has ended (its descriptor then reads as ready) or the time is up; gives those that
// still run.
std::vector<int> wait_for(std::vector<int> held, std::chrono::steady_clock::time_point until) {
    while (!held.empty()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        std::vector<pollfd> watch;
        for (const int fd : held) watch.push_back({fd, POLLIN, 0});
        if (::poll(watch.data(), watch.size(), static_cast<int>(std::min<long long>(left, 1000))) < 0 && errno != EINTR)
            break;
        std::vector<int> running;
        for (const pollfd& one : watch) {
            if (one.revents != 0)
                ::close(one.fd);
            else
                running.push_back(one.fd);
        }
        held = std::move(running);
    }
    return held;
}

}  // namespace

void end_web_helpers() {
    const std::vector<long> children = own_children();
    if (children.empty()) return;
    const std::map<unsigned long, unsigned long> peers = unix_peers();
    const std::map<unsigned long, int> own = sockets_of("self");
    std::vector<int> helpers;
    std::set<int> to_shut;
    for (const long child : children) {
        bool connected = false;
        for (const auto& [inode, fd] : sockets_of(std::to_string(child))) {
            (void)fd;
            const auto peer = peers.find(inode);
            if (peer == peers.end()) continue;
            const auto mine = own.find(peer->second);
            if (mine == own.end()) continue;
            to_shut.insert(mine->second);
            connected = true;
        }
        if (!connected && !runs_web_helper(child)) continue;
        if (const int held = hold(child); held >= 0) helpers.push_back(held);
    }
    for (const int fd : to_shut) ::shutdown(fd, SHUT_RDWR);
    std::vector<int> left = wait_for(std::move(helpers), std::chrono::steady_clock::now() + helpers_wait);
    if (left.empty()) return;
    std::fprintf(stderr, "pellora: %zu of the web engine's helper processes did not end in %lld s; they are ended\n",
                 left.size(), static_cast<long long>(helpers_wait.count()));
    for (const int fd : left) (void)::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    for (const int fd : wait_for(std::move(left), std::chrono::steady_clock::now() + killed_wait)) ::close(fd);
}

}  // namespace desktop
