// The operators' page's users: a file of one user a line, "NAME ROLE HASH", where ROLE is
// viewer or operator and HASH is the password's Argon2id hash in libsodium's encoded form
// (its salt and cost inside it). There is no default user: a page nobody was given cannot be
// opened. serve only reads the file; kelhost web-user writes it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kelhost {

enum class WebRole { Viewer, Operator };

struct WebUser {
    std::string name;
    WebRole role = WebRole::Viewer;
    std::string hash;
};

// What a file, a name and a password may hold: a file larger than this is no users file.
constexpr std::size_t kWebUsersFileLargest = 1 << 20;
constexpr std::size_t kWebUsersMost = 1000;
constexpr std::size_t kWebUserNameLongest = 64;
constexpr std::size_t kWebPasswordShortest = 8;
constexpr std::size_t kWebPasswordLongest = 1024;

// "viewer", "operator".
const char *WebRoleName(WebRole role);
bool ParseWebRole(const std::string &text, WebRole &role);

// 1 to 64 letters, digits, '.', '_' or '-'; empty when it may be a name, else what is wrong.
std::string WebUserNameProblem(const std::string &name);
// Empty when `password` may be one (8 to 1024 bytes), else what is wrong.
std::string WebPasswordProblem(const std::string &password);

// The users in `path`, in their order; blank lines and lines starting with '#' are skipped.
// False, with `error` naming the first wrong line, for a file that is not a users file.
bool ReadWebUsers(const std::string &path, std::vector<WebUser> &users, std::string &error);
// Writes `users` to `path` as a whole: a new file beside it, readable by its owner alone,
// renamed over the old one, so a reader never sees half of it.
bool WriteWebUsers(const std::string &path, const std::vector<WebUser> &users, std::string &error);

// The Argon2id hash of `password` at libsodium's interactive cost; empty if it could not be made.
std::string HashWebPassword(const std::string &password);
// Whether `password` is the one `user`'s hash was made from; a hash that is not one never matches.
bool WebPasswordMatches(const WebUser &user, const std::string &password);

} // namespace kelhost
