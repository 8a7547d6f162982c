// Allocator interface and its C-heap implementation.
#pragma once

#include <cstddef>
#include <cstdlib>

namespace memory {

class IAllocator {
public:
    virtual ~IAllocator() = default;
    virtual void* Alloc(size_t bytes) = 0;
    virtual void Free(void* block) = 0;
    virtual void* Realloc(void* block, size_t bytes) = 0;
};

// Alloc and Realloc return null when memory runs out instead of throwing. After a failed Realloc
// the old block is still valid and still has to be freed; Free accepts null.
class DefaultAllocator : public IAllocator {
public:
    void* Alloc(size_t bytes) override { return std::malloc(bytes); }
    void Free(void* block) override { std::free(block); }
    void* Realloc(void* block, size_t bytes) override { return std::realloc(block, bytes); }
};

}  // namespace memory

using memory::DefaultAllocator;
