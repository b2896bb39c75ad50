// A result printed as aligned text or as one JSON object.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace mccache {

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
  // A nested object (one level), e.g. items by type.
  void AddObject(std::string key, std::string label, Report const& inner);
  std::string Text(int indent = 0) const;
  std::string Json() const;

private:
  struct Entry {
    std::string key, label, text, json;
    Report const* inner = nullptr;
    std::vector<Entry> children;
  };
  std::vector<Entry> entries_;
  std::vector<std::string> notes_;
};

// A JSON string of the text; bytes that are not UTF-8 (a file name can hold any) become
// U+FFFD, so that the document stays valid JSON.
std::string JsonString(std::string const& s);
// Whether the text is well-formed UTF-8.
bool IsUtf8(std::string const& s);
// Sizes in units of 2^10: "512 B", "12.3 KiB", "4.0 MiB", "1.25 GiB"; negative sizes too.
std::string Bytes(int64_t bytes);

} // namespace mccache
