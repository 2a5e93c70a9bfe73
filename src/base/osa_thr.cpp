/*
 * Creates, joins, cancels and reprioritizes POSIX threads under SCHED_FIFO, with priorities
 * clamped to that policy's range. OSA_thrCreate builds explicit real-time attributes and, when
 * creation is refused with EPERM, retries under the creator's inherited scheduling; a creation
 * that still fails is reported on the console and then waits for the operator. Every creation goes
 * through create, where tests can make one entry function fail with a chosen status.
 */
#include "base/osa_thr.h"

#include <atomic>
#include <cerrno>
#include <sched.h>
#include <unistd.h>

#include "platform/platform.h"

#define OSA_ERROR(...)                                                                             \
    do {                                                                                           \
        platform::console_eprintf(" ERROR  (%s|%s|%d): ", "osa_thr.cpp", __func__, __LINE__);      \
        platform::console_eprintf(__VA_ARGS__);                                                    \
    } while (0)

namespace {

// After a failed thread creation the operator acknowledges on the console with
// 'q'; the wait also ends at end of input, so a unit without a console goes on.
void wait_for_operator() {
    char c = 0;
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        // Ends on a read error other than EINTR, at end of input (n == 0) or on 'q'; any other
        // character is skipped.
        if (n <= 0 || c == 'q')
            return;
    }
}

// Injected by tests: creations of this entry fail with this status.
std::atomic<OSA_ThrEntryFunc> g_failing_entry{nullptr};
std::atomic<int> g_failing_status{0};

// The injected failure applies only while a nonzero status is set, so status 0 disables it.
int create(pthread_t* hndl, const pthread_attr_t* attr, OSA_ThrEntryFunc entry, void* prm) {
    if (entry == g_failing_entry.load() && g_failing_status.load() != 0)
        return g_failing_status.load();
    return pthread_create(hndl, attr, entry, prm);
}

} // namespace

void OSA_thrSetCreateFailure(OSA_ThrEntryFunc entry, int status) {
    // The status is stored before the entry, so a create that already sees the new entry also sees
    // its status.
    g_failing_status.store(status);
    g_failing_entry.store(entry);
}

// Where the FIFO range is 1 to 99, 120 becomes 99 and 0 becomes 1.
int OSA_thrClampPri(int pri) {
    const int hi = sched_get_priority_max(SCHED_FIFO);
    const int lo = sched_get_priority_min(SCHED_FIFO);
    if (pri > hi)
        return hi;
    if (pri < lo)
        return lo;
    return pri;
}

int OSA_thrCreate(pthread_t* hndl, OSA_ThrEntryFunc entry, int pri, unsigned int stackSize,
                  void* prm) {
    pthread_attr_t attr;
    int status = pthread_attr_init(&attr);
    if (status != 0) {
        OSA_ERROR("OSA_thrCreate() - Could not initialize thread attributes\n");
        return status;
    }
    if (stackSize != 0)
        (void)pthread_attr_setstacksize(&attr, stackSize);

    // The results are ORed, so only zero versus nonzero means anything here; a refused stack size
    // is not counted.
    status |= pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    status |= pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    sched_param param{};
    param.sched_priority = OSA_thrClampPri(pri);
    status |= pthread_attr_setschedparam(&attr, &param);

    if (status != 0) {
        OSA_ERROR("OSA_thrCreate() - Could not initialize thread attributes\n");
    } else {
        status = create(hndl, &attr, entry, prm);
        if (status == EPERM) {
            // No right to real-time scheduling here (an unprivileged virtual unit):
            // run the worker under the default policy rather than not at all.
            platform::console_printf("\n\r [host] OSA_thrCreate: real-time scheduling refused, "
                                     "thread runs with the default policy\n");
            (void)pthread_attr_setinheritsched(&attr, PTHREAD_INHERIT_SCHED);
            status = create(hndl, &attr, entry, prm);
        }
        if (status != 0) {
            OSA_ERROR("OSA_thrCreate() - Could not create thread [%d]\n", status);
            platform::console_eprintf(" ASSERT (%s|%s|%d)\r\n", "osa_thr.cpp", __func__, __LINE__);
            // Blocks until the operator answers or input ends, then still returns the failing
            // status.
            wait_for_operator();
        }
    }
    pthread_attr_destroy(&attr);
    return status;
}

int OSA_thrCreateDefault(pthread_t* hndl, OSA_ThrEntryFunc entry, void* prm) {
    // Default attributes, no console report and no wait on failure, but the injected failure still
    // applies.
    return create(hndl, nullptr, entry, prm);
}

int OSA_thrJoin(pthread_t* hndl) {
    void* ignored = nullptr;
    return pthread_join(*hndl, &ignored);
}

int OSA_thrDelete(pthread_t* hndl) {
    if (hndl == nullptr)
        return 0;
    (void)pthread_cancel(*hndl);
    return OSA_thrJoin(hndl);
}

int OSA_thrChangePri(pthread_t* hndl, int pri) {
    sched_param param{};
    param.sched_priority = OSA_thrClampPri(pri);
    // Always switches the thread to SCHED_FIFO; the pthread error code (EPERM without the right)
    // is returned.
    return pthread_setschedparam(*hndl, SCHED_FIFO, &param);
}

void OSA_thrExit(void* value) {
    pthread_exit(value);
}
