#include "Tessmar_uQRCode.h"

namespace kelvane {

// The Windows build links no QR code library yet: batch mode, its only user
// there, prints the otpauth:// address alone. The windows, which show the
// code as a picture, bring the library along when they are built for Windows.
bool EncodeQRCode(const std::string&, TQRMatrix& matrix, std::string& error) {
  matrix = {};
  error = "This build of the tool draws no QR codes; enter the address in the authenticator app.";
  return false;
}

}  // namespace kelvane
