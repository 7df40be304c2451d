// The archive layer: the default stream table. A path is served from the
// KRA archive named after one of its directories when there is one, and
// from the disk otherwise.
#include <cstring>

#include "core/core.h"
#include "file/file.h"
#include "platform/kernel/kernel.h"

namespace {

constexpr StreamValue kStreamTag = static_cast<StreamValue>(0xF0000000u);
constexpr int kArchivePathSize = 256;
constexpr int kPathSize = 1024;

struct ArchiveEntry {
    int32_t refCount;
    int32_t used;
    KraArchive archive;
    char path[kArchivePathSize];  // normalised, upper case
};

struct ArchiveStream {
    int32_t isArchive;
    StreamValue plain;
    int32_t archiveIndex;
    KraFile file;
};

struct ArchiveSearch {
    int32_t isArchive;
    int32_t archiveIndex;
    StreamValue plain;
    KraSearch kra;
};

struct LayerState {
    ArchiveEntry archives[kMaxArchives];
    int archiveCount;
    ArchiveStream* streams[kMaxArchiveStreams];
    int streamCount;
    ArchiveLayerSettings settings;
    // The last resolution: archive path (upper case and as written), the
    // length of its directory prefix and its table index.
    int cacheValid;
    char cachePath[kArchivePathSize];
    char cacheOpenPath[kArchivePathSize];
    int cachePrefixLength;
    int cacheIndex;
};

LayerState g_Layer = {{}, 0, {}, 0, {"KRA", "", 0}, 0, {}, {}, 0, 0};

// Archive names known missing (as spelt) while the file system reports no
// change: a repeated probe of the same folders costs a table look.
constexpr int kMissingArchiveCount = 32;
struct MissingArchive {
    uint64_t stamp;  // 0: unused
    char path[kArchivePathSize];
};
MissingArchive g_MissingArchives[kMissingArchiveCount];
int g_NextMissingArchive = 0;

// Whether no archive is at openPath, from the table or the directory's
// listing; *lasting is set to the stamp while which the answer "missing"
// holds (0: only now).
bool ArchiveMissing(const char* openPath, uint64_t* lasting) {
    const uint64_t stamp = K_NameChecksStamp();
    *lasting = 0;
    for (const MissingArchive& m : g_MissingArchives)
        if (m.stamp == stamp && std::strcmp(m.path, openPath) == 0) {
            *lasting = stamp;
            return true;
        }
    if (!K_IsNameAbsent(openPath, lasting)) return false;
    if (*lasting != 0 && std::strlen(openPath) < kArchivePathSize) {
        MissingArchive& m = g_MissingArchives[g_NextMissingArchive];
        g_NextMissingArchive = (g_NextMissingArchive + 1) % kMissingArchiveCount;
        m.stamp = *lasting;
        std::strcpy(m.path, openPath);
    }
    return true;
}

// Directories (normalised, upper case) beside which and above which no
// archive is, while the file system reports no change (the stamp): the
// probes of a path below one of them start under it. Most opens of a
// program are in a few folders, so each folder's probes are paid once.
constexpr int kArchiveFreeCount = 8;
struct ArchiveFreeDirectory {
    uint64_t stamp;  // 0: unused
    int length;
    char upper[kArchivePathSize];
};
ArchiveFreeDirectory g_ArchiveFree[kArchiveFreeCount];
int g_NextArchiveFree = 0;

void ForgetArchiveFreeDirectories() {
    for (ArchiveFreeDirectory& d : g_ArchiveFree) d.stamp = 0;
}

// The length of the longest directory known archive-free at stamp that
// upper lies below (0 when there is none).
int ArchiveFreeLength(const char* upper, int length, uint64_t stamp) {
    int best = 0;
    for (const ArchiveFreeDirectory& d : g_ArchiveFree)
        if (d.stamp == stamp && d.length > best && d.length < length && upper[d.length] == '\\' &&
            std::memcmp(upper, d.upper, static_cast<size_t>(d.length)) == 0)
            best = d.length;
    return best;
}

// Remembers the first length bytes of upper as archive-free while stamp
// holds, in a slot of another stamp or else in the oldest one.
void RememberArchiveFree(const char* upper, int length, uint64_t stamp) {
    if (length <= 0 || length >= kArchivePathSize) return;
    ArchiveFreeDirectory* slot = nullptr;
    for (ArchiveFreeDirectory& d : g_ArchiveFree)
        if (d.stamp != stamp) {
            slot = &d;
            break;
        }
    if (slot == nullptr) {
        slot = &g_ArchiveFree[g_NextArchiveFree];
        g_NextArchiveFree = (g_NextArchiveFree + 1) % kArchiveFreeCount;
    }
    std::memcpy(slot->upper, upper, static_cast<size_t>(length));
    slot->upper[length] = 0;
    slot->length = length;
    slot->stamp = stamp;
}

inline bool IsLead(uint8_t c, int charCode) { return IsLeadByte(&c, charCode) != 0; }
inline bool IsSeparator(char c) { return c == '\\' || c == '/'; }

ArchiveStream* StreamAt(StreamValue stream) {
    if ((stream & ~static_cast<StreamValue>(0x0FFFFFFF)) != kStreamTag) return nullptr;
    int slot = static_cast<int>(stream & 0x0FFFFFFF);
    if (slot >= kMaxArchiveStreams) return nullptr;
    return g_Layer.streams[slot];
}

const char* KeyString() { return g_Layer.settings.keyString[0] != 0 ? g_Layer.settings.keyString : nullptr; }

// Index after the last '\' of s at or beyond base, stepping over two-byte
// characters; -1 when there is none.
int LastBackslash(const char* s, int base) {
    int last = -1;
    for (int i = 0; s[i] != 0;) {
        if (IsLead(static_cast<uint8_t>(s[i]), g_CharSet) && s[i + 1] != 0) {
            i += 2;
            continue;
        }
        if (s[i] == '\\' && i >= base) last = i;
        ++i;
    }
    return last;
}

bool Append(char* out, int* length, int capacity, const char* text, int n) {
    if (*length + n >= capacity) return false;
    std::memcpy(out + *length, text, static_cast<size_t>(n));
    *length += n;
    out[*length] = 0;
    return true;
}

// Closes what a stream record holds: the archive file or the plain stream.
int CloseArchiveStream(ArchiveStream* rec) {
    if (!rec->isArchive) return WinFileClose(rec->plain);
    ReleaseArchiveReference(rec->archiveIndex);
    KraFileClose(&rec->file);
    return 0;
}

// Opens an archive file into a stream record; 0 / -1.
int OpenInArchive(ArchiveStream* rec, const char* path) {
    int index = -1;
    char inner[kPathSize];
    if (ResolveArchivePath(path, &index, inner, sizeof(inner)) != 0) return -1;
    if (KraFileOpen(&rec->file, &g_Layer.archives[index].archive, inner) != 0) {
        ReleaseArchiveReference(index);
        return -1;
    }
    rec->isArchive = 1;
    rec->archiveIndex = index;
    return 0;
}

}  // namespace

const ArchiveLayerSettings kDefaultArchiveLayerSettings = {"KRA", "", 0};

void SetArchiveLayerSettings(const ArchiveLayerSettings& settings) {
    g_Layer.settings = settings;
    g_Layer.settings.extension[sizeof(settings.extension) - 1] = 0;
    g_Layer.settings.keyString[sizeof(settings.keyString) - 1] = 0;
    g_Layer.cacheValid = 0;
    ForgetArchiveFreeDirectories();
}

// ================================================================ paths
int NormaliseArchivePath(const char* path, char* out, int outSize, char* caseKept) {
    char result[kPathSize];
    int length = 0;
    int base = 2;  // ".." never removes the drive and its colon
    result[0] = 0;
    const char* p = path;
    if (IsSeparator(p[0]) && IsSeparator(p[1])) {
        Append(result, &length, kPathSize, "\\", 1);
        base = 1;
        p += 2;
    } else if (IsSeparator(p[0])) {
        char drive[3];
        K_GetCurrentDriveA(drive);
        Append(result, &length, kPathSize, drive, 2);
        p += 1;
    } else if (p[0] != 0 && p[1] == ':') {
        char drive[2] = {p[0], ':'};
        if (drive[0] >= 'a' && drive[0] <= 'z') drive[0] = static_cast<char>(drive[0] - 'a' + 'A');
        Append(result, &length, kPathSize, drive, 2);
        p += 2;
        if (IsSeparator(*p)) ++p;
    } else {
        // Only a path that starts from the current directory asks for it.
        char current[260];
        uint32_t got = K_GetCurrentDirectoryA(sizeof(current), current);
        if (got == 0 || got >= sizeof(current)) return -1;
        current[259] = 0;
        Append(result, &length, kPathSize, current, static_cast<int>(std::strlen(current)));
        if (length > 0 && IsSeparator(result[length - 1])) result[--length] = 0;
    }

    while (*p != 0) {
        const char* start = p;
        while (*p != 0 && !IsSeparator(*p)) p += (IsLead(static_cast<uint8_t>(*p), g_CharSet) && p[1] != 0) ? 2 : 1;
        int n = static_cast<int>(p - start);
        if (*p != 0) ++p;
        if (n == 0 || (n == 1 && start[0] == '.')) continue;
        if (n == 2 && start[0] == '.' && start[1] == '.') {
            int cut = LastBackslash(result, base);
            if (cut >= 0) {
                length = cut;
                result[length] = 0;
            }
            continue;
        }
        if (!Append(result, &length, kPathSize, "\\", 1) || !Append(result, &length, kPathSize, start, n)) return -1;
    }
    if (length >= outSize) return -1;
    if (caseKept != nullptr) std::memcpy(caseKept, result, static_cast<size_t>(length) + 1);
    // Upper case, two-byte characters kept whole.
    for (int i = 0; i < length;) {
        uint8_t c = static_cast<uint8_t>(result[i]);
        if (IsLead(c, g_CharSet) && result[i + 1] != 0) {
            i += 2;
            continue;
        }
        if (c >= 'a' && c <= 'z') result[i] = static_cast<char>(c - 'a' + 'A');
        ++i;
    }
    std::memcpy(out, result, static_cast<size_t>(length) + 1);
    return 0;
}

namespace {
int ResolveNormalised(const char* upper, const char* kept, int* archiveIndex, char* innerPath, int innerPathSize);
int ProbeArchive(int indexHint, const char* upperPath, const char* openPath, uint64_t* lastingMissing);
}  // namespace

int ResolveArchivePath(const char* path, int* archiveIndex, char* innerPath, int innerPathSize) {
    char upper[kPathSize];
    char kept[kPathSize];
    if (NormaliseArchivePath(path, upper, sizeof(upper), kept) != 0) return -1;
    // The probes of one resolution share one look at the file system's
    // reported changes.
    K_BeginNameChecks();
    int result = ResolveNormalised(upper, kept, archiveIndex, innerPath, innerPathSize);
    K_EndNameChecks();
    return result;
}

namespace {
int ResolveNormalised(const char* upper, const char* kept, int* archiveIndex, char* innerPath, int innerPathSize) {
    int length = static_cast<int>(std::strlen(upper));

    auto giveInner = [&](int prefixLength) {
        const char* rest = kept + prefixLength + 1;
        if (static_cast<int>(std::strlen(rest)) >= innerPathSize) return false;
        std::strcpy(innerPath, rest);
        return true;
    };

    if (g_Layer.cacheValid && g_Layer.cachePrefixLength < length &&
        std::memcmp(upper, g_Layer.cachePath, static_cast<size_t>(g_Layer.cachePrefixLength)) == 0 &&
        upper[g_Layer.cachePrefixLength] == '\\') {
        int index = OpenSharedArchive(g_Layer.cacheIndex, g_Layer.cachePath, g_Layer.cacheOpenPath);
        if (index >= 0) {
            if (!giveInner(g_Layer.cachePrefixLength)) {
                ReleaseArchiveReference(index);
                return -1;
            }
            g_Layer.cacheIndex = index;
            *archiveIndex = index;
            return 0;
        }
    }

    // Directory prefixes from the shortest, below the known archive-free
    // ones; a network name's leading pair stays whole and a bare drive is no
    // directory.
    int extLength = static_cast<int>(std::strlen(g_Layer.settings.extension));
    const uint64_t stamp = K_NameChecksStamp();
    const int known = ArchiveFreeLength(upper, length, stamp);
    int i = known > 0 ? known + 1 : (upper[0] == '\\' && upper[1] == '\\') ? 2 : 0;
    // The directories probed so far with no archive while one stamp holds.
    int freeLength = known;
    uint64_t freeStamp = known > 0 ? stamp : 0;
    while (i < length) {
        uint8_t c = static_cast<uint8_t>(upper[i]);
        if (IsLead(c, g_CharSet) && upper[i + 1] != 0) {
            i += 2;
            continue;
        }
        if (c != '\\' || (i == 2 && upper[1] == ':')) {
            ++i;
            continue;
        }
        if (i + 1 + extLength < kArchivePathSize) {
            char archiveUpper[kArchivePathSize];
            char archiveOpen[kArchivePathSize];
            std::memcpy(archiveUpper, upper, static_cast<size_t>(i));
            std::memcpy(archiveOpen, kept, static_cast<size_t>(i));
            archiveUpper[i] = archiveOpen[i] = '.';
            std::memcpy(archiveOpen + i + 1, g_Layer.settings.extension, static_cast<size_t>(extLength) + 1);
            std::memcpy(archiveUpper + i + 1, g_Layer.settings.extension, static_cast<size_t>(extLength) + 1);
            for (char* q = archiveUpper + i + 1; *q != 0; ++q)
                if (*q >= 'a' && *q <= 'z') *q = static_cast<char>(*q - 'a' + 'A');
            uint64_t lasting = 0;
            int index = ProbeArchive(-1, archiveUpper, archiveOpen, &lasting);
            if (index < 0 && freeLength >= 0 && lasting != 0 && (freeStamp == 0 || freeStamp == lasting)) {
                freeLength = i;
                freeStamp = lasting;
            } else if (index < 0) {
                freeLength = -1;  // an answer for now only: nothing below is remembered
            }
            if (index >= 0) {
                if (!giveInner(i)) {
                    ReleaseArchiveReference(index);
                    return -1;
                }
                g_Layer.cacheValid = 1;
                std::strcpy(g_Layer.cachePath, archiveUpper);
                std::strcpy(g_Layer.cacheOpenPath, archiveOpen);
                g_Layer.cachePrefixLength = i;
                g_Layer.cacheIndex = index;
                *archiveIndex = index;
                return 0;
            }
        }
        ++i;
    }
    if (freeLength > known) RememberArchiveFree(upper, freeLength, freeStamp);
    return -1;
}
}  // namespace

// ================================================================ the archive table
int OpenSharedArchive(int indexHint, const char* upperPath, const char* openPath) {
    uint64_t lasting = 0;
    return ProbeArchive(indexHint, upperPath, openPath, &lasting);
}

namespace {
// OpenSharedArchive; on -1, *lastingMissing is the stamp while which no
// archive is at openPath (0 when that is not known to last).
int ProbeArchive(int indexHint, const char* upperPath, const char* openPath, uint64_t* lastingMissing) {
    *lastingMissing = 0;
    if (std::strlen(upperPath) >= kArchivePathSize) return -1;
    if (indexHint >= 0 && indexHint < kMaxArchives && g_Layer.archives[indexHint].used &&
        std::strcmp(g_Layer.archives[indexHint].path, upperPath) == 0) {
        ++g_Layer.archives[indexHint].refCount;
        return indexHint;
    }
    // Only the entries in use are compared: the scan ends once all of them
    // have been seen.
    for (int i = 0, seen = 0; seen < g_Layer.archiveCount && i < kMaxArchives; ++i) {
        ArchiveEntry& e = g_Layer.archives[i];
        if (!e.used) continue;
        ++seen;
        if (std::strcmp(e.path, upperPath) == 0) {
            ++e.refCount;
            return i;
        }
    }
    if (g_Layer.archiveCount >= kMaxArchives && ReleaseUnusedArchives() == 0) return -1;
    // Most probes find no archive: the directory's kept listing says so
    // without trying to open the name.
    if (ArchiveMissing(openPath, lastingMissing)) return -1;
    for (int i = 0; i < kMaxArchives; ++i) {
        ArchiveEntry& e = g_Layer.archives[i];
        if (e.used) continue;
        if (OpenKraFromFile(&e.archive, openPath, KeyString()) != 0) return -1;
        e.used = 1;
        e.refCount = 1;
        std::strcpy(e.path, upperPath);
        ++g_Layer.archiveCount;
        return i;
    }
    return -1;
}
}  // namespace

void ReleaseArchiveReference(int index) {
    if (index < 0 || index >= kMaxArchives) return;
    ArchiveEntry& e = g_Layer.archives[index];
    if (e.used && e.refCount > 0) --e.refCount;
}

KraArchive* GetSharedArchive(int index) {
    if (index < 0 || index >= kMaxArchives || !g_Layer.archives[index].used) return nullptr;
    return &g_Layer.archives[index].archive;
}

int ReleaseUnusedArchives() {
    int released = 0;
    for (int i = 0; i < kMaxArchives; ++i) {
        ArchiveEntry& e = g_Layer.archives[i];
        if (!e.used || e.refCount > 0) continue;
        CloseKra(&e.archive);
        e.used = 0;
        e.refCount = 0;
        e.path[0] = 0;
        --g_Layer.archiveCount;
        ++released;
    }
    return released;
}

int CountOpenArchives() { return g_Layer.archiveCount; }

int CountArchiveStreams() { return g_Layer.streamCount; }

// ================================================================ stream operations
StreamValue ArchiveStreamOpen(const char* path, int cacheFlag, int blockFlag, int asyncFlag) {
    (void)blockFlag;
    if (g_Layer.streamCount >= kMaxArchiveStreams) {
        LogWrite("同時に開けるファイルの数が限界を超えました\n");
        return 0;
    }
    int slot = 0;
    while (slot < kMaxArchiveStreams && g_Layer.streams[slot] != nullptr) ++slot;
    if (slot == kMaxArchiveStreams) {
        LogWrite("同時に開けるファイルの数が限界を超えました\n");
        return 0;
    }
    // The stream is opened into a record here and kept on the heap only
    // when it opened: most names tried are missing.
    ArchiveStream opened{};
    bool ok;
    // The archive probes and the plain open share one look at the changes
    // the file system reported.
    K_BeginNameChecks();
    if (g_Layer.settings.looseFilesFirst) {
        opened.plain = WinFileOpen(path, cacheFlag, 1, asyncFlag);
        ok = opened.plain != 0 || OpenInArchive(&opened, path) == 0;
    } else {
        int index = -1;
        char inner[kPathSize];
        if (ResolveArchivePath(path, &index, inner, sizeof(inner)) == 0) {
            // The archive stands for the directory: a file missing from it
            // is missing, whatever lies on the disk.
            ok = KraFileOpen(&opened.file, &g_Layer.archives[index].archive, inner) == 0;
            if (ok) {
                opened.isArchive = 1;
                opened.archiveIndex = index;
            } else {
                ReleaseArchiveReference(index);
            }
        } else {
            opened.plain = WinFileOpen(path, cacheFlag, 1, asyncFlag);
            ok = opened.plain != 0;
        }
    }
    K_EndNameChecks();
    if (!ok) return 0;
    ArchiveStream* rec = static_cast<ArchiveStream*>(MEM_ALLOC(sizeof(ArchiveStream)));
    if (rec == nullptr) {
        LogWrite("ファイルの情報を格納するメモリの確保に失敗しました\n");
        CloseArchiveStream(&opened);
        return 0;
    }
    *rec = opened;
    g_Layer.streams[slot] = rec;
    ++g_Layer.streamCount;
    return kStreamTag | slot;
}

int ArchiveStreamClose(StreamValue stream) {
    ArchiveStream* rec = StreamAt(stream);
    if (rec == nullptr) return -1;
    int result = CloseArchiveStream(rec);
    g_Layer.streams[stream & 0x0FFFFFFF] = nullptr;
    --g_Layer.streamCount;
    MemFree(rec);
    return result;
}

int ArchiveStreamTell(StreamValue stream) {
    ArchiveStream* rec = StreamAt(stream);
    if (rec == nullptr) return -1;
    return rec->isArchive ? KraFileTell(&rec->file) : WinFileTell(rec->plain);
}

int ArchiveStreamSeek(StreamValue stream, int offset, int origin) {
    ArchiveStream* rec = StreamAt(stream);
    if (rec == nullptr) return -1;
    return rec->isArchive ? KraFileSeek(&rec->file, offset, origin) : WinFileSeek(rec->plain, offset, origin);
}

int ArchiveStreamRead(void* buffer, unsigned elementSize, int elementCount, StreamValue stream) {
    ArchiveStream* rec = StreamAt(stream);
    if (rec == nullptr) return 0;
    if (!rec->isArchive) return WinFileRead(buffer, elementSize, elementCount, rec->plain);
    if (elementSize == 0 || elementCount <= 0) return 0;
    int64_t bytes = static_cast<int64_t>(elementSize) * elementCount;
    if (bytes > 0x7FFFFFFF) bytes = 0x7FFFFFFF;
    return KraFileRead(&rec->file, buffer, static_cast<int>(bytes)) / static_cast<int>(elementSize);
}

int ArchiveStreamEof(StreamValue stream) {
    ArchiveStream* rec = StreamAt(stream);
    if (rec == nullptr) return -1;
    return rec->isArchive ? KraFileEof(&rec->file) : WinFileEof(rec->plain);
}

int ArchiveStreamIdleCheck(StreamValue stream) {
    ArchiveStream* rec = StreamAt(stream);
    if (rec == nullptr || rec->isArchive) return 1;
    return WinFileIdleCheck(rec->plain);
}

int ArchiveStreamChDir(const char* path) {
    K_SetCurrentDirectoryA(path);
    return 0;
}

int ArchiveStreamGetDir(char* buffer) {
    K_GetCurrentDirectoryA(256, buffer);
    return 0;
}

StreamValue ArchiveStreamFindFirst(const char* pattern, FileFindInfo* info) {
    ArchiveSearch* s = static_cast<ArchiveSearch*>(MEM_ALLOC_ZERO(sizeof(ArchiveSearch)));
    if (s == nullptr) return -1;
    int index = -1;
    char inner[kPathSize];
    if (ResolveArchivePath(pattern, &index, inner, sizeof(inner)) == 0) {
        s->isArchive = 1;
        s->archiveIndex = index;
        if (KraFindFirst(&s->kra, &g_Layer.archives[index].archive, inner, info) != 0) {
            ReleaseArchiveReference(index);
            MemFree(s);
            return -1;
        }
    } else {
        s->plain = WinFileFindFirst(pattern, info);
        if (s->plain == -1) {
            MemFree(s);
            return -1;
        }
    }
    return reinterpret_cast<StreamValue>(s);
}

int ArchiveStreamFindNext(StreamValue search, FileFindInfo* info) {
    if (search == 0 || search == -1) return -1;
    ArchiveSearch* s = reinterpret_cast<ArchiveSearch*>(search);
    return s->isArchive ? KraFindNext(&s->kra, info) : WinFileFindNext(s->plain, info);
}

int ArchiveStreamFindClose(StreamValue search) {
    if (search == 0 || search == -1) return -1;
    ArchiveSearch* s = reinterpret_cast<ArchiveSearch*>(search);
    int result = 0;
    if (s->isArchive) ReleaseArchiveReference(s->archiveIndex);
    else result = WinFileFindClose(s->plain);
    MemFree(s);
    return result;
}

const StreamFunctions g_ArchiveStreamFunctions = {
    ArchiveStreamOpen,   ArchiveStreamClose,     ArchiveStreamTell,      ArchiveStreamSeek,
    ArchiveStreamRead,   ArchiveStreamEof,       ArchiveStreamIdleCheck, ArchiveStreamChDir,
    ArchiveStreamGetDir, ArchiveStreamFindFirst, ArchiveStreamFindNext,  ArchiveStreamFindClose};
