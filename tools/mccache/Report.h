// A result printed as aligned text or as one JSON object.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace mccache {

// JSON objects keep their keys in the order they were added, as the text report does.
using Json = nlohmann::ordered_json;

// The document as one line; bytes that are not UTF-8 (a file name can hold any) become
// U+FFFD, so that it stays valid JSON.
std::string Dump(Json const& json);

class Report {
public:
  void Add(std::string key, std::string label, std::string text); // a string value
  void Add(std::string key, std::string label, uint64_t value);
  void Add(std::string key, std::string label, int64_t value);
  void Add(std::string key, std::string label, double value, char const* unit);
  void Add(std::string key, std::string label, bool value);
  // A size: "12.3 MiB" as text, the byte count in JSON.
  void AddBytes(std::string key, std::string label, int64_t bytes);
  // A line printed after the figures in text only, e.g. what a less obvious figure means.
  void AddNote(std::string text) { notes_.push_back(std::move(text)); }
  // A warning: a "warning" line after the figures in text, and one of the array "warnings"
  // in JSON. `inText`: false for one already said on stderr.
  void AddWarning(std::string text, bool inText = true) {
    warnings_.push_back({std::move(text), inText});
  }
  // A nested object (one level), e.g. items by type.
  void AddObject(std::string key, std::string label, Report const& inner);
  std::string Text(int indent = 0) const;
  // The report as one JSON object (the warnings in "warnings", when there are any).
  mccache::Json ToJson() const;
  std::string Json() const { return Dump(ToJson()); }

private:
  struct Entry {
    std::string key, label, text;
    mccache::Json json;
    std::vector<Entry> children;
  };
  struct Warning {
    std::string text;
    bool in_text;
  };
  std::vector<Entry> entries_;
  std::vector<Warning> warnings_;
  std::vector<std::string> notes_;
};

// Whether the text is well-formed UTF-8.
bool IsUtf8(std::string const& s);
// Sizes in units of 2^10: "512 B", "12.3 KiB", "4.0 MiB", "1.25 GiB"; negative sizes too.
std::string Bytes(int64_t bytes);

} // namespace mccache
