#pragma once
// Thread layer: every long-lived worker is started through OSA_thrCreate with
// real-time FIFO scheduling at a clamped priority and a chosen stack size.
#include <pthread.h>

using OSA_ThrEntryFunc = void* (*)(void*);

// Creates a thread with explicit SCHED_FIFO scheduling at pri (clamped to the
// policy's range) and stackSize bytes of stack (0 keeps the default). Where the
// system refuses real-time scheduling (EPERM), the thread is created with the
// default policy instead and the console says so. Returns 0 or the failing
// POSIX status.
int OSA_thrCreate(pthread_t* hndl, OSA_ThrEntryFunc entry, int pri, unsigned int stackSize,
                  void* prm);

// Creates a thread with default attributes (the creator's policy and stack),
// for the workers that need no real-time priority. Returns 0 or the failing
// POSIX status; the caller reports a failure.
int OSA_thrCreateDefault(pthread_t* hndl, OSA_ThrEntryFunc entry, void* prm);

// pthread_join; the thread's exit value is discarded.
int OSA_thrJoin(pthread_t* hndl);

// 0 for a null handle; otherwise cancels the thread and returns the join result.
int OSA_thrDelete(pthread_t* hndl);

// Applies SCHED_FIFO with the clamped priority to the thread.
int OSA_thrChangePri(pthread_t* hndl, int pri);

// Ends the calling thread.
[[noreturn]] void OSA_thrExit(void* value);

// The priority actually used for a SCHED_FIFO request of pri.
int OSA_thrClampPri(int pri);

// ---- for tests -------------------------------------------------------------
// Every later OSA_thrCreate or OSA_thrCreateDefault of entry fails with status, as when the system
// has no thread to give (0, or a null entry: none fails).
void OSA_thrSetCreateFailure(OSA_ThrEntryFunc entry, int status);
