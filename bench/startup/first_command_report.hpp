#pragma once
// What both start-up benchmark programs print when the page's first command arrives: the command's name,
// and the peak resident memory of the program and of the web engine's processes it started.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace bench {

inline long peak_kib_of(const std::string& pid) {
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

inline long parent_of(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    long ppid = -1;
    std::sscanf(text.c_str() + close + 2, "%*c %ld", &ppid);
    return ppid;
}

// Prints "first-command <name> ui-kib <n> all-kib <n>" and ends the process at once.
[[noreturn]] inline void report_first_command(const std::string& name) {
    std::string self = std::to_string(getpid());
    long ui = peak_kib_of(self), all = ui;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            std::string pid = entry->d_name;
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            if (parent_of(pid) == getpid()) all += peak_kib_of(pid);
        }
        closedir(proc);
    }
    std::printf("first-command %s ui-kib %ld all-kib %ld\n", name.c_str(), ui, all);
    std::fflush(stdout);
    std::_Exit(0);
}

}  // namespace bench
