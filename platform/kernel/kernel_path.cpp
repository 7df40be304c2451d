// Library paths (CP932, "Z:\..." drive, '\' separators) <-> POSIX UTF-8
// paths, the current directory, simple path calls and the find wildcard.
#include "platform/kernel/kernel.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>

namespace {

constexpr uint32_t kMbErrInvalidChars = 8;

// Converts between two code pages through UTF-16; false when a character
// cannot be represented exactly.
bool Recode(uint32_t fromCp, uint32_t toCp, const char* text, std::string& out) {
    out.clear();
    if (text[0] == 0) return true;
    // Plain ASCII reads the same in Shift-JIS and UTF-8.
    auto asciiSame = [](uint32_t cp) { return cp == K_CP_ACP || cp == 932 || cp == K_CP_UTF8; };
    if (asciiSame(fromCp) && asciiSame(toCp)) {
        const char* p = text;
        while (*p != 0 && static_cast<unsigned char>(*p) < 0x80) ++p;
        if (*p == 0) {
            out.assign(text, static_cast<size_t>(p - text));
            return true;
        }
    }
    int wideLength = K_MultiByteToWideChar(fromCp, kMbErrInvalidChars, text, -1, nullptr, 0);
    if (wideLength <= 0) return false;
    std::u16string wide(static_cast<size_t>(wideLength), u'\0');
    if (K_MultiByteToWideChar(fromCp, kMbErrInvalidChars, text, -1, wide.data(), wideLength) != wideLength)
        return false;
    K_BOOL usedDefault = 0;
    K_BOOL* usedDefaultOut = toCp == K_CP_UTF8 ? nullptr : &usedDefault;
    int length = K_WideCharToMultiByte(toCp, 0, wide.data(), wideLength, nullptr, 0, nullptr, usedDefaultOut);
    if (length <= 0) return false;
    out.resize(static_cast<size_t>(length));
    if (K_WideCharToMultiByte(toCp, 0, wide.data(), wideLength, out.data(), length, nullptr, usedDefaultOut) !=
        length)
        return false;
    if (usedDefault) return false;
    // A replaced character on the way to UTF-8 means the input was not exact either.
    if (toCp == K_CP_UTF8 && out.find("\xEF\xBF\xBD") != std::string::npos &&
        std::string(text).find("\xEF\xBF\xBD") == std::string::npos)
        return false;
    out.pop_back();  // the converted terminator
    return true;
}

bool CopyOut(const std::string& s, char* out, size_t size) {
    if (out == nullptr || s.size() + 1 > size) return false;
    memcpy(out, s.c_str(), s.size() + 1);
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

bool MatchFrom(const std::u16string& p, size_t pi, const std::u16string& n, size_t ni, size_t lastDot) {
    while (pi < p.size()) {
        char16_t c = p[pi];
        if (c == kAnyRun || c == kDosStar) {
            size_t limit = n.size();
            if (c == kDosStar && lastDot != std::u16string::npos && lastDot >= ni) limit = lastDot;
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

std::string UpperAscii(const char* name) {
    std::string s(name);
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
}

// Directory listings for the case-insensitive lookups, kept while the
// directory is unchanged: a lookup costs one stat of the directory instead of
// a scan. A listing is kept only when the directory's change times are well
// in the past when it is read, so that any later change (which stamps the
// directory with the coarse current time) is seen as a different stamp.
struct Listing {
    std::string directory;
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{}, changed{};
    // ASCII upper-case name -> the first name in byte order that folds to it.
    std::unordered_map<std::string, std::string> names;
    uint64_t lastUse = 0;
};

constexpr size_t kListingCount = 16;
// A directory changed within this is read afresh: well above the
// granularity of file system time stamps (a clock tick).
constexpr long long kSettledNs = 50000000LL;

pthread_mutex_t g_listingLock = PTHREAD_MUTEX_INITIALIZER;
Listing* g_listings[kListingCount];
uint64_t g_listingClock = 0;

bool SameStamp(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

long long Nanoseconds(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

bool Matches(const Listing& l, const std::string& directory, const struct stat& st) {
    return l.directory == directory && l.device == st.st_dev && l.inode == st.st_ino &&
           SameStamp(l.modified, st.st_mtim) && SameStamp(l.changed, st.st_ctim);
}

// The name in directory that equals component ignoring ASCII case (the first
// in byte order), or "" when there is none. dirStat, when given, is a fresh
// stat of the directory. *listed is set when the answer came from a listing
// (so "" means the name is missing).
std::string FindCaseVariant(const std::string& directory, const std::string& component, const struct stat* dirStat,
                            bool* listed = nullptr) {
    if (listed != nullptr) *listed = false;
    struct stat st;
    if (dirStat == nullptr) {
        if (stat(directory.c_str(), &st) != 0) return "";
        dirStat = &st;
    }
    const std::string key = UpperAscii(component.c_str());
    pthread_mutex_lock(&g_listingLock);
    for (Listing* l : g_listings) {
        if (l == nullptr || !Matches(*l, directory, *dirStat)) continue;
        l->lastUse = ++g_listingClock;
        auto it = l->names.find(key);
        std::string found = it != l->names.end() ? it->second : std::string();
        pthread_mutex_unlock(&g_listingLock);
        if (listed != nullptr) *listed = true;
        return found;
    }
    pthread_mutex_unlock(&g_listingLock);

    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    Listing* fresh = new Listing;
    fresh->directory = directory;
    fresh->device = dirStat->st_dev;
    fresh->inode = dirStat->st_ino;
    fresh->modified = dirStat->st_mtim;
    fresh->changed = dirStat->st_ctim;
    if (DIR* dir = opendir(directory.c_str())) {
        while (dirent* e = readdir(dir)) {
            std::string& best = fresh->names[UpperAscii(e->d_name)];
            if (best.empty() || best > e->d_name) best = e->d_name;
        }
        closedir(dir);
    } else {
        delete fresh;
        return "";
    }
    auto it = fresh->names.find(key);
    std::string found = it != fresh->names.end() ? it->second : std::string();
    if (listed != nullptr) *listed = true;
    const long long settled = Nanoseconds(now) - kSettledNs;
    if (Nanoseconds(fresh->modified) >= settled || Nanoseconds(fresh->changed) >= settled) {
        delete fresh;
        return found;
    }
    pthread_mutex_lock(&g_listingLock);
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
    return found;
}

// Windows names are case-insensitive. When a path does not exist as spelt,
// each missing component is looked up in its directory ignoring ASCII case
// (the first such name in byte order wins); the rest stays as spelt, so
// new files are still created under the caller's name. *absent is set when a
// listing showed a component missing.
void ResolveCase(std::string& path, bool* absent) {
    *absent = false;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) return;
    // The longest directory prefix that exists as spelt: its components need
    // no lookup (usually only the last component is missing).
    size_t known = 0;
    struct stat knownStat;
    bool knownIsDirectory = false;
    for (size_t cut = path.size(); cut > 0;) {
        cut = path.rfind('/', cut - 1);
        if (cut == std::string::npos || cut == 0) break;
        if (path[cut - 1] == '/') continue;
        if (lstat(path.substr(0, cut).c_str(), &knownStat) == 0) {
            known = cut;
            knownIsDirectory = S_ISDIR(knownStat.st_mode);
            break;
        }
    }
    std::string resolved = path[0] == '/' ? "/" : "";
    bool respelt = false;
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string component = path.substr(start, end - start);
        size_t next = end < path.size() ? end + 1 : end;
        if (component.empty()) {
            start = next;
            continue;
        }
        std::string candidate = resolved;
        if (!candidate.empty() && candidate.back() != '/') candidate.push_back('/');
        if (component != "." && component != ".." && end > known) {
            // The whole path as spelt is already known to be missing.
            bool missing = (!respelt && end == path.size()) || lstat((candidate + component).c_str(), &st) != 0;
            if (missing) {
                const struct stat* dirStat = !respelt && start == known + 1 && knownIsDirectory ? &knownStat : nullptr;
                bool listed = false;
                std::string best = FindCaseVariant(resolved.empty() ? "." : resolved, component, dirStat, &listed);
                if (best.empty()) {
                    // Missing: keep the caller's spelling from here on.
                    *absent = listed;
                    path = candidate + path.substr(start);
                    return;
                }
                if (best != component) respelt = true;
                component = best;
            }
        }
        resolved = candidate + component;
        start = next;
    }
    if (path.back() == '/' && resolved.back() != '/') resolved.push_back('/');
    path = resolved;
}

bool ToWide(const char* text, std::u16string& out) {
    out.clear();
    if (text[0] == 0) return true;
    int length = K_MultiByteToWideChar(K_CP_ACP, 0, text, -1, nullptr, 0);
    if (length <= 0) return false;
    out.resize(static_cast<size_t>(length));
    K_MultiByteToWideChar(K_CP_ACP, 0, text, -1, out.data(), length);
    out.pop_back();
    return true;
}

}  // namespace

// The host spelling of a library path, before any case lookup.
static bool HostSpelling(const char* libraryPath, std::string& host) {
    if (libraryPath == nullptr || libraryPath[0] == 0) return false;
    std::string utf8;
    if (!Recode(K_CP_ACP, K_CP_UTF8, libraryPath, utf8)) return false;
    // Separators are looked at only after decoding: 0x5C may be the second
    // byte of a Shift-JIS character.
    for (char& c : utf8)
        if (c == '\\') c = '/';
    host.clear();
    const char* p = utf8.c_str();
    if (((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':') {
        // The host file system is drive Z:; there is no other drive.
        if (p[0] != 'Z' && p[0] != 'z') return false;
        p += 2;
        if (p[0] != '/') {
            // "Z:name" is relative to the current directory of Z:, the only one.
            if (p[0] == 0) p = ".";
        }
        host = p;
    } else if (p[0] == '/' && p[1] == '/') {
        return false;  // network names have no host counterpart
    } else {
        host = p;
    }
    return !host.empty();
}

bool K_MapPathToHostChecked(const char* libraryPath, char* hostPath, size_t hostPathSize, bool* absent) {
    *absent = false;
    std::string host;
    if (!HostSpelling(libraryPath, host)) return false;
    ResolveCase(host, absent);
    return CopyOut(host, hostPath, hostPathSize);
}

bool K_MapPathToHost(const char* libraryPath, char* hostPath, size_t hostPathSize) {
    bool absent = false;
    return K_MapPathToHostChecked(libraryPath, hostPath, hostPathSize, &absent);
}

bool K_IsNameAbsent(const char* libraryPath) {
    std::string host;
    if (!HostSpelling(libraryPath, host)) return false;
    size_t cut = host.rfind('/');
    std::string directory = cut == std::string::npos ? "." : (cut == 0 ? "/" : host.substr(0, cut));
    std::string name = cut == std::string::npos ? host : host.substr(cut + 1);
    if (name.empty() || name == "." || name == "..") return false;
    // The directory as spelt only: a directory needing a case lookup is left
    // to the full path mapping.
    struct stat st;
    if (stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    bool listed = false;
    std::string found = FindCaseVariant(directory, name, &st, &listed);
    return listed && found.empty();
}

bool K_MapHostNameToLibrary(const char* hostName, char* libraryName, size_t libraryNameSize) {
    if (hostName == nullptr) return false;
    std::string cp932;
    if (!Recode(K_CP_UTF8, K_CP_ACP, hostName, cp932)) return false;
    return CopyOut(cp932, libraryName, libraryNameSize);
}

bool K_MatchFindPattern(const char* pattern, const char* name) {
    if (pattern == nullptr || name == nullptr) return false;
    std::u16string p, n;
    if (!ToWide(pattern, p) || !ToWide(name, n)) return false;
    if (p == u"*.*") p = u"*";
    std::u16string dos;
    for (size_t i = 0; i < p.size(); ++i) {
        char16_t c = p[i];
        char16_t next = i + 1 < p.size() ? p[i + 1] : 0;
        if (c == u'*') {
            dos.push_back(next == u'.' ? kDosStar : kAnyRun);
        } else if (c == u'?') {
            dos.push_back(kDosQm);
        } else if (c == u'.' && (next == 0 || next == u'*' || next == u'?')) {
            dos.push_back(kDosDot);
        } else {
            dos.push_back(c);
        }
    }
    size_t lastDot = n.rfind(u'.');
    return MatchFrom(dos, 0, n, 0, lastDot);
}

uint32_t K_GetCurrentDirectoryA(uint32_t bufferLength, char* buffer) {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return 0;
    std::string name;
    if (!Recode(K_CP_UTF8, K_CP_ACP, cwd, name)) return 0;
    // Mapped only after encoding, so the separators are plain bytes.
    std::string text = "Z:";
    for (char c : name) text.push_back(c == '/' ? '\\' : c);
    if (text.size() == 2) text.push_back('\\');
    if (text.size() >= bufferLength || buffer == nullptr) return static_cast<uint32_t>(text.size() + 1);
    memcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<uint32_t>(text.size());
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
