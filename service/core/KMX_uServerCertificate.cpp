/*
 * Keeps the served certificate's name and end under one lock, hands readers a copy, passes every
 * change to the pages, and logs a warning as the end draws near, once for each of the warning days
 * crossed.
 */
#include "KMX_uServerCertificate.h"

#include <algorithm>

namespace kelvane {
namespace {

// Days before the end of validity at which the certificate is reported.
constexpr int ExpiryWarningDays[] = {30, 7, 1};

}  // namespace

TServerCertificateWatch::TServerCertificateWatch(std::function<void(const TServerCertificate&)> show,
                                                 std::function<void(std::string_view line)> log)
    : FShow(std::move(show)), FLog(std::move(log)) {}

TServerCertificate TServerCertificateWatch::Current() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FCertificate;
}

void TServerCertificateWatch::Change(const std::function<void(TServerCertificate&)>& change) {
  std::lock_guard<std::mutex> guard(FLock);
  change(FCertificate);
  // The pages get the changed certificate while the lock is still held, so they see changes in the
  // order they were made; calling back into this watch from `show` would block on the same
  // non-recursive mutex.
  FShow(FCertificate);
}

void TServerCertificateWatch::WarnBeforeExpiry(const std::string& fileName, TimePoint now) {
  std::unique_lock<std::mutex> guard(FLock);
  const TimePoint notAfter = FCertificate.NotAfter;
  // Rounded up: 6.2 days left count as 7. Once the end has passed, the count is zero or negative.
  const auto days = std::chrono::ceil<std::chrono::days>(notAfter - now).count();
  int threshold = 0;
  // The loop runs through 30, 7, 1 and keeps the last that still fits, so the smallest warning day
  // at or above `days` wins: 6 days give 7, 40 days give 0.
  for (int warning : ExpiryWarningDays) {
    if (days <= warning) threshold = warning;
  }
  // Only a threshold below the last one reported logs. A jump from 40 days straight to 0 logs only
  // the 1-day warning.
  if (threshold == 0 || (FExpiryWarned != 0 && threshold >= FExpiryWarned)) return;
  FExpiryWarned = threshold;
  // The end was copied above, so the log callback runs without the lock.
  guard.unlock();
  FLog("WARNING: the server certificate " + fileName + " expires on " + FormatTimeStamp(ToLocalTime(notAfter)) +
       " (in " + std::to_string(std::max<long long>(days, 0)) + " days); the service cannot start with it after that.");
}

}  // namespace kelvane
