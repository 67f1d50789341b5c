#include "ucVersionInfo.h"

namespace kelvane {

// Linux program files carry no version resource: the build's constants stand
// in for it.
TVersionResource ReadFileVersionResource(const std::string& /*FilePath*/) { return {}; }

TVersionResource ProgramVersionResource(const TVersionResource& BuildTime) { return BuildTime; }

}  // namespace kelvane
