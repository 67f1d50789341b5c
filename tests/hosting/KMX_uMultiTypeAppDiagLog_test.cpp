/*
 * Tests the diagnostic log. The file name is the program path without its extension plus
 * ".testing.", the day as yymmdd and ".log". Each line holds time, kind, detail and text,
 * separated by tabs and ended by CRLF. A new file starts with the UTF-16LE byte-order mark and
 * lines are appended in UTF-16LE. A line that cannot be written is dropped without throwing.
 */
#include "KMX_uMultiTypeAppDiagLog.h"

#include <gtest/gtest.h>

#include <ctime>

#include "TempDir.h"
#include "ucText.h"

namespace kelvane {
namespace {

using kelvane::testing::ReadFile;
using kelvane::testing::TempDir;

// Single-digit fields show the zero padding: 07:05:09 and millisecond 042.
LocalTime May21Of2013() {
  LocalTime time;
  time.Year = 2013;
  time.Month = 5;
  time.Day = 21;
  time.Hour = 7;
  time.Minute = 5;
  time.Second = 9;
  time.Millisecond = 42;
  return time;
}

TEST(MultiTypeAppDiagLog, FileIsNamedAfterTheProgramAndTheDay) {
  EXPECT_EQ(DiagnosticLogPath("/opt/kelvane/vardex", May21Of2013()), "/opt/kelvane/vardex.testing.130521.log");
  // The ".bin" extension is dropped, and 130521 is the year, month and day of the time.
  EXPECT_EQ(DiagnosticLogPath("/opt/kelvane/vardex.bin", May21Of2013()), "/opt/kelvane/vardex.testing.130521.log");
  // An empty detail leaves two tabs in a row.
  EXPECT_EQ(FormatDiagnosticLine(May21Of2013(), "info", "", "service is already installed"),
            "2013-May-21 07:05:09:042\t(info)\t\tservice is already installed\r\n");
}

TEST(MultiTypeAppDiagLog, NewFileStartsWithTheMarkAndLinesAreAppendedInUtf16) {
  TempDir folder;
  const std::string program = folder.Path() + "vardex";
  // Noon keeps the day the same in every time zone.
  std::tm noon {};
  // tm_year counts from 1900 and tm_mon from zero, so 113 and 4 give May 2013; tm_isdst -1 lets
  // mktime decide daylight saving.
  noon.tm_year = 113;
  noon.tm_mon = 4;
  noon.tm_mday = 21;
  noon.tm_hour = 12;
  noon.tm_isdst = -1;
  const TimePoint when = std::chrono::system_clock::from_time_t(std::mktime(&noon));
  // A fixed clock puts both lines in the same file.
  const Clock clock = [when] { return when; };

  WriteDiagnosticLine(program, clock, "info", "", "one");
  WriteDiagnosticLine(program, clock, "info", "detail", "zw\xC3\xB6lf");
  const std::string content = ReadFile(folder.Path() + "vardex.testing.130521.log");
  const std::string first = Utf8ToUtf16LE(FormatDiagnosticLine(ToLocalTime(when), "info", "", "one"));
  const std::string second = Utf8ToUtf16LE(FormatDiagnosticLine(ToLocalTime(when), "info", "detail", "zw\xC3\xB6lf"));
  // The mark appears once, before the first line only.
  EXPECT_EQ(content, std::string("\xFF\xFE", 2) + first + second);
  // The two-byte UTF-8 character becomes the single UTF-16LE unit F6 00.
  EXPECT_NE(second.find(std::string("\xF6\x00", 2)), std::string::npos);
}

TEST(MultiTypeAppDiagLog, LineThatCannotBeWrittenIsDropped) {
  TempDir folder;
  // The program's "folder" is a file, so no log can be made beside it.
  folder.WriteFile("blocker", "x");
  // The path runs through a file, so no log can be made, and the call must still return normally.
  EXPECT_NO_THROW(WriteDiagnosticLine(folder.Path() + "blocker/vardex", SystemClock(), "info", "", "lost"));
}

}  // namespace
}  // namespace kelvane
