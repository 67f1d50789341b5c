#include "KMX_uSvcDialog.h"

#include <windows.h>

#include "ucPaths.h"
#include "ucProgramFile.h"
#include "ucWindowsText.h"

namespace kelvane {

void ShowServiceDialog(TDialogKind Kind, const std::string& Text, std::ostream& Out, std::ostream& Err) {
  (Kind == TDialogKind::Error ? Err : Out) << Text << std::endl;
  // The caption is the program's name, as the system's own dialogs show it.
  std::string caption = ExtractFileName(ProgramFilePath());
  const std::size_t dot = caption.rfind('.');
  if (dot != std::string::npos && dot > 0) caption.erase(dot);
  const UINT icon = Kind == TDialogKind::Error ? MB_ICONERROR : MB_ICONINFORMATION;
  ::MessageBoxW(nullptr, Utf8ToWide(Text).c_str(), Utf8ToWide(caption).c_str(), MB_OK | icon | MB_SETFOREGROUND);
}

}  // namespace kelvane
