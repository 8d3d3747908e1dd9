// A fresh folder under /tmp for one test, removed with everything in it afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kelnf::test {

class TemporaryFolder {
  public:
    TemporaryFolder() {
        char name[] = "/tmp/kelnf-test-XXXXXX";
        path_ = mkdtemp(name);
    }
    ~TemporaryFolder() { std::filesystem::remove_all(path_); }
    TemporaryFolder(const TemporaryFolder &) = delete;
    TemporaryFolder &operator=(const TemporaryFolder &) = delete;

    const std::filesystem::path &path() const { return path_; }
    std::string Path(const char *name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

} // namespace kelnf::test
