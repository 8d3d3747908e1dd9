// The files serve reads to reach a broker: the password file and the TLS files. Each must be a
// regular file: a FIFO or a device named there would hold serve up before it is ready, since
// opening or reading one waits for a writer that may never come.
#pragma once

#include <string>

namespace kelhost {

// "" when `path` is a regular file this user can read; else what is wrong with it ("is not a
// regular file (a FIFO)", "cannot be read: No such file or directory").
std::string MqttFileProblem(const std::string &path);

// The first line of the regular file at `path` (at most 4096 bytes read, without its line end);
// false with `problem` as MqttFileProblem says it.
bool ReadMqttFirstLine(const std::string &path, std::string &line, std::string &problem);

} // namespace kelhost
