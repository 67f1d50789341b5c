#pragma once

// The system's search for a program to start, for ucProcess.cpp's splitting
// of command lines (used inside platform/ only). One implementation per
// system, beside its RunProgram.

#include <string>

namespace kelvane {

// True when RunProgram would find a file to start for this program name.
bool ProgramExists(const std::string& Program);

}  // namespace kelvane
