/*
 * Case folding, comparison, search, trimming and replacement for ASCII protocol and configuration
 * text. Only A to Z and a to z ever change case, so bytes of multibyte UTF-8 pass through
 * untouched. Comparison, search and case-blind replacement all fold through LowerAscii, so they
 * agree on which letters count as the same.
 */
#include "ucAsciiText.h"

#include <algorithm>

namespace kelvane {
namespace {

bool SameIgnoringCase(char a, char b) { return LowerAscii(a) == LowerAscii(b); }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerCaseAscii(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = LowerAscii(c);
  return result;
}

std::string UpperCaseAscii(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return result;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), SameIgnoringCase);
}

bool StartsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

bool LessIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // Bytes are compared as unsigned, so bytes above 127 sort after ASCII; as signed char they
    // would sort first.
    return static_cast<unsigned char>(LowerAscii(x)) < static_cast<unsigned char>(LowerAscii(y));
  });
}

std::size_t FindIgnoringAsciiCase(std::string_view text, std::string_view what) {
  const auto found = std::search(text.begin(), text.end(), what.begin(), what.end(), SameIgnoringCase);
  // std::search answers text.begin() for an empty needle, which equals end when text is empty too;
  // the extra test keeps an empty `what` at position 0 even then.
  return found == text.end() && !what.empty() ? std::string_view::npos
                                              : static_cast<std::size_t>(found - text.begin());
}

bool ContainsIgnoringAsciiCase(std::string_view text, std::string_view what) {
  return FindIgnoringAsciiCase(text, what) != std::string_view::npos;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  size_t position = 0;
  while ((position = text.find(from, position)) != std::string::npos) {
    text.replace(position, from.size(), to);
    // Skipping past the inserted text means a `to` that holds `from` is not replaced again: "a" to
    // "aa" in "aa" gives "aaaa" and the loop ends.
    position += to.size();
  }
  return text;
}

std::string ReplaceAllIgnoringCase(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  std::string result;
  size_t start = 0;
  while (true) {
    // Each search runs on the rest after the last match, so `found` is relative to `start`; the
    // copy and the advance both add it to start.
    const size_t found = FindIgnoringAsciiCase(std::string_view(text).substr(start), from);
    if (found == std::string_view::npos) break;
    result.append(text, start, found);
    result.append(to);
    start += found + from.size();
  }
  result.append(text, start);
  return result;
}

}  // namespace kelvane
