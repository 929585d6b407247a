// One block of room per thread for each kind of object that a request makes and lets go before
// the next request makes another. A thread that runs request after request takes back the block
// it gave last, instead of going to the allocator (and its locks and bins) for each of them.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace vellamar {

namespace kept_block_detail {

// Trivially destructible, so that it can still be read while the thread's other objects end: a
// block let go after the thread's kept room was given back goes straight to the allocator.
struct Slot {
    void* room = nullptr;
    size_t bytes = 0;
    bool closed = false;
};

template <typename Kind>
Slot& slot() noexcept {
    thread_local constinit Slot s;
    return s;
}

// Gives the kept block back when the thread ends.
struct SlotCloser {
    Slot* slot;
    ~SlotCloser() {
        ::operator delete(std::exchange(slot->room, nullptr));
        slot->closed = true;
    }
};

template <typename Kind>
void keep(Slot& s, void* p, size_t bytes) noexcept {
    // Made with the thread's first block kept, so that it ends after whatever ends later with
    // such a block of its own to let go.
    thread_local SlotCloser closer{&s};
    s.room = p;
    s.bytes = bytes;
}

}  // namespace kept_block_detail

// The one object of type T that this thread keeps from one request to the next, as the thread
// left it last; null once the thread's object has ended, while its other objects end, so that
// what is let go then goes straight to the allocator.
template <typename T>
T* threadKept() noexcept {
    // Trivially destructible, so that it can still be read after the object ended.
    thread_local constinit bool ended = false;
    struct Held {
        T object;
        ~Held() { ended = true; }
    };
    if (ended) return nullptr;
    thread_local Held held;
    return &held.object;
}

// An allocator whose blocks of one size come back to the thread that lets them go. Equal to every
// other: any block it made can go through any of them.
template <typename T>
struct KeptBlockAllocator {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "kept blocks have the allocator's usual alignment");
    using value_type = T;
    KeptBlockAllocator() noexcept = default;
    template <typename U>
    KeptBlockAllocator(const KeptBlockAllocator<U>&) noexcept {}

    T* allocate(size_t n) {
        kept_block_detail::Slot& s = kept_block_detail::slot<T>();
        const size_t bytes = n * sizeof(T);
        if (s.room && s.bytes == bytes) return static_cast<T*>(std::exchange(s.room, nullptr));
        return static_cast<T*>(::operator new(bytes));
    }
    void deallocate(T* p, size_t n) noexcept {
        kept_block_detail::Slot& s = kept_block_detail::slot<T>();
        if (s.room || s.closed) return ::operator delete(p);
        kept_block_detail::keep<T>(s, p, n * sizeof(T));
    }
    template <typename U>
    bool operator==(const KeptBlockAllocator<U>&) const noexcept {
        return true;
    }
};

// A base of a final class made with new and let go with delete (as a unique_ptr does), whose
// objects then take their room through a kept block.
template <typename Type>
struct KeptBlockNew {
    static void* operator new(size_t bytes) {
        if (bytes == sizeof(Type)) return KeptBlockAllocator<Type>().allocate(1);
        return ::operator new(bytes);
    }
    static void operator delete(void* p, size_t bytes) noexcept {
        if (bytes == sizeof(Type)) return KeptBlockAllocator<Type>().deallocate(static_cast<Type*>(p), 1);
        ::operator delete(p);
    }
};

}  // namespace vellamar
