#include "ucHeap.h"

#include <malloc.h>
#include <windows.h>

namespace kelvane {

// The C runtime's heap gives its free blocks back first, then the process
// heap its free pages.
void ReturnFreeHeapMemory() {
  ::_heapmin();
  ::HeapCompact(::GetProcessHeap(), 0);
}

}  // namespace kelvane
