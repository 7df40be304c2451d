// Critical sections, sleeping, clocks and calendar time.
#include "platform/kernel/kernel.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <new>

// Builds critical sections, sleeping, clocks and calendar conversions on POSIX threads and time
// calls. A critical section holds its pthread mutex inside the caller's own opaque bytes, so it
// must be initialised before it is entered and deleted only when no thread holds it. The
// millisecond and performance counters read the monotonic clock, which setting the calendar time
// does not move; the local time reads the real-time clock. File times count 100 ns units from 1601
// in two 32-bit halves, and the conversions join them and shift to the 1970 epoch.
static_assert(sizeof(pthread_mutex_t) <= sizeof(K_CRITICAL_SECTION), "critical section storage too small");
// The mutex is constructed in place in the opaque bytes, so a stricter alignment must stop the
// build.
static_assert(alignof(pthread_mutex_t) <= alignof(K_CRITICAL_SECTION), "critical section storage misaligned");

namespace {

pthread_mutex_t* MutexOf(K_CRITICAL_SECTION* cs) { return reinterpret_cast<pthread_mutex_t*>(cs->opaque); }

constexpr int64_t kTicksPerSecond = 10000000LL;
// 100 ns units between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDifference = 116444736000000000LL;

uint64_t FileTimeValue(const K_FILETIME& ft) { return (static_cast<uint64_t>(ft.high) << 32) | ft.low; }

K_FILETIME MakeFileTime(uint64_t value) {
    K_FILETIME ft;
    ft.low = static_cast<uint32_t>(value);
    ft.high = static_cast<uint32_t>(value >> 32);
    return ft;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
    // Day zero moves to 1 March of year 0, which puts the leap day at the end of each counted
    // year.
    days += 719468;
    // Rounds down for negative days too; an era is 400 years, or 146097 days.
    int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    unsigned doe = static_cast<unsigned>(days - era * 146097);
    // Takes out the leap days so that the division by 365 gives the year within the era.
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    year = static_cast<int64_t>(yoe) + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0. Day 0 of 1970 gives doy 306, mp 10 and day 1, hence January.
    unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    // January and February end a March-based year, so they belong to the next civil year: 1969
    // becomes 1970 for day 0.
    if (month <= 2) ++year;
}

}  // namespace

// ---------------------------------------------------------------- critical sections
void K_InitializeCriticalSection(K_CRITICAL_SECTION* cs) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // A thread may enter a section it already holds, and must then leave it as many times.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_t* mutex = new (cs->opaque) pthread_mutex_t;
    pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

void K_DeleteCriticalSection(K_CRITICAL_SECTION* cs) { pthread_mutex_destroy(MutexOf(cs)); }
void K_EnterCriticalSection(K_CRITICAL_SECTION* cs) { pthread_mutex_lock(MutexOf(cs)); }
void K_LeaveCriticalSection(K_CRITICAL_SECTION* cs) { pthread_mutex_unlock(MutexOf(cs)); }

// ---------------------------------------------------------------- sleeping and clocks
void K_Sleep(uint32_t milliseconds) {
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    timespec t;
    t.tv_sec = milliseconds / 1000;
    t.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    // nanosleep stores the time left in t, so a sleep broken by a signal goes on for the remainder
    // only.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

uint32_t K_timeGetTime() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    uint64_t ms = static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
    // The count wraps to 0 after 2^32 ms, about 49.7 days, so compare two readings by their
    // difference.
    return static_cast<uint32_t>(ms);
}

uint32_t K_timeGetDevCaps(K_TIMECAPS* caps, uint32_t size) {
    constexpr uint32_t kNoCanDo = 97;  // the multimedia timer's refusal code
    if (caps == nullptr || size < sizeof(K_TIMECAPS)) return kNoCanDo;
    caps->periodMin = 1;
    caps->periodMax = 1000000;
    return 0;
}

// Host sleeps are already fine-grained: the timer period needs no change.
uint32_t K_timeBeginPeriod(uint32_t period) { return period == 0 ? 97 : 0; }
uint32_t K_timeEndPeriod(uint32_t period) { return period == 0 ? 97 : 0; }

// One count is one nanosecond, matching K_QueryPerformanceCounter; the two must change together.
K_BOOL K_QueryPerformanceFrequency(int64_t* frequency) {
    if (frequency == nullptr) return 0;
    *frequency = 1000000000LL;
    return 1;
}

K_BOOL K_QueryPerformanceCounter(int64_t* counter) {
    if (counter == nullptr) return 0;
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    *counter = static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
    return 1;
}

// ---------------------------------------------------------------- calendar time
K_BOOL K_FileTimeToLocalFileTime(const K_FILETIME* utc, K_FILETIME* local) {
    if (utc == nullptr || local == nullptr) return 0;
    uint64_t value = FileTimeValue(*utc);
    int64_t seconds = static_cast<int64_t>(value / kTicksPerSecond) - kEpochDifference / kTicksPerSecond;
    time_t t = static_cast<time_t>(seconds);
    tm parts;
    // The offset is the one in force at that moment, daylight saving included.
    if (localtime_r(&t, &parts) == nullptr) return 0;
    // Shifting the full value keeps the fraction of a second; one hour east adds 36000000000
    // units.
    int64_t shifted = static_cast<int64_t>(value) + static_cast<int64_t>(parts.tm_gmtoff) * kTicksPerSecond;
    // Times close to 1601 west of Greenwich would fall before the first file time.
    if (shifted < 0) return 0;
    *local = MakeFileTime(static_cast<uint64_t>(shifted));
    return 1;
}

K_BOOL K_FileTimeToSystemTime(const K_FILETIME* time, K_SYSTEMTIME* system) {
    if (time == nullptr || system == nullptr) return 0;
    uint64_t value = FileTimeValue(*time);
    if (value >= 0x8000000000000000ULL) return 0;  // out of the representable range
    int64_t totalSeconds = static_cast<int64_t>(value / kTicksPerSecond);
    int64_t epochSeconds = totalSeconds - kEpochDifference / kTicksPerSecond;
    // Rounds down before 1970: second -1 gives day -1 and second 86399 of that day.
    int64_t days = epochSeconds >= 0 ? epochSeconds / 86400 : (epochSeconds - 86399) / 86400;
    int64_t secondOfDay = epochSeconds - days * 86400;
    int64_t year;
    unsigned month, day;
    CivilFromDays(days, year, month, day);
    system->year = static_cast<uint16_t>(year);
    system->month = static_cast<uint16_t>(month);
    system->day = static_cast<uint16_t>(day);
    // 1970-01-01 was a Thursday (4).
    int64_t weekday = (days + 4) % 7;
    // The remainder is negative before 1970: day -5 gives -1, which becomes 6, a Saturday.
    if (weekday < 0) weekday += 7;
    system->dayOfWeek = static_cast<uint16_t>(weekday);
    system->hour = static_cast<uint16_t>(secondOfDay / 3600);
    system->minute = static_cast<uint16_t>(secondOfDay / 60 % 60);
    system->second = static_cast<uint16_t>(secondOfDay % 60);
    // The fraction of a second in 100 ns units, at 10000 to the millisecond.
    system->milliseconds = static_cast<uint16_t>(value % kTicksPerSecond / 10000);
    return 1;
}

void K_GetLocalTime(K_SYSTEMTIME* time) {
    if (time == nullptr) return;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tm parts;
    localtime_r(&now.tv_sec, &parts);
    // tm counts years from 1900 and months from 0.
    time->year = static_cast<uint16_t>(parts.tm_year + 1900);
    time->month = static_cast<uint16_t>(parts.tm_mon + 1);
    time->dayOfWeek = static_cast<uint16_t>(parts.tm_wday);
    time->day = static_cast<uint16_t>(parts.tm_mday);
    time->hour = static_cast<uint16_t>(parts.tm_hour);
    time->minute = static_cast<uint16_t>(parts.tm_min);
    time->second = static_cast<uint16_t>(parts.tm_sec);
    time->milliseconds = static_cast<uint16_t>(now.tv_nsec / 1000000);
}
