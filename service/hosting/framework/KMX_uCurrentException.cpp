/*
 * Turns the exception being handled into text by rethrowing it and catching it by kind.
 */
#include "KMX_uCurrentException.h"

#include <exception>

namespace kelvane {

std::string CurrentExceptionMessage() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace kelvane
