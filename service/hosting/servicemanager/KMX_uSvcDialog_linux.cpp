/*
 * Writes the text as one flushed line, errors to Err and all else to Out.
 */
#include "KMX_uSvcDialog.h"

namespace kelvane {

void ShowServiceDialog(TDialogKind Kind, const std::string& Text, std::ostream& Out, std::ostream& Err) {
  (Kind == TDialogKind::Error ? Err : Out) << Text << std::endl;
}

}  // namespace kelvane
