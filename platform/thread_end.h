// Work for the end of a thread, for what a thread keeps of its own on the heap. A destructor of a
// thread_local can't do it everywhere: with MinGW a thread's storage is gone before such
// destructors run. Any thread may call this, for itself.
#pragma once

namespace kestrune::platform {

// Calls `cleanup(data)` as the calling thread ends, in the order of the calls. By then the thread's
// thread_local variables may be gone: the cleanup must touch none.
void AtThreadEnd(void (*cleanup)(void*), void* data);

// Whether a thread's thread_local objects are destroyed before their storage is freed. With MinGW
// they are not, and their destructors read freed memory: then no thread that ends may make a
// thread_local object that has a destructor, a library's included.
bool ThreadLocalsDestroyedInPlace();

}  // namespace kestrune::platform
