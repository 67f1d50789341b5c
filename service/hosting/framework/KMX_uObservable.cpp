/*
 * Implements both halves of the notification mechanism. The subject keeps a mutex-guarded list of
 * shared observers and notifies a copy of that list. Each observer calls its stored method unless
 * it has been voided.
 */
#include "KMX_uObservable.h"

#include <algorithm>

namespace kelvane {

TObservableComponent::TObservableComponent(const void* Component) : FComponent(Component) {}

void TObservableComponent::AddObserver(const std::shared_ptr<IObserverEvent>& Observer) {
  if (!Observer) return;
  std::lock_guard lock(FMutex);
  if (std::find(FObservers.begin(), FObservers.end(), Observer) == FObservers.end()) FObservers.push_back(Observer);
}

void TObservableComponent::RemoveObserver(const std::shared_ptr<IObserverEvent>& Observer) {
  std::lock_guard lock(FMutex);
  FObservers.erase(std::remove(FObservers.begin(), FObservers.end(), Observer), FObservers.end());
}

void TObservableComponent::RemoveObservers() {
  std::lock_guard lock(FMutex);
  FObservers.clear();
}

void TObservableComponent::NotifyObservers(TObserverData* Data) {
  std::vector<std::shared_ptr<IObserverEvent>> observers;
  {
    std::lock_guard lock(FMutex);
    // The list is copied so observers run without the lock and may add or remove observers during
    // an update; such changes take effect only from the next notification.
    observers = FObservers;
  }
  for (const auto& observer : observers) {
    {
      std::lock_guard lock(FMutex);
      // Checked before every observer, so voiding the subject during a notification stops the
      // remaining calls.
      if (FComponent == nullptr) return;
    }
    observer->Update(*this, Data);
  }
}

void TObservableComponent::Void() {
  std::lock_guard lock(FMutex);
  FComponent = nullptr;
}

const void* TObservableComponent::GetComponent() const {
  std::lock_guard lock(FMutex);
  return FComponent;
}

TObserverEvent::TObserverEvent(TMethod Method) : FMethod(std::move(Method)) {}

void TObserverEvent::Update(IObservableComponent& Observable, TObserverData* Data) {
  TMethod method;
  {
    std::lock_guard lock(FMutex);
    // The method is copied so it runs outside the lock and a concurrent Void cannot destroy it
    // mid-call.
    method = FMethod;
  }
  if (method) method(Observable, Data);
}

void TObserverEvent::Void() {
  std::lock_guard lock(FMutex);
  FMethod = nullptr;
}

}  // namespace kelvane
