/*
 * Renders a QR module grid as terminal text, two module rows per output line in half-block
 * characters, inside a light quiet zone on every side.
 */
#include "Tessmar_uQRCode.h"

namespace kelvane {
namespace {

constexpr int QuietZone = 4;

}  // namespace

std::string QRCodeAsText(const TQRMatrix& matrix) {
  const int size = matrix.Width + 2 * QuietZone;
  const auto dark = [&](int x, int y) {
    x -= QuietZone;
    y -= QuietZone;
    return x >= 0 && y >= 0 && x < matrix.Width && y < matrix.Width && matrix.At(x, y);
  };
  std::string text;
  for (int y = 0; y < size; y += 2) {
    for (int x = 0; x < size; ++x) {
      const bool upperLight = !dark(x, y);
      // With an odd row count, the last line's missing lower row counts as dark, so it prints as
      // an upper half block or a blank.
      const bool lowerLight = y + 1 < size && !dark(x, y + 1);
      if (upperLight && lowerLight) {
        text += "\u2588";
      } else if (upperLight) {
        text += "\u2580";
      } else if (lowerLight) {
        text += "\u2584";
      } else {
        text += ' ';
      }
    }
    text += '\n';
  }
  return text;
}

}  // namespace kelvane
