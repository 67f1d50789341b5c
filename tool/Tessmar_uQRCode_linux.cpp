#include "Tessmar_uQRCode.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace kelvane {
namespace {

struct TQRcodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

bool EncodeQRCode(const std::string& text, TQRMatrix& matrix, std::string& error) {
  const std::unique_ptr<QRcode, TQRcodeFree> code(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!code) {
    error = "No QR code holds this text: " + std::string(std::strerror(errno));
    return false;
  }
  matrix.Width = code->width;
  matrix.Dark.assign(static_cast<size_t>(code->width) * static_cast<size_t>(code->width), false);
  // libqrencode marks a dark module by the lowest bit of its byte; the other
  // bits describe what the module belongs to.
  for (size_t i = 0; i < matrix.Dark.size(); ++i) matrix.Dark[i] = (code->data[i] & 1) != 0;
  return true;
}

}  // namespace kelvane
