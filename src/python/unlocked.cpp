#include "python/unlocked.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <climits>

#include "core/stop.hpp"

namespace velmora::python {

namespace {

// Releases the interpreter lock for its lifetime and takes it back on every
// way out of the scope, exceptions included.
class LockReleased {
public:
    LockReleased() noexcept : state_(PyEval_SaveThread()) {}
    ~LockReleased() { PyEval_RestoreThread(state_); }
    LockReleased(const LockReleased&) = delete;
    LockReleased& operator=(const LockReleased&) = delete;

private:
    PyThreadState* state_;
};

// Python runs signal handlers (KeyboardInterrupt on Ctrl-C) in its main
// thread only: the process's first thread, or in a forked child the thread
// that forked, so the answer is kept per thread and worked out again after a
// fork.
std::atomic<unsigned> fork_generation{0};

void after_fork_in_child() noexcept { fork_generation.fetch_add(1, std::memory_order_relaxed); }

bool on_main_thread() noexcept {
    static const bool registered = pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;
    (void)registered;
    thread_local unsigned known_generation = UINT_MAX;
    thread_local bool main = false;
    const unsigned generation = fork_generation.load(std::memory_order_relaxed);
    if (generation != known_generation) {
        main = gettid() == getpid();
        known_generation = generation;
    }
    return main;
}

// Runs Python's signal handlers for work computing on the main thread, with
// the interpreter lock taken for the moment; true when one raised (the
// exception stays set for the caller to return).
bool signal_raised(void* thread) {
    PyEval_RestoreThread(static_cast<PyThreadState*>(thread));
    const bool raised = PyErr_CheckSignals() != 0;
    PyEval_SaveThread();
    return raised;
}

}  // namespace

bool run_without_lock(void (*work)(void*), void* context) {
    if (!on_main_thread()) {
        const LockReleased released;
        work(context);
        return true;
    }
    core::CallStop stop(signal_raised, PyThreadState_Get());
    try {
        const core::StopScope scope(&stop, true);
        const LockReleased released;
        work(context);
    } catch (...) {
        // Whatever stopped work threw on its way out (its own Stopped, or
        // memory exhaustion met meanwhile) gives way to the handler's exception.
        if (!stop.requested()) throw;
    }
    return !stop.requested();
}

}  // namespace velmora::python
