#include "ucUnicodeCase.h"

#include <cwctype>

#include <locale.h>

namespace kelvane {
namespace {

// The C.UTF-8 locale knows the case of every Unicode letter, whatever the
// process's own locale is; without it only ASCII letters are folded.
locale_t CaseLocale() {
  static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

char32_t UnicodeLowerCase(char32_t codePoint) {
  if (codePoint < 0x80) return codePoint >= 'A' && codePoint <= 'Z' ? codePoint - 'A' + 'a' : codePoint;
  const locale_t locale = CaseLocale();
  if (locale == static_cast<locale_t>(0)) return codePoint;
  return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(codePoint), locale));
}

}  // namespace kelvane
