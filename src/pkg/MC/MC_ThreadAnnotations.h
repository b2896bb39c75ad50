// Lock contracts the compiler checks: attributes for Clang's thread-safety analysis
// (-Wthread-safety). Other compilers see nothing; the attributes never change the code
// generated, only what Clang warns about.
//
// How the module uses them (the module lock is the capability S_mutex, MC_ModuleLock.h):
//  - MC_GUARDED_BY(S_mutex) on a field: every read and write needs the lock held.
//  - MC_REQUIRES(S_mutex) on a function: its caller holds the lock. Such functions are
//    named ...Guts, or take an `MCp_ScLock const&` as the caller's proof; the attribute is
//    what the compiler checks.
//  - MC_EXCLUDES(S_mutex): the function takes the lock itself and must not be entered with
//    it held (it waits for another thread that needs it).
//  - MC_ASSERT_CAPABILITY: a run-time check that the lock is held, which the analysis then
//    takes as given.
//  - MC_NO_THREAD_SAFETY_ANALYSIS: the function's own comment says why the analysis cannot
//    follow it (a plain read the lock does not need, a lock taken through a library type).
// The analysis is a compile-time check only; the module lock is recursive, which Clang does
// not model, so a function that takes the lock and is also entered with it held carries no
// attribute for the lock at all.
// Not installed.
#pragma once

#if defined(__clang__)
#define MC_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define MC_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks.
#define MC_CAPABILITY(name) MC_THREAD_ANNOTATION(capability(name))
// On a class: an object that holds a lock for its scope.
#define MC_SCOPED_CAPABILITY MC_THREAD_ANNOTATION(scoped_lockable)

#define MC_GUARDED_BY(x) MC_THREAD_ANNOTATION(guarded_by(x))
#define MC_PT_GUARDED_BY(x) MC_THREAD_ANNOTATION(pt_guarded_by(x))

#define MC_REQUIRES(...) MC_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define MC_EXCLUDES(...) MC_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

#define MC_ACQUIRE(...) MC_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define MC_TRY_ACQUIRE(...) MC_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define MC_RELEASE(...) MC_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

#define MC_ASSERT_CAPABILITY(x) MC_THREAD_ANNOTATION(assert_capability(x))
#define MC_RETURN_CAPABILITY(x) MC_THREAD_ANNOTATION(lock_returned(x))

#define MC_NO_THREAD_SAFETY_ANALYSIS MC_THREAD_ANNOTATION(no_thread_safety_analysis)
