// How much C stack the current thread has left. The interpreter bounds recursion by
// counting levels, which says nothing of how large a thread's stack is (a thread started
// after threading.stack_size(), a raised recursion limit); this reads the thread's real
// stack, learned from the platform once per thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rt {

// The bottom of one thread's stack (which grows down, on every platform we build for) and
// the reserve above it that one more level, and whatever it calls before the next check,
// may still use.
struct StackLimit {
    // A frame below this address is looked at closer: until the stack is learned, every one
    // is; afterwards, the reserve starts here (0 where the platform cannot tell).
    uintptr_t floor = UINTPTR_MAX;
    uintptr_t low = 0;  // the lowest address of the stack
    bool learned = false;

    // True when the caller runs inside the reserve of this thread's stack. A frame outside
    // the stack the platform reports (a stack switched to by a coroutine library, say) is
    // never refused: its size is unknown.
    [[gnu::always_inline]] bool reached() noexcept {
        const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
        if (here >= floor) [[likely]]
            return false;
        return reached_below_floor(here);
    }

    // reached() for a frame below the floor: learns the stack first where it has not.
    bool reached_below_floor(uintptr_t here) noexcept;
};

// The reserve kept at the bottom of a stack of `size` bytes: enough for a level of ours
// and one call chain of the interpreter, and never more than a quarter of a small stack.
inline constexpr size_t stack_reserve(size_t size) noexcept {
    constexpr size_t kReserve = 128 * 1024;
    return size / 4 < kReserve ? size / 4 : kReserve;
}

}  // namespace rt
