#pragma once

// The messages of installing and removing the service, shown the system's
// way: on Linux a line on the terminal (information on Out, errors on Err);
// on Windows a message box with an OK button, its text also written to the
// stream for a console that started the program.

#include <ostream>
#include <string>

namespace kelvane {

enum class TDialogKind { Information, Error };

void ShowServiceDialog(TDialogKind Kind, const std::string& Text, std::ostream& Out, std::ostream& Err);

}  // namespace kelvane
