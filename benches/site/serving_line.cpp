/*
 * Polls serve's output file for the line saying a site is served, rescanning the whole file every
 * 50 ms and returning the port number after that line's colon, until the limit passes or the
 * process ends.
 */
#include "site/serving_line.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>
#include <thread>

namespace sitebench {

int WaitForServing(const std::string &log, pid_t pid, const std::string &site, double limit) {
    const std::string mark = "modbus: serving site " + site + " on 127.0.0.1:";
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < limit) {
        // Reopened on each pass so lines written since the last look are read.
        std::ifstream file(log);
        for (std::string line; std::getline(file, line);)
            if (const std::size_t at = line.find(mark); at != std::string::npos)
                return std::atoi(line.c_str() + at + mark.size());
        // WNOHANG makes this a check: an ended serve is reaped here and gives 0 at once.
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}

} // namespace sitebench
