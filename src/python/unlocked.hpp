// Running C++ work without the interpreter lock, so that other Python threads
// run meanwhile, and so that Ctrl-C stops it when it runs on the main thread.
// Shared by the module's frame and the private tiles module.
#pragma once

#include <Python.h>

#include <type_traits>

namespace velmora::python {

// Runs work(context) without the interpreter lock; called with it held. On
// the main thread the work can be stopped: its stop points ask Python's signal
// handlers every few tens of milliseconds, and when one raises, the work
// unwinds (or its outcome is dropped if it was already complete) and false
// comes back with the handler's exception set. Work from other threads runs
// to the end: Python never delivers a signal to them. The work's own
// exceptions pass through.
bool run_without_lock(void (*work)(void*), void* context);

template <class Work>
bool run_without_lock(Work&& work) {
    return run_without_lock([](void* w) { (*static_cast<std::remove_reference_t<Work>*>(w))(); }, &work);
}

}  // namespace velmora::python
