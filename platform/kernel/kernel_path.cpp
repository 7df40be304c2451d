// Library paths (CP932, "Z:\..." drive, '\' separators) <-> POSIX UTF-8
// paths, the current directory, simple path calls and the find wildcard.
#include "platform/kernel/kernel.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>

namespace {

constexpr uint32_t kMbErrInvalidChars = 8;

// No host path or name is longer than the host accepts (PATH_MAX bytes with
// the terminator); longer texts are refused before any conversion, so that
// every working text below fits a buffer of kHostPathBytes.
constexpr size_t kHostPathBytes = PATH_MAX;
bool TooLongForHost(const char* text) { return strnlen(text, PATH_MAX) >= PATH_MAX; }

// text of length bytes into out (size bytes, terminator included); false
// when it does not fit.
bool CopyOut(std::string_view text, char* out, size_t size) {
    if (out == nullptr || text.size() + 1 > size) return false;
    memcpy(out, text.data(), text.size());
    out[text.size()] = 0;
    return true;
}

// Converts between two code pages through UTF-16 into out (size bytes,
// terminator included); false when a character cannot be represented
// exactly or the result does not fit.
bool Recode(uint32_t fromCp, uint32_t toCp, const char* text, char* out, size_t size) {
    if (size == 0) return false;
    out[0] = 0;
    if (text[0] == 0) return true;
    if (TooLongForHost(text)) return false;
    // Plain ASCII reads the same in Shift-JIS and UTF-8.
    auto asciiSame = [](uint32_t cp) { return cp == K_CP_ACP || cp == 932 || cp == K_CP_UTF8; };
    if (asciiSame(fromCp) && asciiSame(toCp)) {
        const char* p = text;
        while (*p != 0 && static_cast<unsigned char>(*p) < 0x80) ++p;
        if (*p == 0) return CopyOut(std::string_view(text, static_cast<size_t>(p - text)), out, size);
    }
    // A byte of the text becomes at most one UTF-16 unit.
    char16_t wide[kHostPathBytes];
    int wideLength = K_MultiByteToWideChar(fromCp, kMbErrInvalidChars, text, -1, wide, PATH_MAX);
    if (wideLength <= 0) return false;
    K_BOOL usedDefault = 0;
    K_BOOL* usedDefaultOut = toCp == K_CP_UTF8 ? nullptr : &usedDefault;
    int length = K_WideCharToMultiByte(toCp, 0, wide, wideLength, out,
                                       static_cast<int>(std::min<size_t>(size, INT_MAX)), nullptr, usedDefaultOut);
    if (length <= 0 || usedDefault) return false;
    // A replaced character on the way to UTF-8 means the input was not exact either.
    if (toCp == K_CP_UTF8 && strstr(out, "\xEF\xBF\xBD") != nullptr && strstr(text, "\xEF\xBF\xBD") == nullptr)
        return false;
    return true;
}

// Folds the characters Windows compares case-insensitively in names
// (ASCII and full-width Latin letters).
char16_t FoldCase(char16_t c) {
    if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
    if (c >= u'\uFF41' && c <= u'\uFF5A') return static_cast<char16_t>(c - 32);
    return c;
}

// Pattern units after the DOS translation.
constexpr char16_t kAnyRun = 0xF000;   // '*'
constexpr char16_t kDosStar = 0xF001;  // '*' followed by '.': stops before the last dot
constexpr char16_t kDosQm = 0xF002;    // '?': one character, or none before a dot or the end
constexpr char16_t kDosDot = 0xF003;   // '.' before a wildcard or the end: a dot or the end

bool MatchFrom(std::u16string_view p, size_t pi, std::u16string_view n, size_t ni, size_t lastDot) {
    while (pi < p.size()) {
        char16_t c = p[pi];
        if (c == kAnyRun || c == kDosStar) {
            size_t limit = n.size();
            if (c == kDosStar && lastDot != std::u16string_view::npos && lastDot >= ni) limit = lastDot;
            for (size_t k = ni; k <= limit; ++k)
                if (MatchFrom(p, pi + 1, n, k, lastDot)) return true;
            return false;
        }
        if (c == kDosQm) {
            if (ni == n.size() || n[ni] == u'.') {
                while (pi < p.size() && p[pi] == kDosQm) ++pi;
                continue;
            }
            ++pi;
            ++ni;
            continue;
        }
        if (c == kDosDot) {
            if (ni == n.size()) {
                ++pi;
                continue;
            }
            if (n[ni] != u'.') return false;
            ++pi;
            ++ni;
            continue;
        }
        if (ni == n.size() || FoldCase(c) != FoldCase(n[ni])) return false;
        ++pi;
        ++ni;
    }
    return ni == n.size();
}

// ASCII upper case of a name into key (kHostPathBytes, a lookup key of the
// listings); false when the name is too long to be one.
bool UpperAsciiInto(std::string_view name, char* key) {
    if (name.size() >= kHostPathBytes) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        key[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
    }
    key[name.size()] = 0;
    return true;
}

// Directory listings for the case-insensitive lookups, kept while the
// directory is unchanged: a lookup costs one stat of the directory instead of
// a scan. A listing is kept only when the directory's change times are well
// in the past when it is read, so that any later change (which stamps the
// directory with the coarse current time) is seen as a different stamp.
//
// A kept listing of a directory on a local file system may also be trusted
// without its stat: the directory and every directory above it are watched
// (inotify), and any change to the directory, to the entries that lead to
// it or to the mount table withdraws the trust before the next lookup.
struct Listing {
    char directory[kHostPathBytes];
    size_t directoryLength = 0;
    // The directory as a view: compared with many paths, length first.
    std::string_view Directory() const { return {directory, directoryLength}; }
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{}, changed{};
    // Per name: its ASCII upper case, a terminator, the name, a terminator.
    K_Buffer<char> text;
    // The entries in text by key, one per key: the first name in byte
    // order that folds to it.
    K_Buffer<uint32_t> byKey;
    // Names reported made since a trusted listing was read, in the form of
    // text: the listing stays trusted through changes elsewhere in a busy
    // directory. Names reported removed stay listed: a name taken for
    // present is only tried.
    K_Buffer<char> made;
    uint64_t lastUse = 0;
    // Checked against the directory after its watch chain was in place and
    // no change reported since: answers need no stat.
    bool trusted = false;
};

const char* KeyOf(const Listing& l, uint32_t entry) { return l.text.data() + entry; }
const char* NameOf(const Listing& l, uint32_t entry) {
    const char* key = KeyOf(l, entry);
    return key + strlen(key) + 1;
}

// The name kept for key, or null.
const char* FindName(const Listing& l, const char* key) {
    const uint32_t* at = std::lower_bound(l.byKey.begin(), l.byKey.end(), key, [&l](uint32_t entry, const char* k) {
        return strcmp(KeyOf(l, entry), k) < 0;
    });
    if (at != l.byKey.end() && strcmp(KeyOf(l, *at), key) == 0) return NameOf(l, *at);
    for (size_t entry = 0; entry < l.made.size();) {
        const char* madeKey = l.made.data() + entry;
        const char* name = madeKey + strlen(madeKey) + 1;
        if (strcmp(madeKey, key) == 0) return name;
        entry = static_cast<size_t>(name + strlen(name) + 1 - l.made.data());
    }
    return nullptr;
}

// Reads the listing of its directory; false when the directory cannot be
// read or the memory cannot be had.
bool ReadListing(Listing* l) {
    DIR* dir = opendir(l->directory);
    if (dir == nullptr) return false;
    char upper[kHostPathBytes];
    bool whole = true;
    while (dirent* e = readdir(dir)) {
        size_t n = strlen(e->d_name);
        const uint32_t entry = static_cast<uint32_t>(l->text.size());
        whole = UpperAsciiInto(std::string_view(e->d_name, n), upper) && l->text.size() < UINT32_MAX - 2 * n - 2 &&
                l->text.Append(upper, n + 1) && l->text.Append(e->d_name, n + 1) && l->byKey.Push(entry);
        if (!whole) break;
    }
    closedir(dir);
    if (!whole) return false;
    // By key, then by name; the first of each key stays.
    std::sort(l->byKey.begin(), l->byKey.end(), [l](uint32_t a, uint32_t b) {
        int byKey = strcmp(KeyOf(*l, a), KeyOf(*l, b));
        return byKey != 0 ? byKey < 0 : strcmp(NameOf(*l, a), NameOf(*l, b)) < 0;
    });
    size_t kept = 0;
    for (size_t i = 0; i < l->byKey.size(); ++i)
        if (kept == 0 || strcmp(KeyOf(*l, l->byKey[kept - 1]), KeyOf(*l, l->byKey[i])) != 0)
            l->byKey[kept++] = l->byKey[i];
    l->byKey.Resize(kept);
    return true;
}

constexpr size_t kListingCount = 16;
// A directory changed within this is read afresh: well above the
// granularity of file system time stamps (a clock tick).
constexpr long long kSettledNs = 50000000LL;

pthread_mutex_t g_listingLock = PTHREAD_MUTEX_INITIALIZER;
Listing* g_listings[kListingCount];
uint64_t g_listingClock = 0;

bool SameStamp(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

long long Nanoseconds(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

bool Matches(const Listing& l, std::string_view directory, const struct stat& st) {
    return l.Directory() == directory && l.device == st.st_dev && l.inode == st.st_ino &&
           SameStamp(l.modified, st.st_mtim) && SameStamp(l.changed, st.st_ctim);
}

// ---------------------------------------------------------------- watches
// A watched directory, by its absolute path as looked up (its own block).
// Entries are added from the root down, so every directory above an entry
// has one too, and an entry is dropped (with everything below it) as soon
// as a change may have put another directory at its path.
struct Watch {
    char* path;
    int wd;
};

constexpr uint32_t kWatchEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// Past this many watches everything is dropped and watching starts afresh.
constexpr size_t kMaxWatches = 256;

struct Watching {
    int inotifyFd = -1;
    int mountsFd = -1;  // /proc/self/mountinfo: signals changes of the mount table
    bool unavailable = false;
    size_t added = 0;  // watches added since the inotify descriptor was opened
    K_Buffer<Watch> watches;
    ~Watching() {
        for (Watch& w : watches) free(w.path);
    }
};
Watching g_watching;  // under g_listingLock
bool g_forked = false;
// Moves on with every change taken in and every trust withdrawn: a check
// that saw it move while it looked may not grant trust.
uint64_t g_trustGeneration = 1;  // 0 stands for no stamp

// A child of fork() shares the parent's descriptors, and reading events
// there would take them from the parent: the child starts afresh.
void AfterForkInChild() { g_forked = true; }

bool Below(std::string_view path, std::string_view top) {
    if (top == "/") return path.size() > 1 && path[0] == '/';
    return path.size() > top.size() && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/';
}

void UntrustAll() {
    ++g_trustGeneration;
    for (Listing* l : g_listings)
        if (l != nullptr) l->trusted = false;
}

void StopWatching() {
    if (g_watching.inotifyFd >= 0) close(g_watching.inotifyFd);
    g_watching.inotifyFd = -1;
    g_watching.added = 0;
    for (Watch& w : g_watching.watches) free(w.path);
    g_watching.watches.Clear();
    UntrustAll();
}

// Withdraws the trust of the directory at path and of everything below it,
// and forgets their watches (the inode watched may no longer be there).
void DropTree(std::string_view path) {
    ++g_trustGeneration;
    for (Listing* l : g_listings)
        if (l != nullptr && (l->Directory() == path || Below(l->Directory(), path))) l->trusted = false;
    K_Buffer<Watch>& w = g_watching.watches;
    for (size_t i = w.size(); i-- > 0;) {
        if (w[i].path != path && !Below(w[i].path, path)) continue;
        free(w[i].path);
        w.Erase(i);
    }
}

// Past this many bytes of names made since, a listing is read afresh.
constexpr size_t kMaxMadeBytes = 4096;

// Adds a name made in directory to its trusted listing; a listing that
// cannot take it is no longer trusted.
void NoteNameMade(std::string_view directory, std::string_view name) {
    char key[kHostPathBytes];
    for (Listing* l : g_listings) {
        if (l == nullptr || !l->trusted || l->Directory() != directory) continue;
        l->trusted = UpperAsciiInto(name, key) && l->made.size() + 2 * name.size() + 2 <= kMaxMadeBytes &&
                     l->made.Append(key, name.size() + 1) && l->made.Append(name.data(), name.size()) &&
                     l->made.Push(0);
    }
}

void HandleEvent(const inotify_event& e) {
    if (e.mask & IN_Q_OVERFLOW) {
        StopWatching();
        return;
    }
    ++g_trustGeneration;
    const char* name = e.len > 0 ? e.name : "";
    // Paths first (terminated, one after another): dropping entries changes
    // the table. Without the memory for them nothing watched can be trusted.
    K_Buffer<char> paths;
    for (const Watch& w : g_watching.watches)
        if (w.wd == e.wd && !paths.Append(w.path, strlen(w.path) + 1)) {
            StopWatching();
            return;
        }
    for (size_t at = 0; at < paths.size(); at += strlen(paths.data() + at) + 1) {
        std::string_view path(paths.data() + at);
        if ((e.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) ||
            ((e.mask & IN_ATTRIB) && name[0] == 0)) {
            DropTree(path);
            continue;
        }
        if (name[0] == 0) continue;
        if (e.mask & (IN_CREATE | IN_MOVED_TO)) NoteNameMade(path, name);
        // No watch has a path longer than the host takes.
        char child[kHostPathBytes];
        int n = snprintf(child, sizeof child, "%.*s/%s", path == "/" ? 0 : static_cast<int>(path.size()), path.data(),
                         name);
        if (n > 0 && static_cast<size_t>(n) < sizeof child) DropTree(child);
    }
}

// Opens the descriptors on first use; false when watching cannot be had.
bool WatchingReady() {
    if (g_forked) {
        // The inherited descriptors are left to the parent: closed here
        // without reading them.
        g_forked = false;
        if (g_watching.mountsFd >= 0) close(g_watching.mountsFd);
        g_watching.mountsFd = -1;
        g_watching.unavailable = false;
        StopWatching();
    }
    if (g_watching.unavailable) return false;
    if (g_watching.mountsFd < 0) {
        static bool atforkSet = false;
        if (!atforkSet) {
            if (pthread_atfork(nullptr, nullptr, AfterForkInChild) != 0) {
                g_watching.unavailable = true;
                return false;
            }
            atforkSet = true;
        }
        g_watching.mountsFd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
        if (g_watching.mountsFd < 0) {
            g_watching.unavailable = true;
            return false;
        }
    }
    if (g_watching.inotifyFd < 0) {
        g_watching.inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (g_watching.inotifyFd < 0) {
            g_watching.unavailable = true;
            return false;
        }
    }
    return true;
}

// Takes in the changes reported since the last call: one poll when there
// are none.
void DrainEvents() {
    if (!WatchingReady()) return;
    pollfd fds[2] = {{g_watching.inotifyFd, POLLIN, 0}, {g_watching.mountsFd, POLLPRI, 0}};
    int ready = poll(fds, 2, 0);
    if (ready < 0) {
        StopWatching();
        return;
    }
    if (ready == 0) return;
    if (fds[1].revents & (POLLPRI | POLLERR)) {
        // Something was mounted or unmounted: no watch can be relied on.
        StopWatching();
        return;
    }
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        StopWatching();
        return;
    }
    if ((fds[0].revents & POLLIN) == 0) return;
    alignas(inotify_event) char buffer[8192];
    for (;;) {
        ssize_t n = read(g_watching.inotifyFd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN) StopWatching();
            return;
        }
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const inotify_event* e = reinterpret_cast<const inotify_event*>(buffer + at);
            HandleEvent(*e);
            if (g_watching.inotifyFd < 0) return;  // watching was stopped
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
}

// File systems whose every change passes through this kernel, so that
// inotify reports it (network and user-space file systems do not qualify).
bool LocalFileSystem(const char* path) {
    struct statfs fs;
    if (statfs(path, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53UL:      // ext2, ext3, ext4
    case 0x58465342UL:  // xfs
    case 0x9123683EUL:  // btrfs
    case 0x01021994UL:  // tmpfs
    case 0x858458F6UL:  // ramfs
    case 0xF2F52010UL:  // f2fs
    case 0x794C7630UL:  // overlay
        return true;
    default: return false;
    }
}

// An absolute path without empty, "." or ".." components or a trailing '/'.
bool CleanAbsolute(std::string_view path) {
    if (path.empty() || path[0] != '/') return false;
    if (path.size() == 1) return true;
    if (path.back() == '/') return false;
    for (size_t start = 1; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view c = path.substr(start, end - start);
        if (c.empty() || c == "." || c == "..") return false;
        start = end + 1;
    }
    return true;
}

// Watches directory and every directory above it (the ones already watched
// cost nothing); false when one cannot be watched or is not a real
// directory on a local file system.
bool WatchChain(std::string_view directory) {
    if (!CleanAbsolute(directory) || directory.size() >= kHostPathBytes || !WatchingReady()) return false;
    for (size_t end = 1; end <= directory.size();) {
        std::string_view prefix = directory.substr(0, end);
        bool known = false;
        for (const Watch& w : g_watching.watches)
            if (w.path == prefix) {
                known = true;
                break;
            }
        if (!known) {
            if (g_watching.added >= kMaxWatches) StopWatching();
            if (!WatchingReady()) return false;
            char path[kHostPathBytes];
            CopyOut(prefix, path, sizeof path);
            // A symbolic link is refused: its target's parents are not on the path.
            int wd = inotify_add_watch(g_watching.inotifyFd, path, kWatchEvents | IN_ONLYDIR | IN_DONT_FOLLOW);
            if (wd < 0) return false;
            ++g_watching.added;
            if (!LocalFileSystem(path)) return false;
            char* kept = strdup(path);
            if (kept == nullptr || !g_watching.watches.Push({kept, wd})) {
                free(kept);
                return false;
            }
        }
        if (end == directory.size()) break;
        size_t next = directory.find('/', end + 1);
        end = next == std::string_view::npos ? directory.size() : next;
    }
    return true;
}

// The kept listing of directory that may be trusted without a stat.
Listing* TrustedListing(std::string_view directory) {
    for (Listing* l : g_listings)
        if (l != nullptr && l->trusted && l->Directory() == directory) return l;
    return nullptr;
}

// What the trusted listings say of name in directory (a clean absolute
// path), with g_listingLock held and the changes taken in: the nearest
// trusted listing on the way up answers for the next component, and when
// that one is missing, so is everything below it.
enum class TrustedAnswer { kAbsent, kPresent, kUnknown };
TrustedAnswer AskTrustedListings(std::string_view directory, std::string_view name) {
    std::string_view lower = directory;
    std::string_view component = name;
    for (;;) {
        if (Listing* l = TrustedListing(lower)) {
            l->lastUse = ++g_listingClock;
            char key[kHostPathBytes];
            if (UpperAsciiInto(component, key) && FindName(*l, key) == nullptr) return TrustedAnswer::kAbsent;
            // The way down exists: only the directory's own listing answers for the name.
            return lower == directory ? TrustedAnswer::kPresent : TrustedAnswer::kUnknown;
        }
        if (lower == "/") return TrustedAnswer::kUnknown;
        size_t up = lower.rfind('/');
        component = lower.substr(up + 1);
        lower = up == 0 ? std::string_view("/") : lower.substr(0, up);
    }
}

thread_local int t_checkDepth = 0;
thread_local bool t_checksDrained = false;

// Takes in the reported changes once per run of checks (every time outside one).
void DrainForCheck() {
    if (t_checkDepth > 0 && t_checksDrained) return;
    DrainEvents();
    t_checksDrained = t_checkDepth > 0;
}

// Looks component up in the listing of directory (read afresh when no kept
// one matches dirStat, a fresh stat of it): true when some name equals it
// ignoring ASCII case, with that name (the first in byte order) in found
// (kHostPathBytes) when given. *listed is set when the answer came from a
// listing, so false means the name is missing. With trust, the listing that
// answers is trusted from now on, provided that the directory's watch chain
// was in place before that stat and nothing changed since
// (trustGeneration).
bool LookUpInListing(std::string_view directory, std::string_view component, const struct stat& dirStat, char* found,
                     bool* listed, bool trust = false, uint64_t trustGeneration = 0) {
    *listed = false;
    char key[kHostPathBytes];
    if (directory.size() >= kHostPathBytes || !UpperAsciiInto(component, key)) return false;
    pthread_mutex_lock(&g_listingLock);
    for (Listing* l : g_listings) {
        if (l == nullptr || !Matches(*l, directory, dirStat)) continue;
        l->lastUse = ++g_listingClock;
        if (trust && trustGeneration == g_trustGeneration) l->trusted = true;
        const char* name = FindName(*l, key);
        if (name != nullptr && found != nullptr) CopyOut(name, found, kHostPathBytes);
        pthread_mutex_unlock(&g_listingLock);
        *listed = true;
        return name != nullptr;
    }
    pthread_mutex_unlock(&g_listingLock);

    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    Listing* fresh = new (std::nothrow) Listing;
    if (fresh == nullptr) return false;
    CopyOut(directory, fresh->directory, sizeof fresh->directory);
    fresh->directoryLength = directory.size();
    fresh->device = dirStat.st_dev;
    fresh->inode = dirStat.st_ino;
    fresh->modified = dirStat.st_mtim;
    fresh->changed = dirStat.st_ctim;
    if (!ReadListing(fresh)) {
        delete fresh;
        return false;
    }
    const char* name = FindName(*fresh, key);
    bool hit = name != nullptr;
    if (hit && found != nullptr) CopyOut(name, found, kHostPathBytes);
    *listed = true;
    const long long settled = Nanoseconds(now) - kSettledNs;
    pthread_mutex_lock(&g_listingLock);
    // Read after the stat, itself taken after the watches were in place.
    fresh->trusted = trust && trustGeneration == g_trustGeneration;
    if (Nanoseconds(fresh->modified) >= settled || Nanoseconds(fresh->changed) >= settled) {
        // A directory changed just now may change again within the same
        // stamp: its listing is kept only under watch, never matched by stamp.
        if (!fresh->trusted) {
            pthread_mutex_unlock(&g_listingLock);
            delete fresh;
            return hit;
        }
        fresh->modified.tv_nsec = fresh->changed.tv_nsec = -1;
    }
    size_t slot = 0;
    for (size_t i = 0; i < kListingCount; ++i) {
        if (g_listings[i] == nullptr) {
            slot = i;
            break;
        }
        if (g_listings[i]->lastUse < g_listings[slot]->lastUse) slot = i;
    }
    delete g_listings[slot];
    fresh->lastUse = ++g_listingClock;
    g_listings[slot] = fresh;
    pthread_mutex_unlock(&g_listingLock);
    return hit;
}

// The name in directory that equals component ignoring ASCII case (the first
// in byte order) into found (kHostPathBytes), "" when there is none.
// dirStat, when given, is a fresh stat of the directory. *listed is set when
// the answer came from a listing (so "" means the name is missing).
void FindCaseVariant(const char* directory, std::string_view component, const struct stat* dirStat, char* found,
                     bool* listed) {
    found[0] = 0;
    *listed = false;
    struct stat st;
    if (dirStat == nullptr) {
        if (stat(directory, &st) != 0) return;
        dirStat = &st;
    }
    if (!LookUpInListing(directory, component, *dirStat, found, listed)) found[0] = 0;
}

// text into out at *length (out holds kHostPathBytes); false when it does
// not fit.
bool AppendTo(char* out, size_t* length, std::string_view text) {
    if (*length + text.size() >= kHostPathBytes) return false;
    memcpy(out + *length, text.data(), text.size());
    *length += text.size();
    out[*length] = 0;
    return true;
}

// Windows names are case-insensitive. When a path (in a buffer of
// kHostPathBytes) does not exist as spelt, each missing component is looked
// up in its directory ignoring ASCII case (the first such name in byte order
// wins); the rest stays as spelt, so new files are still created under the
// caller's name. *absent is set when a listing showed a component missing.
void ResolveCase(char* pathText, bool* absent) {
    *absent = false;
    struct stat st;
    if (lstat(pathText, &st) == 0) return;
    const std::string_view path(pathText);
    char scratch[kHostPathBytes];
    // The longest directory prefix that exists as spelt: its components need
    // no lookup (usually only the last component is missing).
    size_t known = 0;
    struct stat knownStat;
    bool knownIsDirectory = false;
    for (size_t cut = path.size(); cut > 0;) {
        cut = path.rfind('/', cut - 1);
        if (cut == std::string_view::npos || cut == 0) break;
        if (path[cut - 1] == '/') continue;
        CopyOut(path.substr(0, cut), scratch, sizeof scratch);
        if (lstat(scratch, &knownStat) == 0) {
            known = cut;
            knownIsDirectory = S_ISDIR(knownStat.st_mode);
            break;
        }
    }
    // Every text built below is no longer than the path, whose spelling
    // only changes in case.
    char resolved[kHostPathBytes], candidate[kHostPathBytes], best[kHostPathBytes];
    size_t resolvedLength = 0;
    resolved[0] = 0;
    if (path[0] == '/') AppendTo(resolved, &resolvedLength, "/");
    bool respelt = false;
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view component = path.substr(start, end - start);
        size_t next = end < path.size() ? end + 1 : end;
        if (component.empty()) {
            start = next;
            continue;
        }
        size_t candidateLength = resolvedLength;
        memcpy(candidate, resolved, resolvedLength + 1);
        if (candidateLength != 0 && candidate[candidateLength - 1] != '/') AppendTo(candidate, &candidateLength, "/");
        if (component != "." && component != ".." && end > known) {
            // The whole path as spelt is already known to be missing.
            size_t probeLength = candidateLength;
            memcpy(scratch, candidate, candidateLength + 1);
            bool missing = (!respelt && end == path.size()) || !AppendTo(scratch, &probeLength, component) ||
                           lstat(scratch, &st) != 0;
            if (missing) {
                const struct stat* dirStat = !respelt && start == known + 1 && knownIsDirectory ? &knownStat : nullptr;
                bool listed = false;
                FindCaseVariant(resolvedLength == 0 ? "." : resolved, component, dirStat, best, &listed);
                if (best[0] == 0) {
                    // Missing: keep the caller's spelling from here on.
                    *absent = listed;
                    if (AppendTo(candidate, &candidateLength, path.substr(start)))
                        memcpy(pathText, candidate, candidateLength + 1);
                    return;
                }
                if (component != best) respelt = true;
                component = best;
            }
        }
        if (!AppendTo(candidate, &candidateLength, component)) return;
        memcpy(resolved, candidate, candidateLength + 1);
        resolvedLength = candidateLength;
        start = next;
    }
    if (path.back() == '/' && resolvedLength > 0 && resolved[resolvedLength - 1] != '/' &&
        !AppendTo(resolved, &resolvedLength, "/"))
        return;
    memcpy(pathText, resolved, resolvedLength + 1);
}

// text as UTF-16 in out (kHostPathBytes units): its length, or -1 when it
// cannot be converted.
int ToWide(const char* text, char16_t* out) {
    if (text[0] == 0) return 0;
    if (TooLongForHost(text)) return -1;
    int length = K_MultiByteToWideChar(K_CP_ACP, 0, text, -1, out, PATH_MAX);
    return length > 0 ? length - 1 : -1;
}

}  // namespace

// The host spelling of a library path, before any case lookup, into out
// (size bytes, terminator included); false when it cannot be converted.
static bool HostSpellingTo(const char* libraryPath, char* out, size_t size) {
    if (libraryPath == nullptr || libraryPath[0] == 0 || size < 2) return false;
    size_t n = 0;
    while (libraryPath[n] != 0 && static_cast<unsigned char>(libraryPath[n]) < 0x80) ++n;
    if (libraryPath[n] == 0) {
        // Plain ASCII reads the same in Shift-JIS and UTF-8.
        if (n + 1 > size) return false;
        memcpy(out, libraryPath, n + 1);
    } else {
        if (!Recode(K_CP_ACP, K_CP_UTF8, libraryPath, out, size)) return false;
        n = strlen(out);
    }
    if (n == 0) return false;
    // Separators are looked at only after decoding: 0x5C may be the second
    // byte of a Shift-JIS character.
    for (size_t i = 0; i < n; ++i)
        if (out[i] == '\\') out[i] = '/';
    if (((out[0] >= 'A' && out[0] <= 'Z') || (out[0] >= 'a' && out[0] <= 'z')) && out[1] == ':') {
        // The host file system is drive Z:; there is no other drive.
        if (out[0] != 'Z' && out[0] != 'z') return false;
        if (out[2] == 0) {
            // "Z:" alone is the current directory of Z:, the only one.
            out[0] = '.';
            out[1] = 0;
            return true;
        }
        memmove(out, out + 2, n - 1);  // "Z:name" is relative to it as well
        return true;
    }
    if (out[0] == '/' && out[1] == '/') return false;  // network names have no host counterpart
    return true;
}

bool K_SpellPathForHost(const char* libraryPath, char* hostPath, size_t hostPathSize) {
    return hostPath != nullptr && HostSpellingTo(libraryPath, hostPath, hostPathSize);
}

bool K_MapPathToHostChecked(const char* libraryPath, char* hostPath, size_t hostPathSize, bool* absent) {
    *absent = false;
    char host[kHostPathBytes];
    if (!HostSpellingTo(libraryPath, host, sizeof host)) return false;
    ResolveCase(host, absent);
    return CopyOut(host, hostPath, hostPathSize);
}

bool K_MapPathToHost(const char* libraryPath, char* hostPath, size_t hostPathSize) {
    bool absent = false;
    return K_MapPathToHostChecked(libraryPath, hostPath, hostPathSize, &absent);
}

void K_BeginNameChecks() {
    if (t_checkDepth++ == 0) t_checksDrained = false;
}

void K_EndNameChecks() {
    if (t_checkDepth > 0 && --t_checkDepth == 0) t_checksDrained = false;
}

bool K_IsDirectoryWatched(const char* libraryDirectory) {
    char host[4096];
    if (!HostSpellingTo(libraryDirectory, host, sizeof host) || !CleanAbsolute(host)) return false;
    pthread_mutex_lock(&g_listingLock);
    DrainEvents();
    bool watched = TrustedListing(host) != nullptr;
    pthread_mutex_unlock(&g_listingLock);
    return watched;
}

uint64_t K_NameChecksStamp() {
    pthread_mutex_lock(&g_listingLock);
    DrainForCheck();
    uint64_t stamp = g_trustGeneration;
    pthread_mutex_unlock(&g_listingLock);
    return stamp;
}

namespace {

// Splits a host path into its directory and its last component; false when
// there is no name to ask about.
bool SplitHostName(std::string_view path, std::string_view* directory, std::string_view* name) {
    size_t cut = path.rfind('/');
    *name = cut == std::string_view::npos ? path : path.substr(cut + 1);
    if (name->empty() || *name == "." || *name == "..") return false;
    *directory = cut == std::string_view::npos ? std::string_view(".")
                 : cut == 0                    ? std::string_view("/")
                                               : path.substr(0, cut);
    return true;
}

}  // namespace

bool K_IsNameKnownAbsent(const char* libraryPath) {
    char host[4096];
    std::string_view directory, name;
    if (libraryPath == nullptr || !HostSpellingTo(libraryPath, host, sizeof host) ||
        !SplitHostName(host, &directory, &name) || !CleanAbsolute(directory))
        return false;
    pthread_mutex_lock(&g_listingLock);
    DrainForCheck();
    const bool absent = AskTrustedListings(directory, name) == TrustedAnswer::kAbsent;
    pthread_mutex_unlock(&g_listingLock);
    return absent;
}

bool K_IsNameAbsent(const char* libraryPath, uint64_t* lasting) {
    if (lasting != nullptr) *lasting = 0;
    if (libraryPath == nullptr) return false;
    // Nothing exists on another drive or behind a network name: the host
    // file system is drive Z: alone.
    const char c0 = libraryPath[0];
    if (((c0 >= 'A' && c0 <= 'Z') || (c0 >= 'a' && c0 <= 'z')) && libraryPath[1] == ':' && c0 != 'Z' && c0 != 'z')
        return true;
    if ((c0 == '\\' || c0 == '/') && (libraryPath[1] == '\\' || libraryPath[1] == '/')) return true;
    char host[4096];
    if (!HostSpellingTo(libraryPath, host, sizeof host)) return false;
    std::string_view directory, name;
    if (!SplitHostName(host, &directory, &name)) return false;
    // A trusted listing answers without touching the disk; otherwise the
    // directory is watched first, so that the stat below may found trust.
    bool chained = false;
    uint64_t generation = 0;
    if (CleanAbsolute(directory)) {
        pthread_mutex_lock(&g_listingLock);
        DrainForCheck();
        const TrustedAnswer answer = AskTrustedListings(directory, name);
        if (answer != TrustedAnswer::kUnknown) {
            const bool absent = answer == TrustedAnswer::kAbsent;
            if (absent && lasting != nullptr) *lasting = g_trustGeneration;
            pthread_mutex_unlock(&g_listingLock);
            return absent;
        }
        chained = WatchChain(directory);
        generation = g_trustGeneration;
        pthread_mutex_unlock(&g_listingLock);
    }
    // The directory as spelt only: a directory needing a case lookup is left
    // to the full path mapping.
    char directoryText[4096];
    memcpy(directoryText, directory.data(), directory.size());
    directoryText[directory.size()] = 0;
    struct stat st;
    if (stat(directoryText, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    bool listed = false;
    bool present = LookUpInListing(directory, name, st, nullptr, &listed, chained, generation);
    return listed && !present;
}

bool K_MapHostNameToLibrary(const char* hostName, char* libraryName, size_t libraryNameSize) {
    if (hostName == nullptr) return false;
    return libraryName != nullptr && Recode(K_CP_UTF8, K_CP_ACP, hostName, libraryName, libraryNameSize);
}

bool K_MatchFindPattern(const char* pattern, const char* name) {
    if (pattern == nullptr || name == nullptr) return false;
    char16_t patternUnits[kHostPathBytes], nameUnits[kHostPathBytes], dos[kHostPathBytes];
    int patternLength = ToWide(pattern, patternUnits), nameLength = ToWide(name, nameUnits);
    if (patternLength < 0 || nameLength < 0) return false;
    std::u16string_view p(patternUnits, static_cast<size_t>(patternLength)),
        n(nameUnits, static_cast<size_t>(nameLength));
    if (p == u"*.*") p = p.substr(0, 1);  // "*.*" matches every name, as "*" does
    size_t dosLength = 0;
    for (size_t i = 0; i < p.size(); ++i) {
        char16_t c = p[i];
        char16_t next = i + 1 < p.size() ? p[i + 1] : 0;
        if (c == u'*') {
            dos[dosLength++] = next == u'.' ? kDosStar : kAnyRun;
        } else if (c == u'?') {
            dos[dosLength++] = kDosQm;
        } else if (c == u'.' && (next == 0 || next == u'*' || next == u'?')) {
            dos[dosLength++] = kDosDot;
        } else {
            dos[dosLength++] = c;
        }
    }
    return MatchFrom(std::u16string_view(dos, dosLength), 0, n, 0, n.rfind(u'.'));
}

uint32_t K_GetCurrentDirectoryA(uint32_t bufferLength, char* buffer) {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return 0;
    size_t n = 0;
    while (cwd[n] != 0 && static_cast<unsigned char>(cwd[n]) < 0x80) ++n;
    // A character takes no more bytes in the code page than in UTF-8.
    char name[sizeof cwd];
    const char* text = cwd;
    if (cwd[n] != 0) {
        if (!Recode(K_CP_UTF8, K_CP_ACP, cwd, name, sizeof name)) return 0;
        text = name;
        n = strlen(name);
    }
    // "Z:" and the directory; separators mapped only after encoding, so that
    // they are plain bytes.
    size_t length = n == 0 ? 3 : n + 2;
    if (length >= bufferLength || buffer == nullptr) return static_cast<uint32_t>(length + 1);
    buffer[0] = 'Z';
    buffer[1] = ':';
    for (size_t i = 0; i < n; ++i) buffer[2 + i] = text[i] == '/' ? '\\' : text[i];
    if (n == 0) buffer[2] = '\\';
    buffer[length] = 0;
    return static_cast<uint32_t>(length);
}

uint32_t K_GetCurrentDriveA(char* buffer) {
    buffer[0] = 'Z';
    buffer[1] = ':';
    buffer[2] = 0;
    return 2;
}

K_BOOL K_SetCurrentDirectoryA(const char* path) {
    char host[4096];
    if (!K_MapPathToHost(path, host, sizeof host)) return 0;
    return chdir(host) == 0 ? 1 : 0;
}

K_BOOL K_DeleteFileA(const char* path) {
    char host[4096];
    if (!K_MapPathToHost(path, host, sizeof host)) return 0;
    struct stat st;
    if (lstat(host, &st) != 0 || S_ISDIR(st.st_mode)) return 0;
    return unlink(host) == 0 ? 1 : 0;
}

uint32_t K_GetFileAttributesA(const char* path) {
    char host[4096];
    if (!K_MapPathToHost(path, host, sizeof host)) return K_INVALID_FILE_ATTRIBUTES;
    struct stat st;
    if (stat(host, &st) != 0) return K_INVALID_FILE_ATTRIBUTES;
    uint32_t attributes = 0;
    if (S_ISDIR(st.st_mode)) attributes |= K_FILE_ATTRIBUTE_DIRECTORY;
    if ((st.st_mode & S_IWUSR) == 0) attributes |= K_FILE_ATTRIBUTE_READONLY;
    if (!S_ISDIR(st.st_mode)) attributes |= K_FILE_ATTRIBUTE_ARCHIVE;
    return attributes;
}

K_BOOL K_CreateDirectoryA(const char* path, void* security) {
    (void)security;
    char host[4096];
    if (!K_MapPathToHost(path, host, sizeof host)) return 0;
    return mkdir(host, 0777) == 0 ? 1 : 0;
}
