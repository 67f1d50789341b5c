/*
 * Applies each substitution with one replacement pass, in the order the header gives; decoding
 * matches its markers without regard to case.
 */
#include "ucSubmissionText.h"

#include "ucAsciiText.h"

namespace kelvane {

std::string EncodeRequestText(const std::string& text) { return ReplaceAll(ReplaceAll(text, "\n", "{*}"), "+", "{P}"); }

std::string DecodeCertificateText(const std::string& text) {
  return ReplaceAllIgnoringCase(ReplaceAllIgnoringCase(text, "{*}", "\n"), "{P}", "+");
}

}  // namespace kelvane
