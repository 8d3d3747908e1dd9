// Reading a hand-written TOML file's tables: each key's reader, every mistake kept with its
// line, and the checks every table's values share. The site's file is read with it, table by
// table.
#pragma once

#include <toml++/toml.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kelhost/config/site_config.h"
#include "kelhost/modbus/modbus_endpoint.h"
#include "kelhost/mqtt/mqtt_files.h"

namespace kelhost::site_file {

inline constexpr const char *kNameRule = "may hold only letters, digits, '-' and '_'";

// The mistakes found so far, each with its line (0 where no one line is at fault).
class Mistakes {
  public:
    void Add(int line, std::string what) { found_.emplace_back(line, std::move(what)); }
    bool any() const { return !found_.empty(); }

    // "PATH:LINE: what", in the file's order; those with no line first.
    void Report(const std::string &path, std::vector<std::string> &errors) {
        std::stable_sort(found_.begin(), found_.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        for (const auto &[line, what] : found_)
            errors.push_back(path + (line > 0 ? ":" + std::to_string(line) : "") + ": " + what);
    }

  private:
    std::vector<std::pair<int, std::string>> found_;
};

inline int LineOf(const toml::node &node) { return static_cast<int>(node.source().begin.line); }

inline std::string TypeName(const toml::node &node) {
    switch (node.type()) {
    case toml::node_type::string:
        return "a string";
    case toml::node_type::integer:
        return "an integer";
    case toml::node_type::floating_point:
        return "a number with a fraction";
    case toml::node_type::boolean:
        return "true or false";
    case toml::node_type::table:
        return "a table";
    case toml::node_type::array:
        return "an array";
    case toml::node_type::date:
        return "a date";
    case toml::node_type::time:
        return "a time";
    case toml::node_type::date_time:
        return "a date and time";
    default:
        return "nothing";
    }
}

// The shortest text that reads back as `value`: 1.5, 2, 0.1.
inline std::string NumberText(double value) {
    char text[64];
    auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    return ec == std::errc() ? std::string(text, end) : std::to_string(value);
}

inline std::string Quoted(const std::string &text) { return "\"" + text + "\""; }

// One table's keys: each known key has a reader, and any other key is a mistake. `where` names
// the table in each message: "site", "panel \"east\"".
class TableReader {
  public:
    using Reader = std::function<void(const toml::node &)>;

    TableReader(Mistakes &mistakes, std::string where) : mistakes_(mistakes), where_(std::move(where)) {}

    void On(const std::string &key, Reader reader) { readers_[key] = std::move(reader); }

    // Calls each key's reader; returns the line each key was found on.
    std::map<std::string, int> Read(const toml::table &table, const std::string &unknownKeyPlace) {
        std::map<std::string, int> lines;
        for (auto &&[key, node] : table) {
            const std::string name(key.str());
            const int line =
                key.source().begin.line > 0 ? static_cast<int>(key.source().begin.line) : LineOf(node);
            lines[name] = line;
            auto reader = readers_.find(name);
            if (reader == readers_.end())
                mistakes_.Add(line, "unknown key " + Quoted(name) + " in " + unknownKeyPlace);
            else
                reader->second(node);
        }
        return lines;
    }

    void Wrong(const toml::node &node, const std::string &what) {
        mistakes_.Add(LineOf(node), where_ + ": " + what);
    }

    void WrongType(const toml::node &node, const std::string &key, const std::string &expected) {
        Wrong(node, key + " must be " + expected + ", not " + TypeName(node));
    }

    bool String(const toml::node &node, const std::string &key, std::string &value) {
        if (!node.is_string()) {
            WrongType(node, key, "a string");
            return false;
        }
        value = node.as_string()->get();
        return true;
    }

    bool Integer(const toml::node &node, const std::string &key, long long &value) {
        if (!node.is_integer()) {
            WrongType(node, key, "an integer");
            return false;
        }
        value = node.as_integer()->get();
        return true;
    }

    // An integer from `least` to `most`.
    bool IntegerIn(const toml::node &node, const std::string &key, long long least, long long most,
                   long long &value) {
        if (!Integer(node, key, value))
            return false;
        if (value >= least && value <= most)
            return true;
        Wrong(node, key + " " + std::to_string(value) + " is not " + std::to_string(least) + " to " +
                        std::to_string(most));
        return false;
    }

    // A number of seconds, whole or not, from `least` to `most`.
    bool SecondsIn(const toml::node &node, const std::string &key, double least, double most, double &value) {
        if (node.is_integer())
            value = static_cast<double>(node.as_integer()->get());
        else if (node.is_floating_point())
            value = node.as_floating_point()->get();
        else {
            WrongType(node, key, "a number of seconds");
            return false;
        }
        if (value >= least && value <= most)
            return true;
        Wrong(node, key + " " + NumberText(value) + " is not " + NumberText(least) + " to " +
                        NumberText(most) + " seconds");
        return false;
    }

    // A file serve must read when it starts or connects: there, readable and a regular file now,
    // so a mistake shows at --check and not as a start that never becomes ready.
    bool ReadableFile(const toml::node &node, const std::string &key, std::string &path) {
        std::string text;
        if (!String(node, key, text))
            return false;
        if (std::string problem = MqttFileProblem(text); !problem.empty()) {
            Wrong(node, key + " " + Quoted(text) + " " + problem);
            return false;
        }
        path = text;
        return true;
    }

    // An IPv4 address and port to listen on, as --modbus takes it: the text, and taken apart.
    bool Endpoint(const toml::node &node, const std::string &key, std::string &text, std::string &address, int &port) {
        std::string given;
        if (!String(node, key, given))
            return false;
        if (std::string why = CheckModbusEndpoint(given); !why.empty()) {
            Wrong(node, key + " " + why);
            return false;
        }
        text = given;
        return ParseModbusEndpoint(given, address, port);
    }

    // A name that can stand in the journal and in topics.
    bool Name(const toml::node &node, std::string &value) {
        if (!String(node, "name", value))
            return false;
        if (value.empty())
            Wrong(node, "name is empty");
        else if (value.size() > kLongestName) // not quoted: it may be anything, of any length
            Wrong(node, "name of " + std::to_string(value.size()) + " bytes is too long: at most " +
                            std::to_string(kLongestName) + ", so it fits every output");
        else if (!IsSiteName(value))
            Wrong(node, "name " + Quoted(value) + " " + kNameRule);
        else
            return true;
        return false;
    }

  private:
    Mistakes &mistakes_;
    std::string where_;
    std::map<std::string, Reader> readers_;
};

} // namespace kelhost::site_file
