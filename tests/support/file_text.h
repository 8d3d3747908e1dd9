// A file's whole contents, read or written in one call.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace kelnf::test {

// Every byte of the file at `path`; empty when it cannot be read.
inline std::string FileBytes(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Replaces the file at `path` with `text`.
inline void WriteFile(const std::string &path, const std::string &text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

} // namespace kelnf::test
