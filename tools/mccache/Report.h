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
};

std::string JsonString(std::string const& s);
std::string Bytes(uint64_t bytes); // "12.3 MB"

} // namespace mccache
