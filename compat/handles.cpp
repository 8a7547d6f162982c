// One table of kernel objects; a handle is a multiple of four, as on Windows.
#include <vector>

#include "compat/internal.h"

namespace wincompat {
namespace {

// Keeps objects in an owning vector and turns slot numbers into handles and back by arithmetic.
// AddObject fills the first empty slot, LookupObject lends the pointer without giving up
// ownership, and RemoveObject empties the slot. The vector never shrinks, so a live handle keeps
// its slot.
std::vector<std::unique_ptr<KernelObject>>& Objects() {
    static auto* objects = new std::vector<std::unique_ptr<KernelObject>>();
    return *objects;
}

constexpr uintptr_t kHandleBase = 0x100;

bool SlotOf(HANDLE h, size_t* slot) {
    uintptr_t value = reinterpret_cast<uintptr_t>(h);
    // Slot 2 is handle 0x108; 0x10A fails the alignment test, and smaller values, null included,
    // stop before the subtraction could wrap.
    if (value < kHandleBase || (value & 3) != 0) return false;
    *slot = (value - kHandleBase) / 4;
    return *slot < Objects().size() && Objects()[*slot] != nullptr;
}

}  // namespace

HANDLE AddObject(std::unique_ptr<KernelObject> object) {
    auto& objects = Objects();
    // Reusing the lowest empty slot means a closed handle's value can come back for a later
    // object.
    size_t slot = 0;
    while (slot < objects.size() && objects[slot]) ++slot;
    if (slot == objects.size()) objects.emplace_back();
    objects[slot] = std::move(object);
    return reinterpret_cast<HANDLE>(kHandleBase + slot * 4);
}

KernelObject* LookupObject(HANDLE h) {
    size_t slot;
    return SlotOf(h, &slot) ? Objects()[slot].get() : nullptr;
}

bool RemoveObject(HANDLE h) {
    size_t slot;
    if (!SlotOf(h, &slot)) return false;
    auto object = std::move(Objects()[slot]);  // destroyed after the slot is free
    return true;
}

}  // namespace wincompat

BOOL CloseHandle(HANDLE h) {
    WINCOMPAT_FAULT("CloseHandle", FALSE);
    if (!wincompat::RemoveObject(h)) return wincompat::Fail(ERROR_INVALID_HANDLE);
    return TRUE;
}
