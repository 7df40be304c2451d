// Handle tables: slot allocation, validation and release shared by every
// module that hands out handles, and the sentinel-bounded handle lists.
#include <cstring>

#include "core/core.h"

namespace {

// Packs a type, a check number and a slot index into 32-bit handles and turns them back into
// object pointers. The check number is also stored at the start of the object, which is how
// HandleTableGet notices that a slot has since been given to another object. Both allocators
// choose a slot and a number, then go through FillSlot, so count and area change in one place and
// HandleTableRelease undoes them. InitHandleTable has to run first, and objects must be released
// before EndHandleTable, which forgets the slots without freeing what they point to.
int32_t& CheckOf(void* object) { return *static_cast<int32_t*>(object); }

// Stores a fresh object in the slot and builds its handle.
Handle FillSlot(HandleTable* table, int index, int objectSize, void** object, int check) {
    void* obj = MEM_ALLOC_ZERO(objectSize);
    if (obj == nullptr) return -1;
    CheckOf(obj) = check;
    table->slots[index] = obj;
    table->count += 1;
    if (index >= table->area) table->area = index + 1;
    if (object != nullptr) *object = obj;
    // Type 1, check 5 and index 3 give 0x08050003.
    return MakeHandle(table->type, check, index);
}

int TakeNextCheck(HandleTable* table) {
    int check = table->nextCheck;
    table->nextCheck += 1;
    if (table->nextCheck >= HANDLE_CHECK_LIMIT) table->nextCheck = 0;
    return check;
}

}  // namespace

int InitHandleTable(HandleTable* table, int type, int capacity, void** storage) {
    // Cleared before anything can fail, so a failed allocation leaves capacity 0 and later lookups
    // and allocations simply find nothing.
    std::memset(table, 0, sizeof *table);
    if (capacity < 0) capacity = 0;
    if (capacity > 0x10000) capacity = 0x10000;  // the index has 16 bits
    if (storage == nullptr && capacity > 0) {
        storage = static_cast<void**>(MEM_ALLOC_ZERO(static_cast<int>(sizeof(void*)) * capacity));
        if (storage == nullptr) return -1;
        table->ownsSlots = 1;
    } else if (storage != nullptr) {
        std::memset(storage, 0, sizeof(void*) * static_cast<size_t>(capacity));
    }
    table->slots = storage;
    table->capacity = capacity;
    table->type = type;
    return 0;
}

void EndHandleTable(HandleTable* table) {
    if (table->ownsSlots == 1) MemFree(table->slots);
    std::memset(table, 0, sizeof *table);
}

int GrowHandleTable(HandleTable* table, int newCapacity) {
    if (newCapacity > 0x10000) newCapacity = 0x10000;
    if (newCapacity <= table->capacity) return 0;
    // Storage supplied by the caller cannot be reallocated. A table without slots may still grow
    // and owns its array from then on.
    if (table->ownsSlots == 0 && table->slots != nullptr) return -1;
    void** grown = static_cast<void**>(MEM_REALLOC(table->slots, static_cast<int>(sizeof(void*)) * newCapacity));
    if (grown == nullptr) return -1;
    // A first allocation through MemRealloc(null) is not cleared.
    if (table->slots == nullptr) std::memset(grown, 0, sizeof(void*) * static_cast<size_t>(newCapacity));
    table->slots = grown;
    table->capacity = newCapacity;
    table->ownsSlots = 1;
    return 0;
}

void* HandleTableGet(const HandleTable* table, Handle h) {
    if (h < 0) return nullptr;
    if ((h & HANDLE_TYPE_MASK) != (table->type << 27)) return nullptr;
    int index = h & HANDLE_INDEX_MASK;
    if (index >= table->capacity) return nullptr;
    void* obj = table->slots[index];
    if (obj == nullptr) return nullptr;
    // An object with check 6 in the slot rejects an older handle carrying check 5.
    if ((CheckOf(obj) << 16) != (h & HANDLE_CHECK_MASK)) return nullptr;
    return obj;
}

Handle HandleTableHandleOf(const HandleTable* table, int index) {
    if (index < 0 || index >= table->capacity || table->slots[index] == nullptr) return -1;
    return MakeHandle(table->type, CheckOf(table->slots[index]) & 0x7FF, index);
}

Handle HandleTableAllocate(HandleTable* table, int objectSize, void** object) {
    if (objectSize < static_cast<int>(sizeof(int32_t))) objectSize = sizeof(int32_t);
    if (table->count >= table->capacity) return -1;
    // With slots 0 to 2 used out of 4 and slot 1 released, the next object goes to slot 3, and
    // only the one after that to slot 1.
    int index = table->area;
    if (table->area >= table->capacity) {
        // Filled to its end once: the lowest free slot.
        index = 0;
        while (index < table->capacity && table->slots[index] != nullptr) ++index;
        if (index >= table->capacity) return -1;
    }
    int check = table->nextCheck;
    Handle h = FillSlot(table, index, objectSize, object, check);
    // The number is used up only on success, so a failed allocation leaves the counter alone.
    if (h != -1) TakeNextCheck(table);
    return h;
}

Handle HandleTableAllocateLowest(HandleTable* table, int objectSize, void** object, int reuseCheck) {
    if (objectSize < static_cast<int>(sizeof(int32_t))) objectSize = sizeof(int32_t);
    int index = 0;
    while (index < table->capacity && table->slots[index] != nullptr) ++index;
    if (index >= table->capacity) return -1;
    bool reuse = reuseCheck >= 0 && reuseCheck < HANDLE_CHECK_LIMIT;
    int check = reuse ? reuseCheck : table->nextCheck;
    Handle h = FillSlot(table, index, objectSize, object, check);
    if (h != -1 && !reuse) TakeNextCheck(table);
    return h;
}

void HandleTableRelease(HandleTable* table, int index) {
    if (index < 0 || index >= table->capacity || table->slots[index] == nullptr) return;
    MemFree(table->slots[index]);
    table->slots[index] = nullptr;
    int oldCount = table->count;
    table->count -= 1;
    // Releasing a slot in the middle leaves area as it is. If slot 2 is already free, releasing
    // slot 3, the last one, takes area from 4 down to 2.
    if (index == table->area - 1) {
        if (oldCount == 1) {
            table->area = 0;
        } else {
            table->area = index;
            while (table->area > 0 && table->slots[table->area - 1] == nullptr) table->area -= 1;
        }
    }
}

void HandleTableDeleteAll(HandleTable* table, int (*deleteCall)(Handle)) {
    // The bound is read again on each pass because deleteCall may release the slot and shrink
    // area.
    for (int i = 0; i < table->area && i < table->capacity; ++i) {
        Handle h = HandleTableHandleOf(table, i);
        if (h != -1) deleteCall(h);
    }
}

void InitHandleList(HandleListNode* first, HandleListNode* last) {
    first->handle = -1;
    first->data = nullptr;
    first->prev = nullptr;
    first->next = last;
    last->handle = -1;
    last->data = nullptr;
    last->prev = first;
    last->next = nullptr;
}

void AddHandleList(HandleListNode* after, HandleListNode* node, Handle handle, void* data) {
    node->handle = handle;
    node->data = data;
    node->prev = after;
    node->next = after->next;
    if (after->next != nullptr) after->next->prev = node;
    after->next = node;
}

// The node must be linked between two others: a sentinel has a null neighbour, which would be
// dereferenced here. The node's own links stay unchanged.
void RemoveHandleList(HandleListNode* node) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
}
