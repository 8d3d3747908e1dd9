// A damaged journal: found when the recorder opens it, set aside byte for byte so a new journal
// can take its place, and named to a reader with the way to recover more of it.
#pragma once

#include <chrono>
#include <string>

struct sqlite3;

namespace kelhost {

// How long the recorder's open checks a journal for damage. PRAGMA quick_check reads every page:
// about 0.4 s per 100,000 rows from the page cache, and four times that from a cold disk, so a
// journal of years is checked only in part at a start and named in a notice.
constexpr std::chrono::milliseconds kDamageCheckBudget{2000};

enum class DamageCheck {
    Sound,
    Damaged,    // `finding`: SQLite's first word on it ("Tree 2 page 57 cell 3: ...")
    Unfinished, // the budget ran out first; nothing wrong in what was read
    Failed,     // the check could not run (a lock, an I/O error); `finding` says why
};

// PRAGMA quick_check on the open database, cut off after `budget`.
DamageCheck CheckForDamage(sqlite3 *database, std::chrono::milliseconds budget, std::string &finding);

// Whether the last error on `database` is SQLite finding the file malformed.
bool IsDamageError(sqlite3 *database);

// Whether the file's first bytes name it an SQLite file with the journal's application id, read
// as bytes: a damaged journal whose schema SQLite can no longer read is still told from a file
// of another kind, which is never set aside.
bool HeaderSaysJournal(const std::string &path);

// Renames FILE, and its -wal, -shm and -journal where they exist, to
// FILE.damaged-20261213T101500Z (then -2, -3... if that name is taken), nothing overwritten.
// `keptAs`: the new name of FILE. Stops at the first failure, with `error`.
bool SetDamagedFileAside(const std::string &path, std::string &keptAs, std::string &error);

// How to get back more of a damaged file than a reader can: "sqlite3 'F' .recover | sqlite3 'F.recovered'".
std::string RecoverCommand(const std::string &path);

} // namespace kelhost
