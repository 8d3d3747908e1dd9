// Figures from a run's samples, and JSON text for the report's tables.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace linebench {

// The p-th percentile (0 to 100) by nearest rank; 0 for no samples.
double Percentile(std::vector<double> samples, double p);
double Largest(const std::vector<double> &samples);

// A JSON object built field by field, in order.
class JsonObject {
  public:
    JsonObject &Add(const std::string &key, double value);
    JsonObject &Add(const std::string &key, long value);
    JsonObject &Add(const std::string &key, unsigned long value);
    JsonObject &Add(const std::string &key, int value) { return Add(key, static_cast<long>(value)); }
    JsonObject &Add(const std::string &key, unsigned value) { return Add(key, static_cast<unsigned long>(value)); }
    JsonObject &Add(const std::string &key, const std::string &value);
    JsonObject &Add(const std::string &key, const char *value) { return Add(key, std::string(value)); }
    JsonObject &Add(const std::string &key, bool value);
    // `json` is put in as it is: an object or array made by this file.
    JsonObject &AddJson(const std::string &key, const std::string &json);
    std::string Text() const;

  private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

std::string JsonArray(const std::vector<std::string> &items);

// Writes `text` to `path`; false if it cannot.
bool WriteFile(const std::string &path, const std::string &text);

} // namespace linebench
