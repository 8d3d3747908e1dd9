// The operators' page's own files: only the regular files directly in its folder, nothing a link
// leads to.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "kelhost/web/page_files.h"
#include "support/file_text.h"
#include "support/temporary_folder.h"

namespace kelnf::test {
namespace {

// Next to three page files, the folder holds a .txt file, a symbolic link named .css and a
// directory named .js; only the three regular page files may be read.
TEST(PageFiles, OnlyThePagesOwnRegularFilesAreServedNothingALinkLeadsTo) {
    TemporaryFolder folder;
    const std::string page = folder.Path("page");
    ASSERT_EQ(::mkdir(page.c_str(), 0755), 0);
    WriteFile(page + "/index.html", "<!DOCTYPE html>");
    WriteFile(page + "/login.html", "<!DOCTYPE html>");
    WriteFile(page + "/page.js", "'use strict';");
    WriteFile(page + "/notes.txt", "not the page's");
    WriteFile(folder.Path("secret.css"), "outside");
    // The link leads to secret.css outside the page folder, and it must be left out even though
    // its name ends in .css.
    ASSERT_EQ(::symlink(folder.Path("secret.css").c_str(), (page + "/linked.css").c_str()), 0);
    ASSERT_EQ(::mkdir((page + "/sub.js").c_str(), 0755), 0);

    std::map<std::string, kelhost::PageFile> files;
    std::string error;
    ASSERT_TRUE(kelhost::ReadPageFiles(page, files, error)) << error;
    std::vector<std::string> names;
    for (const auto &[name, file] : files)
        names.push_back(name);
    // `files` is a std::map, so the names come out in sorted order.
    EXPECT_EQ(names, (std::vector<std::string>{"index.html", "login.html", "page.js"}));
    EXPECT_EQ(files["page.js"].type, "text/javascript; charset=utf-8");

    // Without login.html the read fails with an error that names both required files; a folder
    // that does not exist fails as well.
    ASSERT_EQ(::unlink((page + "/login.html").c_str()), 0);
    EXPECT_FALSE(kelhost::ReadPageFiles(page, files, error));
    EXPECT_NE(error.find("no index.html and login.html"), std::string::npos) << error;
    EXPECT_FALSE(kelhost::ReadPageFiles(folder.Path("none"), files, error));
}

} // namespace
} // namespace kelnf::test
