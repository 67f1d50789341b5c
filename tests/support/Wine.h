#pragma once

namespace kelvane::testing {

// True when a Windows test program runs under Wine rather than on Windows.
// Where Wine's behaviour differs from Windows', a test says so in a skip.
bool RunningUnderWine();

}  // namespace kelvane::testing
