#include "support/listening_port.h"

#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>

namespace kelnf::test {
namespace {

// The inodes of the sockets `pid` holds open: its descriptors that link to "socket:[INODE]".
std::set<std::string> SocketInodes(pid_t pid) {
    std::set<std::string> inodes;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR *descriptors = opendir(folder.c_str());
    if (descriptors == nullptr)
        return inodes;
    while (const dirent *entry = readdir(descriptors)) {
        char target[64] = {};
        const std::string link = folder + "/" + entry->d_name;
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        const std::string text(target, length > 0 ? static_cast<std::size_t>(length) : 0);
        if (text.rfind("socket:[", 0) == 0 && text.back() == ']')
            inodes.insert(text.substr(8, text.size() - 9));
    }
    closedir(descriptors);
    return inodes;
}

} // namespace

std::vector<int> ListeningPorts(pid_t pid) {
    std::vector<int> ports;
    const std::set<std::string> inodes = SocketInodes(pid);
    // Each line: sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...;
    // 127.0.0.1 is 0100007F in the kernel's byte order, state 0A is LISTEN.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        if (state == "0A" && local.rfind("0100007F:", 0) == 0 && inodes.count(inode) != 0)
            ports.push_back(static_cast<int>(std::stoul(local.substr(9), nullptr, 16)));
    }
    return ports;
}

int ListeningPort(pid_t pid) {
    const std::vector<int> ports = ListeningPorts(pid);
    return ports.empty() ? 0 : ports.front();
}

} // namespace kelnf::test
