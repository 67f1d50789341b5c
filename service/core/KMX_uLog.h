#pragma once

// The service's two daily logs: the history of actions users carried out and
// the error log of refusals, failures and warnings. Each line is
// "dd-mmm-yyyy hh:mm:ss", a tab, the text and CR LF; a new file begins at local
// midnight. Writing never fails visibly: a line that cannot be written is lost.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "ucTime.h"

namespace kelvane {

// Makes text typed by a remote user safe to put into one log line: CR, LF and
// tab become "\r", "\n" and "\t", every other byte below 0x20 and DEL become
// "\xNN"; so do the C1 control characters a terminal would obey: U+0080 to
// U+009F in UTF-8 become "\u0080" to "\u009F", and a byte 0x80 to 0x9F that
// is no part of a well-formed UTF-8 sequence "\x80" to "\x9F". All other
// bytes pass unchanged, so 8-bit names stay readable.
std::string EscapeControlCharacters(std::string_view text);

// A field typed by a remote user (a name, an origin) as it goes into a log
// line: cut after LoggedFieldLength characters (a well-formed UTF-8 sequence
// or any other single byte each), a cut field ending in "...[cut]", and
// escaped as above.
inline constexpr std::size_t LoggedFieldLength = 128;
std::string LogField(std::string_view text);

enum class TLogKind { History, Error };

// What an error line reports, which decides whether it may use the room kept
// free at the end of a day's error log.
enum class TErrorLine {
  // Refusals, failures of single requests, warnings: what a client may cause
  // as often as it likes.
  Ordinary,
  // Address blocks, what befalls an action of a logged-in user, start, stop
  // and fatal errors: written as long as there is any room.
  Important,
};

// Refusals a client can repeat at will; those of one kind from one address
// are collapsed into one line per RepeatInterval.
enum class TRefusal { CrossSite, NotAuthorized };
inline constexpr std::chrono::seconds RepeatInterval{60};

class TLog {
 public:
  // The log folder stays unset until the first UpdatePath.
  explicit TLog(std::string_view applicationFolderPath, Clock clock = SystemClock());
  // Writes the counts of refusals not reported yet.
  ~TLog();
  TLog(const TLog&) = delete;
  TLog& operator=(const TLog&) = delete;

  // Sets the log folder from the configured value: a value with a colon is
  // taken as it is, so is an absolute path; a value beginning with "\" hangs
  // below the drive of the application folder; any other value below the
  // application folder. An empty value keeps the folder, or picks the
  // application folder's "Logs" folder when none was set before.
  void UpdatePath(std::string_view logFolderPath);

  // Appends "<user>\tat ip <address>\t<action>" to today's history file.
  void WriteHistory(std::string_view userName, std::string_view remoteIp, std::string_view action);

  // Appends the message to today's error file. A CR or LF inside the message
  // is written as "\r" or "\n" so that one message is always one line. An
  // important line first writes the counts of refusals not reported yet, so
  // that they stand before a block they led to.
  void WriteError(std::string_view error, TErrorLine kind);

  // Writes the refusal of a request from `address` as an ordinary error line
  // when it is the first of its kind from that address for RepeatInterval;
  // the further ones within the interval are counted, and the count is
  // written as one line at the first line after the interval has ended (or
  // before an important line, or when the log is destroyed).
  void WriteRefusal(TRefusal kind, std::string_view address, std::string_view error);

  // Also hands every error message to `observer` (none: stops), whether or not
  // it could be written; called under the log's lock, so it must be quick and
  // must not write to this log.
  using TErrorObserver = std::function<void(std::string_view error)>;
  void SetErrorObserver(TErrorObserver observer);

  // When the user last acted, from the newest history line that names the
  // user (ignoring ASCII case): "Prior usage was on <time stamp>." or
  // "It was the first usage by <user>". Call it before writing the history
  // line of the current action.
  std::string GetSecurityNote(std::string_view userName);

  // The log folder, ending in a separator; empty before the first UpdatePath.
  std::string LogFolderPath() const;

  // One day's error log stops growing at this size (default 10 MB). Its last
  // tenth is kept for important lines: the ordinary line that would reach
  // into it is replaced by one saying so, and the day's further ordinary
  // lines are dropped; the important line that would pass the limit is
  // replaced by one saying so, and the day's further lines are dropped. The
  // history log has no cap.
  void SetErrorLogLimit(std::size_t bytes);

 private:
  // A refusal written, and how many like it came since.
  struct TRepeat {
    TimePoint Since;
    std::string Address;
    TRefusal Kind;
    std::size_t Count = 0;
  };

  // All expect FLock to be held.
  std::string GetLogFolder(TLogKind kind) const;
  static std::string GetLogFileName(TLogKind kind, const LocalTime& now);
  void WriteLineLocked(TLogKind kind, TErrorLine importance, std::string_view text, TimePoint now);
  // Writes the counts of the intervals that have ended by `now` (all of them
  // when `now` is TimePoint::max()) and forgets those intervals.
  void ReportRepeatsLocked(TimePoint now);

  void WriteLine(TLogKind kind, TErrorLine importance, std::string_view text);
  std::string FindLastUsage(const std::string& fileName, std::string_view userName);

  const std::string FApplicationFolderPath;
  const Clock FClock;
  // Serialises every open-append-close and guards FLogFolderPath, which a
  // configuration reload may change while other threads write lines.
  mutable std::mutex FLock;
  std::string FLogFolderPath;
  std::size_t FErrorLogLimit = 10 * 1024 * 1024;
  // The error log file that reached its limit for ordinary lines, and the
  // one that reached it for all lines; such lines are dropped.
  std::string FOrdinaryFullErrorLog;
  std::string FFullErrorLog;
  TErrorObserver FErrorObserver;
  // The refusals written within the last interval by kind and address, and
  // their keys in the order they were written, which is the order their
  // intervals end in.
  std::map<std::string, TRepeat> FRepeats;
  std::deque<std::string> FRepeatOrder;
};

}  // namespace kelvane
