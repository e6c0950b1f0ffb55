#include "runtime/stack.hpp"

#if defined(__linux__) || defined(__APPLE__) || defined(__FreeBSD__)
#include <pthread.h>
#endif
#if defined(__FreeBSD__)
#include <pthread_np.h>
#endif

namespace rt {

namespace {

// The current thread's stack as [low, low + size); false where the platform cannot tell.
bool thread_stack(uintptr_t* low, size_t* size) noexcept {
#if defined(__APPLE__)
    // The address the system reports is the stack's top.
    pthread_t self = pthread_self();
    const auto top = reinterpret_cast<uintptr_t>(pthread_get_stackaddr_np(self));
    *size = pthread_get_stacksize_np(self);
    *low = top - *size;
    return *size != 0;
#elif defined(__linux__) || defined(__FreeBSD__)
    pthread_attr_t attr;
#if defined(__FreeBSD__)
    if (pthread_attr_init(&attr) != 0) return false;
    if (pthread_attr_get_np(pthread_self(), &attr) != 0) {
        pthread_attr_destroy(&attr);
        return false;
    }
#else
    // glibc and musl: the main thread's stack is reported as its size limit allows it to grow.
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
#endif
    void* address = nullptr;
    const bool known = pthread_attr_getstack(&attr, &address, size) == 0 && *size != 0;
    pthread_attr_destroy(&attr);
    *low = reinterpret_cast<uintptr_t>(address);
    return known;
#else
    (void)low;
    (void)size;
    return false;
#endif
}

}  // namespace

bool StackLimit::reached_below_floor(uintptr_t here) noexcept {
    if (!learned) {
        learned = true;
        uintptr_t bottom = 0;
        size_t size = 0;
        if (thread_stack(&bottom, &size)) {
            low = bottom;
            floor = bottom + stack_reserve(size);
        } else {
            floor = 0;  // nothing is refused
        }
        if (here >= floor) return false;
    }
    return here >= low;
}

}  // namespace rt
