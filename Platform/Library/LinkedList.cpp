// Doubly linked list heads.
#include "Library/BaseLib.h"
#include "Library/DebugLib.h"

// Makes an empty list by pointing both links of the head back at itself.
LIST_ENTRY *EFIAPI InitializeListHead(LIST_ENTRY *ListHead) {
  ASSERT(ListHead != NULL);
  if (ListHead == NULL) {
    return ListHead;
  }
  ListHead->ForwardLink = ListHead;
  ListHead->BackLink = ListHead;
  return ListHead;
}
