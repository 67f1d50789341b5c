/*
 * Writes the tool's error log. LogFileName derives the log path from the program path.
 * AppendLogLine timestamps a message, converts it to UTF-16LE when ToolLogsInUtf16 is set, and
 * passes it to TryAppend for up to three tries.
 */
#include "Tessmar_uLog.h"

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "Tessmar_uDateTime.h"
#include "ucPaths.h"
#include "ucPlatformConventions.h"
#include "ucText.h"

namespace kelvane {
namespace {

bool TryAppend(const std::string& path, const std::string& bytes) {
  // Existence is checked before opening because append mode creates the file; the byte-order mark
  // goes only into a file this call creates.
  const bool isNew = !FileExists(path);
  std::ofstream file(ResolvePath(path), std::ios::binary | std::ios::app);
  if (!file) return false;
  if (isNew && ToolLogsInUtf16) file.write(Utf16LEByteOrderMark.data(), Utf16LEByteOrderMark.size());
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  file.flush();
  return static_cast<bool>(file);
}

}  // namespace

std::string LogFileName(const std::string& programPath, const std::string& suffix) {
  const std::string folder = ExtractFilePath(programPath);
  std::string name = programPath.substr(folder.size());
  const size_t dot = name.rfind('.');
  // dot > 0 keeps a name such as ".tool" whole instead of erasing it to nothing.
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return folder + name + suffix;
}

void AppendLogLine(const std::string& path, const std::string& message, const LocalTime& now) {
  const std::string line = FormatShortDateLongTime(now) + " " + message + "\r\n";
  const std::string bytes = ToolLogsInUtf16 ? Utf8ToUtf16LE(line) : line;
  // One generator per thread, seeded once; no pause follows the third failed try.
  static thread_local std::minstd_rand random(std::random_device{}());
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (TryAppend(path, bytes)) return;
    if (attempt < 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 59)(random)));
    }
  }
}

}  // namespace kelvane
