// KRA archive records: opening from a file or from memory, directories,
// name lookups, files inside an archive and directory searches.
//
// Every offset and count taken from an archive is checked against the table
// block, the data or the image before it is used, so a damaged archive fails
// the lookup or the open that meets the damage and nothing else.
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/core.h"
#include "file/file.h"
#include "platform/kernel/kernel.h"

namespace {

// Ten 32-bit words: name offset, attributes, three 64-bit times, data offset and data size, so 4 +
// 4 + 24 + 4 + 4 = 40 bytes. From version 2 on, the stored size follows at byte 40.
constexpr int kFileEntryV1 = 40;
constexpr int kFileEntryV2 = 44;
constexpr int kMaxNameUnits = 256;  // a KraNameKey holds 1024 bytes
constexpr int kMaxPath = 1024;

inline uint64_t Read64(const uint8_t* p) { return ReadLe32(p) | (static_cast<uint64_t>(ReadLe32(p + 4)) << 32); }

inline bool IsLead(uint8_t c, int charCode) { return IsLeadByte(&c, charCode) != 0; }
inline bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Position after the last separator (or ':' when colon is set), stepping
// over two-byte characters; -1 when there is none.
int LastSeparator(const char* s, int charCode, bool colon) {
    // A plain backward scan for a separator would be wrong here: in code page 932 the second byte
    // of a pair can be 0x5C, the backslash. The scan runs forward so that it knows which bytes are
    // second halves.
    int last = -1;
    for (int i = 0; s[i] != 0;) {
        uint8_t c = static_cast<uint8_t>(s[i]);
        // A lead byte right before the terminator counts as a single byte, otherwise the step of
        // two would jump over the end of the string.
        if (IsLead(c, charCode) && s[i + 1] != 0) {
            i += 2;
            continue;
        }
        if (IsSeparator(s[i]) || (colon && s[i] == ':')) last = i;
        ++i;
    }
    return last;
}

// Changes ASCII letters alone and leaves two-byte characters as they are, the same folding
// MakeKraNameKey applies, so an upper-cased pattern can be compared with the search form of a
// name.
void UpperInPlace(char* s, int charCode) {
    for (int i = 0; s[i] != 0;) {
        uint8_t c = static_cast<uint8_t>(s[i]);
        if (IsLead(c, charCode) && s[i + 1] != 0) {
            i += 2;
            continue;
        }
        if (c >= 'a' && c <= 'z') s[i] = static_cast<char>(c - 'a' + 'A');
        ++i;
    }
}

// ---------------------------------------------------------------- checked table access
const uint8_t* DirAt(const KraArchive* a, uint32_t offset) {
    // The sum is made in 64 bits, since two large 32-bit offsets could wrap round and pass the
    // test. The whole record has to fit, not just its first byte.
    if (static_cast<uint64_t>(a->header.dirTableOffset) + offset + kKraDirEntrySize > a->header.tableSize)
        return nullptr;
    return a->dirTable + offset;
}

// The entries of a directory, when they lie inside the file table.
bool DirEntries(const KraArchive* a, const uint8_t* dir, const uint8_t** first, uint32_t* count) {
    uint32_t n = ReadLe32(dir + 8);
    uint32_t start = ReadLe32(dir + 12);
    // n and start come straight from the record. In 64 bits neither the product nor the sum can
    // wrap: even n = 0xFFFFFFFF with 44-byte entries stays far below the limit. The outputs are
    // written on success alone, so callers must look at the result first.
    uint64_t end = static_cast<uint64_t>(a->header.fileTableOffset) + start +
                   static_cast<uint64_t>(n) * KraFileEntrySize(a->header.version);
    if (end > a->header.tableSize) return false;
    *first = a->fileTable + start;
    *count = n;
    return true;
}

// The name entry at offset, when it lies inside the table block and both of
// its forms are terminated.
const uint8_t* NameAt(const KraArchive* a, uint32_t offset) {
    // A name entry is a 16-bit length in 4-byte units, a 16-bit checksum, the upper-case search
    // form and then the stored form, both zero-padded to that length. "a.txt" takes 2 units, so
    // its entry is 4 + 8 + 8 = 20 bytes. The name table starts the table block, so offset can be
    // compared with the block size directly.
    uint64_t size = a->header.tableSize;
    if (static_cast<uint64_t>(offset) + 4 > size) return nullptr;
    const uint8_t* p = a->nameTable + offset;
    uint32_t units = ReadLe16(p);
    if (units == 0 || units > kMaxNameUnits) return nullptr;
    if (static_cast<uint64_t>(offset) + 4 + units * 8ull > size) return nullptr;
    // With the last byte of both forms zero, string functions run on either of them stop inside
    // the entry.
    if (p[4 + units * 4 - 1] != 0 || p[4 + units * 8 - 1] != 0) return nullptr;
    return p;
}

void ParseEntry(const KraArchive* a, const uint8_t* p, KraFileEntry* e) {
    e->nameOffset = ReadLe32(p);
    e->attributes = ReadLe32(p + 4);
    e->creationTime = Read64(p + 8);
    e->accessTime = Read64(p + 16);
    e->writeTime = Read64(p + 24);
    // For a directory this word is not a data position but the offset of its record in the
    // directory table; KraChangeDir and CheckTree follow it that way.
    e->dataOffset = ReadLe32(p + 32);
    e->dataSize = ReadLe32(p + 36);
    // Entries before version 2 end at byte 40, so reading this word there would pick up the next
    // entry. kKraNone marks data stored without compression.
    e->storedSize = a->header.version >= 2 ? ReadLe32(p + 40) : kKraNone;
}

// Length and checksum reject most names before the bytes are compared. The comparison covers the
// zero padding too, which works because MakeKraNameKey clears the key before filling it.
bool NameMatches(const uint8_t* name, const KraNameKey& key) {
    return ReadLe16(name) == key.length && ReadLe16(name + 2) == key.checksum &&
           std::memcmp(name + 4, key.name, key.length * 4u) == 0;
}

// Entry of dir with the key; wantDirectory picks directories or files.
const uint8_t* FindInDir(const KraArchive* a, const uint8_t* dir, const KraNameKey& key, bool wantDirectory) {
    const uint8_t* entry;
    uint32_t count;
    if (!DirEntries(a, dir, &entry, &count)) return nullptr;
    // The entry size depends on the version, so entries are stepped by bytes and not as an array
    // of structs.
    int step = KraFileEntrySize(a->header.version);
    for (uint32_t i = 0; i < count; ++i, entry += step) {
        bool isDirectory = (ReadLe32(entry + 4) & kKraAttrDirectory) != 0;
        // A file and a directory with the same name can stand side by side: entries of the kind
        // not asked for are passed over before their names are looked at.
        if (isDirectory != wantDirectory) continue;
        const uint8_t* name = NameAt(a, ReadLe32(entry));
        // The scan is linear and the first match wins. An entry whose name fails NameAt is
        // skipped, and the search goes on behind it.
        if (name != nullptr && NameMatches(name, key)) return entry;
    }
    return nullptr;
}

// ---------------------------------------------------------------- archive file reads
// Reads n bytes at offset of the archive file and unscrambles them.
bool ReadArchive(KraArchive* a, int64_t offset, void* buffer, int n) {
    // Refused before the stream is touched, so a range outside the archive leaves both the buffer
    // and the file position alone.
    if (offset < 0 || offset + n > a->sourceSize) return false;
    if (n == 0) return true;
    // The stream is shared by the files opened from this archive, so its position may be where
    // another read left it. Reads that follow on from each other skip the seek.
    if (WinFileTell(a->stream) != offset && WinFileSeek(a->stream, static_cast<int>(offset), 0) != 0) return false;
    int got = WinFileRead(buffer, 1, n, a->stream);
    while (WinFileIdleCheck(a->stream) == 0) K_Sleep(0);
    if (got != n) return false;
    // The archive offset goes in along with the key, because the bytes are unscrambled according
    // to where they lie in the file and not where they lie in the buffer.
    ScrambleKraBytes(n, buffer, static_cast<uint32_t>(offset), a->key);
    return true;
}

bool MagicIs(const uint8_t* head, const uint8_t* key) {
    // Works on a copy: head must stay scrambled so that ChooseKey can test a second key on the
    // same bytes and the caller can unscramble them once the key is known.
    uint8_t copy[8];
    std::memcpy(copy, head, 8);
    ScrambleKraBytes(8, copy, 0, key);
    return copy[0] == 'K' && copy[1] == 'R';
}

// Picks the key that reads "KR" from the 8 scrambled bytes at offset 0.
bool ChooseKey(const uint8_t* head, const char* keyString, uint8_t* key) {
    // On success key holds the one that fitted, ready for the archive's later reads. The second
    // key is derived in place from the first, so the first has to be tried before it is replaced.
    DeriveKraKey(keyString, key);
    if (MagicIs(head, key)) return true;
    DeriveKraSecondKey(key);
    return MagicIs(head, key);
}

// ---------------------------------------------------------------- consistency of the tables
// Writes the description of an inconsistency into out; returns false.
bool Inconsistent(char* out, int size, const char* format, ...) {
    // A null or empty buffer just drops the text, so a caller that wants the verdict alone can
    // pass none. Longer text is cut to size and still terminated.
    if (out != nullptr && size > 0) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(out, static_cast<size_t>(size), format, args);
        va_end(args);
    }
    return false;
}

// Reads the unscrambled header and checks what the rest of the code relies on.
bool ParseHeader(const uint8_t* p, int available, int64_t sourceSize, KraHeader* h, char* out, int size) {
    // Eight bytes cover the magic and the version; only the version tells how long the header is,
    // so the length is tested again further down.
    if (available < 8) return Inconsistent(out, size, "the header is cut short");
    h->magic = ReadLe16(p);
    h->version = ReadLe16(p + 2);
    if (p[0] != 'K' || p[1] != 'R') return Inconsistent(out, size, "not a KRA archive (or made with another key)");
    if (h->version >= 5) return Inconsistent(out, size, "version %u is not supported", h->version);
    int headerSize = h->version == 4 ? kKraHeaderSizeV4 : kKraHeaderSizeV3;
    if (available < headerSize) return Inconsistent(out, size, "the header is cut short");
    h->tableSize = ReadLe32(p + 4);
    h->dataOffset = ReadLe32(p + 8);
    h->tableOffset = ReadLe32(p + 12);
    h->fileTableOffset = ReadLe32(p + 16);
    h->dirTableOffset = ReadLe32(p + 20);
    // The code page exists in version 4 alone. Zero for older archives makes
    // KraCharCodeFromCodePage return 0.
    h->codePage = h->version == 4 ? ReadLe32(p + 24) : 0;
    // Later code adds offsets to the table block and relies on tableSize bytes being there. In
    // memory mode sourceSize is the image size, so this check also keeps the block inside the
    // image.
    if (static_cast<uint64_t>(h->tableOffset) + h->tableSize > static_cast<uint64_t>(sourceSize))
        return Inconsistent(out, size, "table block of %u bytes at %u past the end of the archive (%lld bytes)",
                            h->tableSize, h->tableOffset, static_cast<long long>(sourceSize));
    // A data area starting exactly at the end passes: an archive with no file data is valid.
    // Individual files are checked against the end in CheckFileData.
    if (h->dataOffset > sourceSize)
        return Inconsistent(out, size, "data area at %u past the end of the archive (%lld bytes)", h->dataOffset,
                            static_cast<long long>(sourceSize));
    if (h->fileTableOffset > h->tableSize)
        return Inconsistent(out, size, "file table at %u outside the table block (%u bytes)", h->fileTableOffset,
                            h->tableSize);
    // The root directory's record must be there.
    if (static_cast<uint64_t>(h->dirTableOffset) + kKraDirEntrySize > h->tableSize)
        return Inconsistent(out, size,
                            "directory table at %u leaves no room for the root in the table block (%u bytes)",
                            h->dirTableOffset, h->tableSize);
    return true;
}

// The table block holds the name table first, then the file and the
// directory tables in either order; each runs up to the next or the end.
struct TableRegions {
    uint32_t nameEnd;
    uint32_t fileBegin, fileEnd;
    uint32_t dirBegin, dirEnd;
};

// With the file table at 100, the directory table at 300 and a block of 400 bytes, names take 0 to
// 100, files 100 to 300 and directories 300 to 400. With the two tables swapped, directories take
// 100 to 300 and files 300 to 400. Equal offsets give both regions the rest of the block; the
// claims in CheckTree then keep records apart.
TableRegions RegionsOf(const KraHeader& h) {
    TableRegions r;
    r.fileBegin = h.fileTableOffset;
    r.dirBegin = h.dirTableOffset;
    r.nameEnd = r.fileBegin < r.dirBegin ? r.fileBegin : r.dirBegin;
    r.fileEnd = r.dirBegin > r.fileBegin ? r.dirBegin : h.tableSize;
    r.dirEnd = r.fileBegin > r.dirBegin ? r.fileBegin : h.tableSize;
    return r;
}

// One bit per byte of the table block: what the walk has claimed already.
struct ClaimMap {
    // Borrowed from CheckKraTables, which allocates and frees it. Ranges passed to Claim must lie
    // inside the table block, as the map has no bits beyond it.
    uint8_t* bits;
    // Claims [begin, end); false when any byte of it was claimed before.
    bool Claim(uint32_t begin, uint32_t end) {
        bool fresh = true;
        for (uint32_t i = begin; i < end; ++i) {
            uint8_t mask = static_cast<uint8_t>(1u << (i & 7));
            if (bits[i >> 3] & mask) fresh = false;
            // Bytes are marked even when a clash has been found. That does no harm, since
            // CheckTree gives up at the first failed claim.
            bits[i >> 3] |= mask;
        }
        return fresh;
    }
};

// Checks the name entry at offset (name table relative) for the entry at entryOffset.
bool CheckName(const KraArchive* a, const TableRegions& r, uint32_t entryOffset, uint32_t offset, char* out, int size) {
    // Stricter than NameAt, which accepts a name anywhere in the table block: here it must end
    // before the file or directory table begins. Names are not claimed in the map, so several
    // entries may share one.
    if (static_cast<uint64_t>(offset) + 4 > r.nameEnd)
        return Inconsistent(out, size, "entry %u: name offset %u outside the name table (%u bytes)", entryOffset,
                            offset, r.nameEnd);
    const uint8_t* p = a->nameTable + offset;
    uint32_t units = ReadLe16(p);
    if (units == 0 || units > kMaxNameUnits)
        return Inconsistent(out, size, "entry %u: name at %u of %u units", entryOffset, offset, units);
    if (static_cast<uint64_t>(offset) + 4 + units * 8ull > r.nameEnd)
        return Inconsistent(out, size, "entry %u: name at %u runs past the name table", entryOffset, offset);
    if (p[4 + units * 4 - 1] != 0 || p[4 + units * 8 - 1] != 0)
        return Inconsistent(out, size, "entry %u: name at %u is not terminated", entryOffset, offset);
    KraNameKey key;
    const char* stored = reinterpret_cast<const char*>(p + 4 + units * 4);
    // Builds the key again from the stored form and demands the same length, checksum and bytes.
    // An entry that differed would be listed by a search but not found by a lookup.
    int used = MakeKraNameKey(stored, a->charCode, &key);
    // used is 0 for an empty name, and a byte left at stored[used] means the key stopped at a
    // separator. Both are refused, since no path could name such an entry.
    if (used <= 0 || stored[used] != 0 || !NameMatches(p, key))
        return Inconsistent(out, size, "entry %u: name at %u does not match its search key", entryOffset, offset);
    return true;
}

bool CheckFileData(const KraArchive* a, uint32_t entryOffset, const KraFileEntry& e, char* out, int size) {
    bool compressed = a->header.version >= 2 && e.storedSize != kKraNone;
    // Sizes and positions are handed out as int, so a larger file could not be read or reported.
    if (e.dataSize > static_cast<uint32_t>(INT_MAX))
        return Inconsistent(out, size, "entry %u: size %u is over 2 GB", entryOffset, e.dataSize);
    if (compressed && e.storedSize < 9)
        return Inconsistent(out, size, "entry %u: LZ block of %u bytes is shorter than its head", entryOffset,
                            e.storedSize);
    // What counts is the space taken in the archive, so a compressed file is measured by its
    // stored size. Data area at 100, entry at 50, 400 bytes packed into 120: the end is 270, not
    // 550.
    uint64_t end =
        static_cast<uint64_t>(a->header.dataOffset) + e.dataOffset + (compressed ? e.storedSize : e.dataSize);
    if (end > static_cast<uint64_t>(a->sourceSize))
        return Inconsistent(out, size, "entry %u: data end at %llu past the end of the archive (%lld bytes)",
                            entryOffset, static_cast<unsigned long long>(end), static_cast<long long>(a->sourceSize));
    return true;
}

// Walks the directory tree from the root: every directory is reached once,
// from the directory its parent field names, with its entries inside the
// file table and apart from every other directory's entries.
// The queue holds two words for the root and for every entry the file table
// can hold: entries of different directories never share bytes.
bool CheckTree(const KraArchive* a, ClaimMap& claims, uint32_t* queue, char* out, int size) {
    const TableRegions r = RegionsOf(a->header);
    const uint32_t step = static_cast<uint32_t>(KraFileEntrySize(a->header.version));
    uint32_t head = 0, tail = 0;
    // The queue makes the walk breadth first without recursion, so a deeply nested archive cannot
    // exhaust the stack.
    queue[tail++] = 0;  // directory offset; the container follows it
    queue[tail++] = kKraNone;
    while (head < tail) {
        uint32_t dirOffset = queue[head++];
        uint32_t container = queue[head++];
        uint64_t at = static_cast<uint64_t>(a->header.dirTableOffset) + dirOffset;
        if (at < r.dirBegin || at + kKraDirEntrySize > r.dirEnd)
            return Inconsistent(out, size, "directory record %u outside the directory table", dirOffset);
        // Claiming the record is what guarantees the walk ends: a directory that leads back to
        // itself or to one already visited fails here instead of being queued for ever.
        if (!claims.Claim(static_cast<uint32_t>(at), static_cast<uint32_t>(at + kKraDirEntrySize)))
            return Inconsistent(out, size, "directory %u is reached twice (it contains itself or an ancestor)",
                                dirOffset);
        const uint8_t* dir = a->dirTable + dirOffset;
        uint32_t parent = ReadLe32(dir + 4);
        // KraChangeDir follows the parent field for "..", and KraFindNext takes kKraNone as the
        // sign of the root, so the field must agree with the directory the walk came from.
        if (parent != container) {
            if (container == kKraNone) return Inconsistent(out, size, "the root directory names a parent (%u)", parent);
            return Inconsistent(out, size, "directory %u names parent %u but is listed in directory %u", dirOffset,
                                parent, container);
        }
        uint32_t count = ReadLe32(dir + 8);
        uint32_t first = ReadLe32(dir + 12);
        uint64_t begin = static_cast<uint64_t>(a->header.fileTableOffset) + first;
        uint64_t end = begin + static_cast<uint64_t>(count) * step;
        // For an empty directory the start offset is not tested, as no entry is read through it.
        if (count > 0 && (begin < r.fileBegin || end > r.fileEnd))
            return Inconsistent(out, size, "directory %u: %u entries from %u outside the file table", dirOffset, count,
                                first);
        // Besides catching damage, this bounds the queue: with no byte shared, the walk cannot
        // meet more entries than the file table has room for, which is the number CheckKraTables
        // allocates for.
        if (count > 0 && !claims.Claim(static_cast<uint32_t>(begin), static_cast<uint32_t>(end)))
            return Inconsistent(out, size, "directory %u: its entries overlap another directory's", dirOffset);
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t entryOffset = first + i * step;
            KraFileEntry e;
            ParseEntry(a, a->fileTable + entryOffset, &e);
            if (!CheckName(a, r, entryOffset, e.nameOffset, out, size)) return false;
            if ((e.attributes & kKraAttrDirectory) == 0) {
                if (!CheckFileData(a, entryOffset, e, out, size)) return false;
                continue;
            }
            // The offset is queued unchecked; the region test at the top of the loop judges it
            // when it is taken out.
            queue[tail++] = e.dataOffset;
            queue[tail++] = dirOffset;
        }
    }
    return true;
}

// Needs the header and tableBlock to be set. The other pointers point into that block and are not
// allocations of their own, so they end with it. The current directory starts at the root, the
// first record of the directory table. Must run before CheckKraTables, which uses the tables and
// charCode.
void SetTables(KraArchive* a) {
    a->nameTable = a->tableBlock;
    a->fileTable = a->tableBlock + a->header.fileTableOffset;
    a->dirTable = a->tableBlock + a->header.dirTableOffset;
    a->currentDir = a->dirTable;
    a->charCode = KraCharCodeFromCodePage(a->header.codePage);
}

void FillTime(uint64_t fileTime, int32_t* out) {
    K_FILETIME utc{static_cast<uint32_t>(fileTime), static_cast<uint32_t>(fileTime >> 32)};
    K_FILETIME local{};
    K_SYSTEMTIME st{};
    // Cleared first, so that a time of zero or a failed conversion leaves six zeros and not a
    // half-filled date.
    std::memset(out, 0, 6 * sizeof(int32_t));
    if (fileTime == 0 || !K_FileTimeToLocalFileTime(&utc, &local) || !K_FileTimeToSystemTime(&local, &st)) return;
    out[0] = st.year;
    out[1] = st.month;
    out[2] = st.day;
    out[3] = st.hour;
    out[4] = st.minute;
    out[5] = st.second;
}

// Why the last open failed.
struct KraState {
    char openProblem[192];
};
KraState g_Kra;

}  // namespace

// ================================================================ names and keys
int KraCharCodeFromCodePage(uint32_t codePage) {
    switch (codePage) {
    case 932: return 1;
    case 949: return 2;
    case 950: return 3;
    case 936: return 4;
    // Code pages not listed, and the 0 of older archives, share code 0.
    default: return 0;
    }
}

int KraFileEntrySize(int version) { return version <= 1 ? kFileEntryV1 : kFileEntryV2; }

// Makes the search key for the first component of text and returns the bytes it took, not counting
// the separator. 0 means an empty component, -1 one too long for the key. Stopping at a separator
// lets KraChangeDir walk a path in place, adding the result to its pointer.
int MakeKraNameKey(const char* text, int charCode, KraNameKey* key) {
    std::memset(key, 0, sizeof(*key));
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    int n = 0;
    unsigned sum = 0;
    while (*p != 0 && !IsSeparator(static_cast<char>(*p))) {
        bool pair = IsLead(*p, charCode) && p[1] != 0;
        int bytes = pair ? 2 : 1;
        // At least one zero byte must follow the name inside the key.
        if (n + bytes > static_cast<int>(sizeof(key->name)) - 1) return -1;
        if (pair) {
            key->name[n++] = p[0];
            key->name[n++] = p[1];
            // Pairs go into the key and the sum unchanged: their second byte can have the value of
            // a lower-case letter, and folding it would turn it into another character.
            sum += p[0] + p[1];
        } else {
            uint8_t c = *p;
            if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 'a' + 'A');
            key->name[n++] = c;
            sum += c;
        }
        p += bytes;
    }
    // The sum is cut to 16 bits, like the field in the table. "ab" is folded to "AB" and gives 65
    // + 66 = 131.
    key->checksum = static_cast<uint16_t>(sum);
    // Length in 4-byte units with room for at least one zero: 3 bytes give 1 unit, 4 give 2 and 5
    // give 2. The longest name, 1023 bytes, gives 256, which is kMaxNameUnits.
    key->length = static_cast<uint16_t>((n + 4) / 4);
    return static_cast<int>(reinterpret_cast<const char*>(p) - text);
}

// ================================================================ consistency
int CheckKraTables(const KraArchive* archive, char* problem, int problemSize) {
    if (problem != nullptr && problemSize > 0) problem[0] = 0;
    if (archive->tableBlock == nullptr) return Inconsistent(problem, problemSize, "no tables"), -1;
    const KraHeader& h = archive->header;
    const TableRegions r = RegionsOf(h);
    // Upper bound for the entries the walk can meet. A file region of 440 bytes with 44-byte
    // entries holds 10, so the queue gets (10 + 1) * 2 = 22 words, the extra pair being the
    // root's.
    const uint32_t entries = (r.fileEnd - r.fileBegin) / static_cast<uint32_t>(KraFileEntrySize(h.version));
    // One bit per byte of the table block, with the extra byte covering the remainder of the
    // division. It must start as zeros, since a set bit means claimed.
    uint8_t* bits = static_cast<uint8_t*>(MEM_ALLOC_ZERO(static_cast<int>(h.tableSize / 8 + 1)));
    uint32_t* queue = static_cast<uint32_t*>(MEM_ALLOC(static_cast<int>((entries + 1) * 2 * sizeof(uint32_t))));
    bool ok = false;
    if (bits == nullptr || queue == nullptr) {
        Inconsistent(problem, problemSize, "no memory to check the tables");
    } else {
        ClaimMap claims{bits};
        ok = CheckTree(archive, claims, queue, problem, problemSize);
    }
    if (bits != nullptr) MemFree(bits);
    if (queue != nullptr) MemFree(queue);
    return ok ? 0 : -1;
}

// Points at the shared buffer, so copy the text if it has to outlive the next open. It is empty
// after a successful open.
const char* KraOpenProblem() { return g_Kra.openProblem; }

// ================================================================ opening and closing
int OpenKraFromFile(KraArchive* archive, const char* path, const char* keyString) {
    // The flag is read before the structure is cleared, so a new KraArchive has to be zeroed by
    // its owner before the first open.
    if (archive->inUse) return -1;
    std::memset(archive, 0, sizeof(*archive));
    g_Kra.openProblem[0] = 0;
    StreamValue stream = WinFileOpen(path, 0, 1, 1);
    if (stream == 0) {
        Inconsistent(g_Kra.openProblem, sizeof g_Kra.openProblem, "the file cannot be opened");
        return -1;
    }
    archive->stream = stream;

    char* why = g_Kra.openProblem;
    const int whySize = static_cast<int>(sizeof g_Kra.openProblem);
    bool ok = false;
    bool damaged = true;
    uint8_t head[kKraHeaderSizeV4] = {};
    do {
        if (WinFileSeek(stream, 0, 2) != 0) break;
        archive->sourceSize = WinFileTell(stream);
        if (WinFileSeek(stream, 0, 0) != 0) break;
        // Raw bytes first: the key is not known yet.
        std::memset(archive->key, 0, sizeof(archive->key));
        // A version 3 archive can be shorter than the version 4 header, so no more is read than
        // the file has; ParseHeader decides whether that is enough.
        int available =
            archive->sourceSize < kKraHeaderSizeV4 ? static_cast<int>(archive->sourceSize) : kKraHeaderSizeV4;
        if (available < 8) {
            Inconsistent(why, whySize, "the header is cut short");
            break;
        }
        if (!ReadArchive(archive, 0, head, available)) {
            Inconsistent(why, whySize, "the header cannot be read");
            break;
        }
        if (!ChooseKey(head, keyString, archive->key)) {
            Inconsistent(why, whySize, "not a KRA archive (or made with another key)");
            break;
        }
        // head is still scrambled here, as ChooseKey tested copies. It has to be turned into plain
        // bytes before ParseHeader reads the fields.
        ScrambleKraBytes(available, head, 0, archive->key);
        if (!ParseHeader(head, available, archive->sourceSize, &archive->header, why, whySize)) break;
        if (archive->header.tableSize > static_cast<uint32_t>(INT_MAX)) {
            Inconsistent(why, whySize, "table block of %u bytes is over 2 GB", archive->header.tableSize);
            break;
        }
        archive->tableBlock = static_cast<uint8_t*>(MEM_ALLOC(static_cast<int>(archive->header.tableSize)));
        if (archive->tableBlock == nullptr) {
            Inconsistent(why, whySize, "no memory for the table block");
            // A failed allocation says nothing about the file, so the log line calling it broken
            // is held back.
            damaged = false;
            break;
        }
        if (!ReadArchive(archive, archive->header.tableOffset, archive->tableBlock,
                         static_cast<int>(archive->header.tableSize))) {
            Inconsistent(why, whySize, "the table block cannot be read");
            break;
        }
        SetTables(archive);
        ok = CheckKraTables(archive, why, whySize) == 0;
    } while (false);

    if (!ok) {
        if (damaged) LogPrintf("アーカイブファイル %s が壊れています : %s", path, why);
        WinFileClose(stream);
        if (archive->tableBlock != nullptr) MemFree(archive->tableBlock);
        // The structure goes back to its unopened state and can be used for another open. The
        // reason survives, since it is kept in g_Kra and not in the archive.
        std::memset(archive, 0, sizeof(*archive));
        return -1;
    }
    // Set last, so that lookups refuse the archive until its tables have passed the check.
    archive->inUse = 1;
    return 0;
}

// Unscrambles the caller's buffer in place and keeps pointers into it. The caller must leave the
// image alone and allocated until CloseKra, which scrambles it again.
int OpenKraFromMemory(KraArchive* archive, void* image, int size, const char* keyString) {
    if (archive->inUse || image == nullptr) return -1;
    std::memset(archive, 0, sizeof(*archive));
    char* why = g_Kra.openProblem;
    const int whySize = static_cast<int>(sizeof g_Kra.openProblem);
    why[0] = 0;
    uint8_t* bytes = static_cast<uint8_t*>(image);
    // Tells the failure path whether the image has been changed yet. Scrambling it after a failure
    // in ChooseKey would alter bytes that were still as the caller passed them.
    bool scrambled = true;
    bool ok = false;
    do {
        if (size < 8) {
            Inconsistent(why, whySize, "the header is cut short");
            break;
        }
        if (!ChooseKey(bytes, keyString, archive->key)) {
            Inconsistent(why, whySize, "not a KRA archive (or made with another key)");
            break;
        }
        ScrambleKraBytes(size, bytes, 0, archive->key);
        scrambled = false;
        if (!ParseHeader(bytes, size, size, &archive->header, why, whySize)) break;
        archive->image = bytes;
        // Points into the image, so in this mode the table block must not be freed separately.
        archive->tableBlock = bytes + archive->header.tableOffset;
        // Has to be set before CheckKraTables, which measures the end of each file's data against
        // it.
        archive->sourceSize = size;
        SetTables(archive);
        ok = CheckKraTables(archive, why, whySize) == 0;
    } while (false);
    if (!ok) {
        LogPrintf("メモリ上のアーカイブが壊れています : %s", why);
        // The same call undoes itself, so the caller gets the original bytes back. It needs
        // archive->key and so must come before the memset.
        if (!scrambled) ScrambleKraBytes(size, bytes, 0, archive->key);
        std::memset(archive, 0, sizeof(*archive));
        return -1;
    }
    archive->memoryMode = 1;
    archive->callerImage = 1;
    archive->imageSize = size;
    archive->inUse = 1;
    return 0;
}

// The order of the tests follows who owns the memory: in file mode the stream and the table block
// belong to the archive, a caller's image is scrambled back and left with its owner, another image
// is freed. Files and searches keep a pointer to the archive, so finish with them first. An
// archive that is not open is simply cleared.
int CloseKra(KraArchive* archive) {
    if (archive->inUse) {
        if (!archive->memoryMode) {
            WinFileClose(archive->stream);
            MemFree(archive->tableBlock);
        } else if (archive->callerImage) {
            ScrambleKraBytes(archive->imageSize, archive->image, 0, archive->key);
        } else {
            MemFree(archive->image);
        }
    }
    std::memset(archive, 0, sizeof(*archive));
    return 0;
}

// ================================================================ directories and lookups
int KraChangeDir(KraArchive* archive, const char* path, int restoreOnFailure, KraNameKey* keyOut) {
    if (!archive->inUse) return -1;
    if (std::strcmp(path, ".") == 0) return 0;
    if ((path[0] == '\\' || path[0] == '/') && path[1] == 0) {
        archive->currentDir = archive->dirTable;
        return 0;
    }
    if (std::strcmp(path, "..") == 0) {
        uint32_t parent = ReadLe32(archive->currentDir + 4);
        const uint8_t* dir = parent == kKraNone ? nullptr : DirAt(archive, parent);
        // At the root there is no parent: the call fails and the current directory stays.
        if (dir == nullptr) return -1;
        archive->currentDir = const_cast<uint8_t*>(dir);
        return 0;
    }

    uint8_t* saved = archive->currentDir;
    KraNameKey key;
    std::memset(&key, 0, sizeof(key));
    const char* p = path;
    while (*p != 0) {
        if (IsSeparator(*p)) {
            // So "\a" starts from the root, and "a\\b" enters a, returns to the root and then
            // looks for b.
            archive->currentDir = archive->dirTable;  // empty component: the root
            ++p;
            continue;
        }
        int n = MakeKraNameKey(p, archive->charCode, &key);
        const uint8_t* entry = n < 0 ? nullptr : FindInDir(archive, archive->currentDir, key, true);
        // In a directory's entry, byte 32 holds the offset of its record in the directory table.
        const uint8_t* dir = entry != nullptr ? DirAt(archive, ReadLe32(entry + 32)) : nullptr;
        if (dir == nullptr) {
            // Without restoreOnFailure the archive stays in the deepest directory that was
            // reached.
            if (restoreOnFailure) archive->currentDir = saved;
            if (keyOut != nullptr) *keyOut = key;
            return -1;
        }
        archive->currentDir = const_cast<uint8_t*>(dir);
        p += n;
        // The separator behind a component has to be consumed here; left in place, the next pass
        // would take it for an empty component and go back to the root.
        if (IsSeparator(*p)) {
            ++p;
            if (*p == 0) break;  // a final separator ends the walk
        }
    }
    if (keyOut != nullptr) *keyOut = key;
    return 0;
}

// Enters the directory part of the path for a moment, looks up the last component as a file and
// goes back. The archive's current directory changes meanwhile, so two lookups on one archive must
// not overlap. entry is written on success alone.
int KraFindFileEntry(const char* path, KraArchive* archive, KraFileEntry* entry) {
    if (!archive->inUse) return -1;
    int sep = LastSeparator(path, archive->charCode, false);
    uint8_t* saved = archive->currentDir;
    const char* name = path;
    if (sep >= 0) {
        char dir[kMaxPath];
        if (sep + 1 >= kMaxPath) return -1;
        // The separator is copied too: for "\a.txt" the directory part is "\", which selects the
        // root, where an empty string would mean the current directory.
        std::memcpy(dir, path, static_cast<size_t>(sep + 1));
        dir[sep + 1] = 0;
        // Asks for restoring on failure, so this early return leaves the current directory as it
        // was.
        if (KraChangeDir(archive, dir, 1, nullptr) != 0) return -1;
        name = path + sep + 1;
    }
    KraNameKey key;
    const uint8_t* found = nullptr;
    // A path ending in a separator gives an empty name here. It finds nothing, because CheckName
    // refuses empty names when the archive is opened.
    if (MakeKraNameKey(name, archive->charCode, &key) >= 0) found = FindInDir(archive, archive->currentDir, key, false);
    archive->currentDir = saved;
    if (found == nullptr) return -1;
    ParseEntry(archive, found, entry);
    return 0;
}

int KraGetFileInfo(KraArchive* archive, const char* path, int* position, int* size) {
    KraFileEntry e;
    if (KraFindFileEntry(path, archive, &e) != 0) return -1;
    uint64_t start = static_cast<uint64_t>(archive->header.dataOffset) + e.dataOffset;
    if (start + e.dataSize > static_cast<uint64_t>(archive->sourceSize)) return -1;
    // Counted from the start of the archive, not of the data area: data area at 100 and entry at
    // 50 give 150. Either output may be null.
    if (position != nullptr) *position = static_cast<int>(start);
    if (size != nullptr) *size = static_cast<int>(e.dataSize);
    return 0;
}

void* KraGetMemoryImage(KraArchive* archive) { return archive->memoryMode ? archive->image : nullptr; }

const char* KraEntryName(const KraArchive* archive, const KraFileEntry* entry) {
    const uint8_t* name = NameAt(archive, entry->nameOffset);
    if (name == nullptr) return nullptr;
    // Skips the upper-case form to reach the name in its stored spelling. The pointer leads into
    // the table block and is valid until the archive is closed.
    return reinterpret_cast<const char*>(name + 4 + ReadLe16(name) * 4);
}

// ================================================================ files inside an archive
int KraFileOpen(KraFile* file, KraArchive* archive, const char* path) {
    // Comes before the first failure exit, so a file that did not open can still be passed to
    // KraFileClose.
    std::memset(file, 0, sizeof(*file));
    KraFileEntry e;
    if (KraFindFileEntry(path, archive, &e) != 0) return -1;
    if (e.dataSize > static_cast<uint32_t>(INT_MAX)) return -1;
    bool compressed = archive->header.version >= 2 && e.storedSize != kKraNone;
    int64_t start = static_cast<int64_t>(archive->header.dataOffset) + e.dataOffset;
    uint32_t stored = compressed ? e.storedSize : e.dataSize;
    if (start + static_cast<int64_t>(stored) > archive->sourceSize) return -1;

    uint8_t* decoded = nullptr;
    if (compressed) {
        // At least one byte is requested so that an empty compressed file also gets a buffer: a
        // non-null decoded is how KraFileRead knows the data is unpacked.
        decoded = static_cast<uint8_t*>(MEM_ALLOC(e.dataSize > 0 ? static_cast<int>(e.dataSize) : 1));
        if (decoded == nullptr) return -1;
        bool ok = false;
        if (archive->memoryMode) {
            const uint8_t* block = archive->image + start;
            // The pass without an output buffer comes first. Only if it reports exactly dataSize,
            // the size allocated, does the second pass write.
            ok = DecodeLz(block, stored, nullptr) == static_cast<int>(e.dataSize) &&
                 DecodeLz(block, stored, decoded) == static_cast<int>(e.dataSize);
        } else {
            uint8_t* block = static_cast<uint8_t*>(MEM_ALLOC(stored > 0 ? static_cast<int>(stored) : 1));
            if (block != nullptr) {
                // The order of the terms matters: the block is decoded only after it has been read
                // completely. It is freed on success and failure alike, since decoded is a
                // separate buffer.
                ok = ReadArchive(archive, start, block, static_cast<int>(stored)) &&
                     DecodeLz(block, stored, nullptr) == static_cast<int>(e.dataSize) &&
                     DecodeLz(block, stored, decoded) == static_cast<int>(e.dataSize);
                MemFree(block);
            }
        }
        if (!ok) {
            MemFree(decoded);
            return -1;
        }
    }
    file->archive = archive;
    file->entry = e;
    file->decoded = decoded;
    file->dataOffset = start;
    file->position = 0;
    file->endFlag = 0;
    return 0;
}

// Returns the bytes delivered, which may be fewer than asked: at position 8 of 10, a request for 5
// gives 2. The end flag is raised by the next read that finds nothing left, not by the one that
// takes the last byte.
int KraFileRead(KraFile* file, void* buffer, int byteCount) {
    if (file->endFlag) return 0;
    int size = static_cast<int>(file->entry.dataSize);
    if (file->position >= size) {
        file->endFlag = 1;
        return 0;
    }
    int n = byteCount;
    if (n > size - file->position) n = size - file->position;
    if (n <= 0) return 0;
    KraArchive* a = file->archive;
    // Tested before memoryMode, because a compressed file in a memory image has a buffer as well
    // and the image holds its packed bytes.
    if (file->decoded != nullptr) {
        std::memcpy(buffer, file->decoded + file->position, static_cast<size_t>(n));
    } else if (a->memoryMode) {
        std::memcpy(buffer, a->image + file->dataOffset + file->position, static_cast<size_t>(n));
    } else if (!ReadArchive(a, file->dataOffset + file->position, buffer, n)) {
        // A failed read moves neither the position nor the end flag, so KraFileEof can tell it
        // from the end of the file.
        return 0;
    }
    file->position += n;
    file->endFlag = 0;
    return n;
}

int KraFileSeek(KraFile* file, int offset, int origin) {
    // 64 bits wide, so that a large offset added to the position or size cannot overflow before it
    // is limited.
    int64_t target = offset;
    if (origin == 1) target += file->position;
    else if (origin == 2) target += file->entry.dataSize;
    // Targets outside the file are pulled to its ends instead of being refused. With 100 bytes,
    // -30 from the end gives 70 and +50 from the end gives 100. An origin other than 1 or 2 counts
    // from the start.
    if (target < 0) target = 0;
    if (target > file->entry.dataSize) target = file->entry.dataSize;
    file->position = static_cast<int32_t>(target);
    file->endFlag = 0;
    return 0;
}

int KraFileTell(KraFile* file) { return file->position; }

int KraFileEof(KraFile* file) { return file->endFlag ? -1 : 0; }

int KraFileClose(KraFile* file) {
    if (file->decoded != nullptr) MemFree(file->decoded);
    // Clearing decoded makes a second close harmless. A closed file has size 0, so reading from it
    // just reports the end.
    std::memset(file, 0, sizeof(*file));
    return 0;
}

// ================================================================ searches
int MatchKraWildcard(const char* nameText, const char* patternText, int charCode) {
    const uint8_t* n = reinterpret_cast<const uint8_t*>(nameText);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(patternText);
    for (;;) {
        if (*n == 0 && *p == 0) return 1;
        if (IsLead(*p, charCode) && p[1] != 0) {
            // At the end of the name the first comparison fails, so the byte behind the terminator
            // is not read.
            if (n[0] != p[0] || n[1] != p[1]) return 0;
            n += 2;
            p += 2;
        } else if (*p == '*') {
            while (*p == '*') ++p;
            // A star at the end of the pattern accepts whatever is left of the name.
            if (*p == 0) return 1;
            // On to the first occurrence of the character after the star.
            bool pair = IsLead(*p, charCode) && p[1] != 0;
            while (*n != 0) {
                bool namePair = IsLead(*n, charCode) && n[1] != 0;
                // The name is stepped by whole characters, so a single-byte pattern character
                // cannot match the second half of a pair. For "A.TXT" and "*.TXT" this stops at
                // the dot, and the main loop compares the rest.
                if (pair ? (namePair && n[0] == p[0] && n[1] == p[1]) : (!namePair && *n == *p)) break;
                n += namePair ? 2 : 1;
            }
            if (*n == 0) return 0;
            continue;
        } else if (*p == '?') {
            if (*n == 0) return 0;
            ++n;
            ++p;
        } else {
            if (*n != *p) return 0;
            ++n;
            ++p;
        }
        // Name and pattern have to run out together. If both are at their end, the next pass
        // returns 1.
        bool nameLeft = *n != 0;
        bool patternLeft = *p != 0;
        if (nameLeft != patternLeft) return 0;
    }
}

int KraFindFirst(KraSearch* search, KraArchive* archive, const char* path, FileFindInfo* info) {
    // Cleared first and given its archive only at the end, so after a failure KraFindNext sees a
    // null archive and returns -1.
    std::memset(search, 0, sizeof(*search));
    if (!archive->inUse) return -1;
    int sep = LastSeparator(path, archive->charCode, true);
    const char* pattern = sep >= 0 ? path + sep + 1 : path;
    // The test includes the terminator, which the strcpy below needs room for.
    if (std::strlen(pattern) >= sizeof(search->pattern)) return -1;
    std::strcpy(search->pattern, pattern);
    UpperInPlace(search->pattern, archive->charCode);

    uint8_t* saved = archive->currentDir;
    if (sep >= 0) {
        char dir[kMaxPath];
        if (sep + 1 >= kMaxPath) return -1;
        std::memcpy(dir, path, static_cast<size_t>(sep + 1));
        dir[sep + 1] = 0;
        UpperInPlace(dir, archive->charCode);
        if (KraChangeDir(archive, dir, 1, nullptr) != 0) return -1;
    }
    // The search remembers its own directory and the archive's is put back, so a search does not
    // move the current directory, and later changes of directory do not disturb the search.
    search->dir = archive->currentDir;
    archive->currentDir = saved;
    search->archive = archive;
    search->candidate = 0;
    // The first result is found the same way as the later ones, from candidate 0. With no match
    // the call returns -1.
    return KraFindNext(search, info);
}

// Candidates are numbered 0 for ".", 1 for ".." and k for table entry k - 2, so a directory with 3
// entries has 0 to 4. search->candidate holds the next number to try, and each call goes on from
// there.
int KraFindNext(KraSearch* search, FileFindInfo* info) {
    KraArchive* a = search->archive;
    if (a == nullptr || search->dir == nullptr) return -1;
    bool root = ReadLe32(search->dir + 4) == kKraNone;
    const uint8_t* first = nullptr;
    uint32_t count = 0;
    // If the entries cannot be reached, the search still offers the dot names and then ends.
    if (!DirEntries(a, search->dir, &first, &count)) count = 0;
    int step = KraFileEntrySize(a->header.version);
    for (int64_t c = search->candidate; c < static_cast<int64_t>(count) + 2; ++c) {
        if (c < 2) {
            // The root has no parent, so ".." is not listed there.
            if (c == 1 && root) continue;
            const char* dots = c == 0 ? "." : "..";
            // The dot names must fit the pattern too: "*" finds both, while "*.TXT" finds neither.
            if (!MatchKraWildcard(dots, search->pattern, a->charCode)) continue;
            // Stored before returning, so the next call starts behind this match. info may be
            // null, in which case the search just advances.
            search->candidate = static_cast<int32_t>(c + 1);
            if (info != nullptr) {
                std::memset(info, 0, sizeof(*info));
                std::strcpy(info->name, dots);
                info->isDirectory = 1;
            }
            return 0;
        }
        const uint8_t* raw = first + (c - 2) * step;
        KraFileEntry e;
        ParseEntry(a, raw, &e);
        const uint8_t* name = NameAt(a, e.nameOffset);
        if (name == nullptr) continue;
        // Matches the upper-case form that directly follows the 4-byte head; the caller is given
        // the stored spelling below.
        if (!MatchKraWildcard(reinterpret_cast<const char*>(name + 4), search->pattern, a->charCode)) continue;
        search->candidate = static_cast<int32_t>(c + 1);
        if (info != nullptr) {
            std::memset(info, 0, sizeof(*info));
            const char* stored = reinterpret_cast<const char*>(name + 4 + ReadLe16(name) * 4);
            // A name longer than the field is cut, with one byte kept for the terminator.
            size_t n = strnlen(stored, sizeof(info->name) - 1);
            std::memcpy(info->name, stored, n);
            info->name[n] = 0;
            info->isDirectory = (e.attributes & kKraAttrDirectory) ? 1 : 0;
            info->sizeLow = static_cast<int32_t>(e.dataSize);
            info->sizeHigh = 0;
            FillTime(e.creationTime, info->creationTime);
            FillTime(e.writeTime, info->lastWriteTime);
        }
        return 0;
    }
    // Puts the search past its last candidate, so further calls return -1 without scanning again.
    search->candidate = static_cast<int32_t>(count) + 2;
    return -1;
}
