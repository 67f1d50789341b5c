#include "ucUnicodeCase.h"

#include <windows.h>

namespace kelvane {

// The system's own case mapping, the one its file names follow. Letters
// outside the basic plane have no case Windows folds.
char32_t UnicodeLowerCase(char32_t codePoint) {
  if (codePoint < 0x80) return codePoint >= 'A' && codePoint <= 'Z' ? codePoint - 'A' + 'a' : codePoint;
  if (codePoint > 0xFFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return codePoint;
  wchar_t letter = static_cast<wchar_t>(codePoint);
  ::CharLowerBuffW(&letter, 1);
  return static_cast<char32_t>(letter);
}

}  // namespace kelvane
