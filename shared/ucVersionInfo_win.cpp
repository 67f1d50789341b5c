#include "ucVersionInfo.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "ucProgramFile.h"
#include "ucWindowsText.h"

namespace kelvane {
namespace {

// One node of a version block (VS_VERSIONINFO and everything below it): a
// length in bytes, the length of its value, the kind of value (1: text,
// 0: binary), a zero-ended UTF-16 key, the value and the children, each
// starting on a 32-bit boundary.
struct TBlockNode {
  std::wstring Key;
  std::wstring Text;          // the value of a text node, up to its zero
  std::size_t ChildrenBegin;  // offsets within the block
  std::size_t End;
};

std::size_t Aligned(std::size_t Offset) { return (Offset + 3) & ~static_cast<std::size_t>(3); }

std::uint16_t Word(const std::string_view Block, std::size_t Offset) {
  std::uint16_t value = 0;
  std::memcpy(&value, Block.data() + Offset, sizeof value);
  return value;
}

// The UTF-16 text from `Begin` up to its zero or to `End`.
std::wstring TextAt(const std::string_view Block, std::size_t Begin, std::size_t End, std::size_t& After) {
  std::wstring text;
  std::size_t at = Begin;
  while (at + 2 <= End) {
    const wchar_t c = static_cast<wchar_t>(Word(Block, at));
    at += 2;
    if (c == L'\0') break;
    text.push_back(c);
  }
  After = at;
  return text;
}

// The node at `Offset`; false when it does not fit in `Limit`.
bool ReadNode(const std::string_view Block, std::size_t Offset, std::size_t Limit, TBlockNode& Node) {
  if (Offset + 6 > Limit) return false;
  const std::size_t length = Word(Block, Offset);
  const std::size_t valueLength = Word(Block, Offset + 2);
  const bool text = Word(Block, Offset + 4) == 1;
  if (length < 6 || Offset + length > Limit) return false;
  Node.End = Offset + length;
  std::size_t after = 0;
  Node.Key = TextAt(Block, Offset + 6, Node.End, after);
  const std::size_t value = Aligned(after);
  // A text value's length counts characters (some compilers: bytes); the
  // text ends at its zero in either case.
  const std::size_t valueBytes = text ? valueLength * 2 : valueLength;
  Node.Text = text && valueLength > 0 ? TextAt(Block, value, std::min(Node.End, value + valueBytes), after)
                                      : std::wstring();
  Node.ChildrenBegin = std::min(Node.End, Aligned(value + valueBytes));
  return true;
}

template <typename Visit>
void ForEachChild(const std::string_view Block, const TBlockNode& Parent, Visit&& Visitor) {
  TBlockNode child;
  for (std::size_t at = Parent.ChildrenBegin; ReadNode(Block, at, Parent.End, child); at = Aligned(child.End)) {
    Visitor(child);
  }
}

// The string tables under "StringFileInfo", each with its entries.
std::vector<TVersionStringTable> StringTables(const std::string_view Block) {
  std::vector<TVersionStringTable> tables;
  TBlockNode root;
  if (!ReadNode(Block, 0, Block.size(), root)) return tables;
  ForEachChild(Block, root, [&](const TBlockNode& info) {
    if (info.Key != L"StringFileInfo") return;
    ForEachChild(Block, info, [&](const TBlockNode& table) {
      TVersionStringTable strings{WideToUtf8(table.Key), {}};
      ForEachChild(Block, table, [&](const TBlockNode& entry) {
        strings.Strings.push_back(TVersionString{WideToUtf8(entry.Key), WideToUtf8(entry.Text)});
      });
      tables.push_back(std::move(strings));
    });
  });
  return tables;
}

}  // namespace

TVersionResource ReadFileVersionResource(const std::string& FilePath) {
  TVersionResource resource;
  const std::wstring path = Utf8ToWide(FilePath);
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return resource;
  std::string block(size, '\0');
  if (!::GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return resource;

  void* value = nullptr;
  UINT length = 0;
  if (::VerQueryValueW(block.data(), L"\\", &value, &length) && length >= sizeof(VS_FIXEDFILEINFO)) {
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    if (fixed->dwSignature == VS_FFI_SIGNATURE) {
      resource.FileVersion = TFileVersion{HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                                          HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS)};
    }
  }
  if (::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &length)) {
    const auto* words = static_cast<const WORD*>(value);
    for (UINT i = 0; i + 1 < length / sizeof(WORD); i += 2) {
      resource.Translations.push_back(TVersionTranslation{words[i], words[i + 1]});
    }
  }
  resource.StringTables = StringTables(std::string_view(block.data(), block.size()));
  return resource;
}

TVersionResource ProgramVersionResource(const TVersionResource& /*BuildTime*/) {
  return ReadFileVersionResource(ProgramFilePath());
}

}  // namespace kelvane
