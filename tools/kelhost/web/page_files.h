// The page's own files, read once when serve starts: only the regular files directly in the
// page's folder, each by its exact name. A request names one of them or nothing: no path is
// ever made from what a client sent, so nothing outside the folder can be reached however the
// request is written.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace kelhost {

struct PageFile {
    std::string body;
    std::string type; // "text/html; charset=utf-8"
};

// What the folder may hold: more or larger is no page folder.
constexpr std::size_t kPageFilesMost = 64;
constexpr std::size_t kPageFileLargest = 4 << 20;

// The files in `folder` by name ("index.html"); false with `error` when it cannot be read, holds
// too much, or has no index.html and login.html.
bool ReadPageFiles(const std::string &folder, std::map<std::string, PageFile> &files, std::string &error);

} // namespace kelhost
