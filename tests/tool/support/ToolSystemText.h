#pragma once

// What the tool writes differently on each system, as the tests expect it:
// the firewall advice of the readme, the encoding of the tool's logs and the
// system's reason for a failed save.

#include <string>
#include <vector>

namespace kelvane::testing {

// The readme's lines on opening TCP `port` in this system's firewall.
std::vector<std::string> FirewallAdviceLines(const std::string& port);

// The bytes of a tool log that holds `text` (UTF-8): the same bytes on Linux;
// on Windows UTF-16 little-endian after its byte-order mark, as Notepad
// reads it.
std::string ToolLogBytes(const std::string& text);

// The text (UTF-8) of a tool log's bytes.
std::string ToolLogText(const std::string& bytes);

// A word of the system's reason when a file is saved where a folder of its
// name is in the way.
std::string FolderInTheWayReason();

}  // namespace kelvane::testing
