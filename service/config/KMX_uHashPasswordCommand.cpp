/*
 * Handles the password-hashing command. WantsHashPassword looks for the flag in any of three
 * spellings among the arguments. RunHashPassword reads one line with echo off, hashes it, prints
 * the hash and returns 0 on success or 1 on failure.
 */
#include "KMX_uHashPasswordCommand.h"

#include <algorithm>
#include <istream>
#include <ostream>

#include "ucPasswordHash.h"
#include "ucConsoleEcho.h"

namespace kelvane {

bool WantsHashPassword(const std::vector<std::string>& args) {
  for (const std::string& argument : args) {
    if (argument == "--hash-password" || argument == "/hash-password" || argument == "-hash-password") return true;
  }
  return false;
}

int RunHashPassword(std::istream& in, std::ostream& out, std::ostream& err) {
  std::string password;
  {
    TConsoleEchoOff echoOff;
    if (echoOff.OnTerminal()) err << "Password: " << std::flush;
    std::getline(in, password);
  }
  // A line typed on a console or piped from a CRLF file ends in '\r', which would otherwise become
  // part of the hashed password.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) {
    err << "No password was given on standard input.\n";
    return 1;
  }
  std::string hash, error;
  const bool hashed = HashPassword(password, hash, error);
  std::fill(password.begin(), password.end(), '\0');
  if (!hashed) {
    err << error << "\n";
    return 1;
  }
  out << hash << "\n";
  return 0;
}

}  // namespace kelvane
