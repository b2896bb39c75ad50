/*
 * Keeps each report entry with both its text form and its JSON value, so that Text and ToJson walk
 * the same entries in the same order. A nested object is an entry whose JSON is an empty object
 * and whose children are copied from the inner report. Both renderers build a temporary Report
 * from those children and recurse into it. UTF-8 checking, byte-size wording and word wrapping sit
 * alongside.
 */
#include "Report.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace mccache {

namespace {

// The length of the well-formed UTF-8 sequence at s[i], or 0 when there is none (a stray
// continuation byte, a cut sequence, an overlong form, a surrogate, beyond U+10FFFF).
size_t Utf8SequenceAt(std::string const& s, size_t i) {
  auto const byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char const b = byte(i);
  // The lead byte sets the length: 110xxxxx gives 2, 1110xxxx gives 3 and 11110xxx gives 4, while
  // continuation bytes and 0xF8 and above give 0.
  size_t const n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size())
    return 0;
  // For a multi-byte lead the mask keeps only its payload bits: for n = 2, 0x7F >> 2 = 0x1F keeps
  // five.
  uint32_t c = n == 1 ? b : b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80)
      return 0;
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  // These are the smallest code points each length may encode, and anything below them is
  // overlong. For example, C0 80 decodes to 0, which is under the two-byte minimum of 0x80.
  static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  bool const ok = c >= kSmallest[n] && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
  return ok ? n : 0;
}

} // namespace

bool IsUtf8(std::string const& s) {
  // The loop advances by each sequence's length, and the empty string counts as UTF-8.
  for (size_t i = 0, n; i < s.size(); i += n)
    if ((n = Utf8SequenceAt(s, i)) == 0)
      return false;
  return true;
}

std::string Dump(Json const& json) {
  // An indent of -1 gives one line, and ensure_ascii false keeps non-ASCII characters as they are.
  // The replace handler swaps invalid bytes for U+FFFD instead of throwing.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The text in lines of at most `width` characters, broken at spaces.
static std::string Wrap(std::string const& text, size_t width) {
  std::string out, line;
  std::istringstream words(text);
  for (std::string word; words >> word;) {
    // A word longer than the width still gets a line of its own, unbroken. Empty text yields a
    // single "\n".
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      out += line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  return out + line + "\n";
}

std::string Bytes(int64_t bytes) {
  char buf[32];
  double const v = static_cast<double>(bytes);
  double const a = v < 0 ? -v : v;
  // The unit is chosen by magnitude, so negative sizes pick the same unit: 1536 gives "1.5 KiB"
  // and -2048 gives "-2.0 KiB".
  if (a < 1024)
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(bytes));
  else if (a < 1024.0 * 1024)
    std::snprintf(buf, sizeof buf, "%.1f KiB", v / 1024.0);
  else if (a < 1024.0 * 1024 * 1024)
    std::snprintf(buf, sizeof buf, "%.1f MiB", v / (1024.0 * 1024));
  else
    std::snprintf(buf, sizeof buf, "%.2f GiB", v / (1024.0 * 1024 * 1024));
  return buf;
}

void Report::AddBytes(std::string key, std::string label, int64_t bytes) {
  entries_.push_back(Entry{std::move(key), std::move(label), Bytes(bytes), bytes, {}});
}

void Report::Add(std::string key, std::string label, std::string text) {
  mccache::Json json = text;
  entries_.push_back(Entry{std::move(key), std::move(label), std::move(text), std::move(json), {}});
}

void Report::Add(std::string key, std::string label, uint64_t value) {
  entries_.push_back(Entry{std::move(key), std::move(label), std::to_string(value), value, {}});
}

void Report::Add(std::string key, std::string label, int64_t value) {
  entries_.push_back(Entry{std::move(key), std::move(label), std::to_string(value), value, {}});
}

// In JSON to six significant digits, as the text shows a rounded figure too.
void Report::Add(std::string key, std::string label, double value, char const* unit) {
  char text[64], json[64];
  std::snprintf(text, sizeof text, "%.2f%s%s", value, *unit ? " " : "", unit);
  std::snprintf(json, sizeof json, "%.6g", value);
  // The JSON number is parsed back from the %.6g text, so 3.14159265 is stored as 3.14159 while
  // the text shows "3.14".
  entries_.push_back(Entry{std::move(key), std::move(label), text, std::strtod(json, nullptr), {}});
}

void Report::Add(std::string key, std::string label, bool value) {
  entries_.push_back(Entry{std::move(key), std::move(label), value ? "yes" : "no", value, {}});
}

void Report::AddObject(std::string key, std::string label, Report const& inner) {
  // The empty object marks a nested entry. An inner report with no entries prints "none" in text
  // and {} in JSON.
  Entry e{std::move(key), std::move(label), "", mccache::Json::object(), {}};
  e.children = inner.entries_;
  entries_.push_back(std::move(e));
}

std::string Report::Text(int indent) const {
  size_t width = 0;
  for (auto const& e : entries_)
    width = std::max(width, e.label.size());
  std::ostringstream out;
  for (auto const& e : entries_) {
    // Labels are padded to the longest label at this level plus two spaces, so each nested level
    // aligns on its own.
    out << std::string(indent, ' ') << e.label << std::string(width - e.label.size() + 2, ' ');
    if (e.json.is_object() && e.children.empty()) {
      out << "none\n";
    } else if (!e.children.empty()) {
      Report inner;
      inner.entries_ = e.children;
      out << "\n" << inner.Text(indent + 2);
    } else {
      out << e.text << "\n";
    }
  }
  // Warnings added with in_text false appear only in the JSON.
  for (Warning const& w : warnings_)
    if (w.in_text)
      out << Wrap("warning: " + w.text, 88);
  // Notes are printed only at the top level, after a blank line.
  if (indent == 0 && !notes_.empty()) {
    out << "\n";
    for (std::string const& note : notes_)
      out << Wrap(note, 88);
  }
  return out.str();
}

mccache::Json Report::ToJson() const {
  mccache::Json out = mccache::Json::object();
  for (auto const& e : entries_) {
    if (e.json.is_object()) {
      Report inner;
      inner.entries_ = e.children;
      out[e.key] = inner.ToJson();
    } else {
      out[e.key] = e.json;
    }
  }
  if (!warnings_.empty()) {
    mccache::Json& list = out["warnings"] = mccache::Json::array();
    for (Warning const& w : warnings_)
      list.push_back(w.text);
  }
  return out;
}

} // namespace mccache
