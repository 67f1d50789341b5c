#pragma once

// How a certificate request and the certificate that answers it are written
// into the form the tool posts to a certificate authority: line feeds become
// "{*}" and "+" becomes "{P}", so neither a line break nor the url-encoding
// of a "+" can change the text on the way. The tool writes the request so and
// reads the answer back; the authority does the opposite.

#include <string>

namespace kelvane {

// Line feeds become "{*}", then "+" becomes "{P}"; carriage returns stay.
std::string EncodeRequestText(const std::string& text);

// "{*}" becomes a line feed, then "{P}" becomes "+", both found without
// regard to case.
std::string DecodeCertificateText(const std::string& text);

}  // namespace kelvane
