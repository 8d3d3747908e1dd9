/*
 * Reporting helpers for the line benchmark: nearest-rank percentiles over samples, a small JSON
 * writer that keeps fields in insertion order as preformatted text, and writing a result to a
 * file.
 */
#include "line/summary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace linebench {
namespace {

std::string Quoted(const std::string &text) {
    std::string quoted = "\"";
    for (char c : text) {
        // Only quote and backslash are escaped; every other character is copied as it is.
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

} // namespace

// Takes the samples by value because it sorts them.
double Percentile(std::vector<double> samples, double p) {
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    // Nearest rank: p 99 over 200 samples gives rank 198, index 197; p 0 gives rank 0, taken as
    // index 0, and ranks past the end take the last sample.
    const double rank = std::ceil(p / 100.0 * static_cast<double>(samples.size()));
    const std::size_t index = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
    return samples[std::min(index, samples.size() - 1)];
}

double Largest(const std::vector<double> &samples) {
    return samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end());
}

JsonObject &JsonObject::Add(const std::string &key, double value) {
    char text[64];
    // Nine significant digits; NaN and infinity become null, since JSON has no number for them.
    if (std::isfinite(value))
        std::snprintf(text, sizeof text, "%.9g", value);
    else
        std::snprintf(text, sizeof text, "null");
    // Keys are not checked, so adding one twice writes it twice.
    fields_.emplace_back(key, text);
    return *this;
}

JsonObject &JsonObject::Add(const std::string &key, long value) {
    fields_.emplace_back(key, std::to_string(value));
    return *this;
}

JsonObject &JsonObject::Add(const std::string &key, unsigned long value) {
    fields_.emplace_back(key, std::to_string(value));
    return *this;
}

JsonObject &JsonObject::Add(const std::string &key, const std::string &value) {
    fields_.emplace_back(key, Quoted(value));
    return *this;
}

JsonObject &JsonObject::Add(const std::string &key, bool value) {
    fields_.emplace_back(key, value ? "true" : "false");
    return *this;
}

// The text is inserted as it stands, so it must already be JSON, such as JsonArray's or another
// Text().
JsonObject &JsonObject::AddJson(const std::string &key, const std::string &json) {
    fields_.emplace_back(key, json);
    return *this;
}

std::string JsonObject::Text() const {
    std::string text = "{";
    for (std::size_t i = 0; i < fields_.size(); ++i)
        text += (i == 0 ? "" : ", ") + Quoted(fields_[i].first) + ": " + fields_[i].second;
    return text + "}";
}

std::string JsonArray(const std::vector<std::string> &items) {
    std::string text = "[";
    for (std::size_t i = 0; i < items.size(); ++i)
        text += (i == 0 ? "\n  " : ",\n  ") + items[i];
    return text + "\n]";
}

bool WriteFile(const std::string &path, const std::string &text) {
    FILE *file = std::fopen(path.c_str(), "w");
    if (file == nullptr)
        return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // True only if every byte was written and the close, which flushes, also succeeded.
    return std::fclose(file) == 0 && written;
}

} // namespace linebench
