#include "Report.h"

#include <cstdio>
#include <sstream>

namespace mccache {

std::string JsonString(std::string const& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string Bytes(uint64_t bytes) {
  char buf[32];
  if (bytes < 1024 * 1024)
    std::snprintf(buf, sizeof buf, "%.1f KB", bytes / 1024.0);
  else if (bytes < 1024ull * 1024 * 1024)
    std::snprintf(buf, sizeof buf, "%.1f MB", bytes / (1024.0 * 1024));
  else
    std::snprintf(buf, sizeof buf, "%.2f GB", bytes / (1024.0 * 1024 * 1024));
  return buf;
}

void Report::Add(std::string key, std::string label, std::string text) {
  entries_.push_back(Entry{std::move(key), std::move(label), text, JsonString(text), nullptr, {}});
}

void Report::Add(std::string key, std::string label, uint64_t value) {
  entries_.push_back(Entry{
      std::move(key), std::move(label), std::to_string(value), std::to_string(value), nullptr, {}});
}

void Report::Add(std::string key, std::string label, int64_t value) {
  entries_.push_back(Entry{
      std::move(key), std::move(label), std::to_string(value), std::to_string(value), nullptr, {}});
}

void Report::Add(std::string key, std::string label, double value, char const* unit) {
  char text[64], json[64];
  std::snprintf(text, sizeof text, "%.2f%s%s", value, *unit ? " " : "", unit);
  std::snprintf(json, sizeof json, "%.6g", value);
  entries_.push_back(Entry{std::move(key), std::move(label), text, json, nullptr, {}});
}

void Report::Add(std::string key, std::string label, bool value) {
  entries_.push_back(Entry{std::move(key),
                           std::move(label),
                           value ? "yes" : "no",
                           value ? "true" : "false",
                           nullptr,
                           {}});
}

void Report::AddObject(std::string key, std::string label, Report const& inner) {
  Entry e{std::move(key), std::move(label), "", "", nullptr, {}};
  e.children = inner.entries_;
  entries_.push_back(std::move(e));
}

std::string Report::Text(int indent) const {
  size_t width = 0;
  for (auto const& e : entries_)
    width = std::max(width, e.label.size());
  std::ostringstream out;
  for (auto const& e : entries_) {
    out << std::string(indent, ' ') << e.label << std::string(width - e.label.size() + 2, ' ');
    if (!e.children.empty() || (e.text.empty() && e.json.empty())) {
      Report inner;
      inner.entries_ = e.children;
      out << "\n" << inner.Text(indent + 2);
    } else {
      out << e.text << "\n";
    }
  }
  return out.str();
}

std::string Report::Json() const {
  std::ostringstream out;
  out << "{";
  bool first = true;
  for (auto const& e : entries_) {
    out << (first ? "" : ",") << JsonString(e.key) << ":";
    first = false;
    if (!e.children.empty() || (e.text.empty() && e.json.empty())) {
      Report inner;
      inner.entries_ = e.children;
      out << inner.Json();
    } else {
      out << e.json;
    }
  }
  out << "}";
  return out.str();
}

} // namespace mccache
