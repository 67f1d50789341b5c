#pragma once

// Small text helpers of the configuration tool.

#include <string>

namespace kelvane {

// A configuration value without a matching pair of enclosing quotation marks
// (" or '), as the service reads it.
std::string UnquotedValue(const std::string& value);

}  // namespace kelvane
