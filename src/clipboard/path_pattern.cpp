#include "clipboard/path_pattern.h"

#include <cstddef>

namespace murvane::clipboard {

namespace {

bool IsBoundary(char c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\f':
    case '\r':
    case ' ':
    case '"':
    case '\'':
    case '(':
    case '<':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

bool IsSlash(std::string_view t, size_t i) { return i < t.size() && (t[i] == '/' || t[i] == '\\'); }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithFolded(std::string_view t, size_t i, std::string_view word) {
  if (t.size() - i < word.size()) {
    return false;
  }
  for (size_t k = 0; k < word.size(); ++k) {
    if (Lower(t[i + k]) != word[k]) {
      return false;
    }
  }
  return true;
}

// Length of a letter a-z at i under case folding, 0 when none. Folding also
// maps the Kelvin sign (U+212A) to k and the long s (U+017F) to s.
size_t LetterAt(std::string_view t, size_t i) {
  char c = Lower(t[i]);
  if (c >= 'a' && c <= 'z') {
    return 1;
  }
  if (t.substr(i, 3) == "\xE2\x84\xAA") {
    return 3;
  }
  if (t.substr(i, 2) == "\xC5\xBF") {
    return 2;
  }
  return 0;
}

// One of the path forms begins exactly at i.
bool PathFormAt(std::string_view t, size_t i) {
  if (i >= t.size()) {
    return false;
  }
  if (size_t n = LetterAt(t, i);
      n > 0 && i + n < t.size() && t[i + n] == ':' && IsSlash(t, i + n + 1)) {
    return true;
  }
  if (t[i] == '\\' && i + 1 < t.size() && t[i + 1] == '\\') {
    return true;
  }
  if (StartsWithFolded(t, i, "file:") && IsSlash(t, i + 5)) {
    return true;
  }
  if (StartsWithFolded(t, i, "content://")) {
    return true;
  }
  if (t[i] == '~') {
    return IsSlash(t, i + 1);
  }
  if (t[i] == '.') {
    return IsSlash(t, i + 1) || (i + 1 < t.size() && t[i + 1] == '.' && IsSlash(t, i + 2));
  }
  return false;
}

}  // namespace

bool MatchesPathPattern(std::string_view text) {
  if (PathFormAt(text, 0)) {
    return true;
  }
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (IsBoundary(text[i]) && PathFormAt(text, i + 1)) {
      return true;
    }
  }
  return false;
}

}  // namespace murvane::clipboard
