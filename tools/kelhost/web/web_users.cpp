/*
 * Reads and checks the users file, writes it anew, and hashes and checks passwords with libsodium.
 * ReadWebUsers passes each line's fields through the same name, role and hash checks that the rest
 * of the code exposes, and stops at the first bad line. WriteWebUsers replaces the whole file
 * through a temporary beside it. HashWebPassword makes the hashes the file holds, and
 * WebPasswordMatches checks a login against them. Both hashing calls first set up libsodium once,
 * on whichever of them runs first.
 */
#include "kelhost/web/web_users.h"

#include <sodium.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kelhost {

namespace {

// sodium_init runs on the first call only, and its result is kept; if it failed, every later hash
// comes back empty and every match false.
bool SodiumReady() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Takes spaces, tabs and carriage returns off both ends, so a file saved with CRLF line ends reads
// the same; a line of nothing else becomes empty.
std::string Trimmed(const std::string &text) {
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return "";
    const std::size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// An Argon2id hash in libsodium's encoded form, as far as its text goes.
bool LooksLikeHash(const std::string &hash) {
    // The prefix must sit at offset 0, and the text must be shorter than STRBYTES so it fits
    // libsodium's buffer with its terminating zero. It must hold no blank, because the reader
    // splits a line into fields at whitespace.
    return hash.rfind("$argon2id$", 0) == 0 && hash.size() < crypto_pwhash_STRBYTES &&
           hash.find_first_of(" \t") == std::string::npos;
}

} // namespace

const char *WebRoleName(WebRole role) { return role == WebRole::Operator ? "operator" : "viewer"; }

bool ParseWebRole(const std::string &text, WebRole &role) {
    if (text == "viewer")
        role = WebRole::Viewer;
    else if (text == "operator")
        role = WebRole::Operator;
    else
        return false;
    return true;
}

std::string WebUserNameProblem(const std::string &name) {
    if (name.empty() || name.size() > kWebUserNameLongest)
        return "a user's name holds 1 to " + std::to_string(kWebUserNameLongest) + " characters";
    // Each byte goes to isalnum as unsigned char, since a negative char there is undefined; any
    // byte above 127 fails the test.
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '.' || c == '_' || c == '-'))
            return "a user's name holds only letters, digits, '.', '_' and '-'";
    return "";
}

// Lengths count bytes, so a password of multibyte characters reaches the bounds sooner.
std::string WebPasswordProblem(const std::string &password) {
    if (password.size() < kWebPasswordShortest)
        return "a password holds at least " + std::to_string(kWebPasswordShortest) + " characters";
    if (password.size() > kWebPasswordLongest)
        return "a password holds at most " + std::to_string(kWebPasswordLongest) + " characters";
    return "";
}

bool ReadWebUsers(const std::string &path, std::vector<WebUser> &users, std::string &error) {
    users.clear();
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        error = path + " is not a regular file";
        return false;
    }
    // The size is checked before the file is opened, so an oversized file is refused without being
    // read.
    if (static_cast<std::size_t>(status.st_size) > kWebUsersFileLargest) {
        error = path + " is larger than a users file may be (1 MiB)";
        return false;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = path + ": cannot be read";
        return false;
    }
    std::string line;
    int number = 0;
    // number counts every line, blank and comment ones too, so an error names the line as the file
    // shows it.
    while (std::getline(file, line)) {
        ++number;
        const std::string where = path + ":" + std::to_string(number) + ": ";
        line = Trimmed(line);
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        WebUser user;
        std::string role, extra;
        // Fields are read up to whitespace. "ana operator" leaves hash empty, and a fourth word
        // fills extra; both fail the next test.
        fields >> user.name >> role >> user.hash >> extra;
        if (user.hash.empty() || !extra.empty()) {
            error = where + "a user is NAME ROLE HASH";
            return false;
        }
        if (std::string problem = WebUserNameProblem(user.name); !problem.empty()) {
            error = where + problem;
            return false;
        }
        if (!ParseWebRole(role, user.role)) {
            error = where + "the role is viewer or operator, not " + role;
            return false;
        }
        if (!LooksLikeHash(user.hash)) {
            error = where + "the hash is not an Argon2id hash (make users with kelhost web-user add)";
            return false;
        }
        for (const WebUser &earlier : users)
            if (earlier.name == user.name) {
                error = where + "the user " + user.name + " is there twice";
                return false;
            }
        // Checked before the push, so the 1000th user is taken and the 1001st is refused.
        if (users.size() == kWebUsersMost) {
            error = where + "more than " + std::to_string(kWebUsersMost) + " users";
            return false;
        }
        users.push_back(std::move(user));
    }
    return true;
}

bool WriteWebUsers(const std::string &path, const std::vector<WebUser> &users, std::string &error) {
    // The reader skips this header line because it starts with '#'.
    std::string text = "# kelhost web users: NAME ROLE HASH, written by kelhost web-user\n";
    for (const WebUser &user : users)
        text += user.name + " " + WebRoleName(user.role) + " " + user.hash + "\n";
    const std::string fresh = path + ".new";
    // While umask is 077, fopen creates the file as 0666 & ~077, that is 0600. The old mask comes
    // back right after, before anything else is created.
    const mode_t before = umask(077);
    std::FILE *file = std::fopen(fresh.c_str(), "wb");
    umask(before);
    if (file == nullptr) {
        error = fresh + ": " + std::strerror(errno);
        return false;
    }
    // fsync puts the content on disk before the rename makes the path name it.
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size() && std::fflush(file) == 0 &&
                         fsync(fileno(file)) == 0;
    // errno is kept here because fclose may change it.
    const int writeError = errno;
    std::fclose(file);
    if (!written || std::rename(fresh.c_str(), path.c_str()) != 0) {
        // If the write went through, the error is the rename's; otherwise it is the write's saved
        // errno. In both cases the old file is left as it was.
        error = path + ": " + std::strerror(written ? errno : writeError);
        std::remove(fresh.c_str());
        return false;
    }
    return true;
}

std::string HashWebPassword(const std::string &password) {
    if (!SodiumReady())
        return "";
    char hash[crypto_pwhash_STRBYTES];
    // libsodium draws a random salt for each hash, so two hashes of one password differ, yet both
    // match it.
    if (crypto_pwhash_str_alg(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                              crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0)
        return "";
    return hash;
}

bool WebPasswordMatches(const WebUser &user, const std::string &password) {
    // Passwords longer than any allowed one are refused without being hashed.
    if (!SodiumReady() || !LooksLikeHash(user.hash) || password.size() > kWebPasswordLongest)
        return false;
    return crypto_pwhash_str_verify(user.hash.c_str(), password.data(), password.size()) == 0;
}

} // namespace kelhost
