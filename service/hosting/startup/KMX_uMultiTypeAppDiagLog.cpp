/*
 * Writes the dated diagnostic log. DiagnosticLogPath names the file from the program path and the
 * day. FormatDiagnosticLine builds the tab-separated line. WriteDiagnosticLine locks a named mutex
 * keyed on that path, adds the byte-order mark only to a missing or empty file, and appends the
 * line converted to UTF-16LE.
 */
#include "KMX_uMultiTypeAppDiagLog.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "ucNamedMutex.h"
#include "ucPaths.h"
#include "ucText.h"

namespace kelvane {
namespace {

// How long a line waits for another writer before it is dropped.
constexpr auto WriterWait = std::chrono::milliseconds(1000);

}  // namespace

std::string DiagnosticLogPath(const std::string& ProgramPath, const LocalTime& Day) {
  std::string name = ExtractFileName(ProgramPath);
  const std::size_t dot = name.rfind('.');
  // Only the last extension goes: "a.b.exe" gives "a.b". A dot at position 0 keeps a name such as
  // ".agent" whole.
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  char date[16];
  // The year is taken modulo 100, so the name carries a two-digit year, then the month and day.
  std::snprintf(date, sizeof date, "%02d%02d%02d", Day.Year % 100, Day.Month, Day.Day);
  return ExtractFilePath(ProgramPath) + name + ".testing." + date + ".log";
}

std::string FormatDiagnosticLine(const LocalTime& Time, const std::string& Category, const std::string& Detail,
                                 const std::string& Text) {
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%04d-%s-%02d %02d:%02d:%02d:%03d", Time.Year,
                EnglishMonthAbbreviation(Time.Month), Time.Day, Time.Hour, Time.Minute, Time.Second,
                Time.Millisecond);
  return std::string(stamp) + "\t(" + Category + ")\t" + Detail + "\t" + Text + "\r\n";
}

void WriteDiagnosticLine(const std::string& ProgramPath, const Clock& Now, const std::string& Category,
                         const std::string& Detail, const std::string& Text) {
  try {
    const LocalTime time = ToLocalTime(Now());
    const std::string path = DiagnosticLogPath(ProgramPath, time);
    // The mutex is named by the file path, so every writer of the same day's file waits on the
    // same lock.
    TNamedMutex writer(path);
    std::string lockError;
    // A timeout or a lock failure drops the line silently.
    if (writer.Acquire(WriterWait, lockError) != TLockWaitResult::Acquired) return;
    const std::filesystem::path file = FileSystemPath(path);
    std::error_code error;
    // The error_code overloads report failures without throwing; a failing exists counts the file
    // as new.
    const bool isNew = !std::filesystem::exists(file, error) || std::filesystem::file_size(file, error) == 0;
    std::ofstream out(file, std::ios::binary | std::ios::app);
    if (!out) return;
    // The mark goes only at the start of a new file, so appended lines never repeat it.
    if (isNew) out.write(Utf16LEByteOrderMark.data(), Utf16LEByteOrderMark.size());
    const std::string line = Utf8ToUtf16LE(FormatDiagnosticLine(time, Category, Detail, Text));
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
  } catch (...) {
    // The diagnostic log is a convenience; nothing may fail because of it.
  }
}

}  // namespace kelvane
