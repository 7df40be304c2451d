// File access: the replaceable stream table every file read goes through,
// the plain file layer beneath it, the memory stream, the LZ block codec and
// the KRA archive layer that lets archives stand in for directories.
#pragma once

#include <cstddef>
#include <cstdint>

// ================================================================ stream table
// A stream value: the plain layer hands out the address of its record, the
// archive layer 0xF0000000 | slot. 0 means the open failed.
using StreamValue = std::intptr_t;

// What the find operations report about one directory entry. Times are
// local time: year, month, day, hour, minute, second.
struct FileFindInfo {
    char name[260];
    int32_t isDirectory;
    int32_t sizeLow;
    int32_t sizeHigh;
    int32_t creationTime[6];
    int32_t lastWriteTime[6];
};

// The twelve stream operations, in slot order.
struct StreamFunctions {
    StreamValue (*open)(const char* path, int cacheFlag, int blockFlag, int asyncFlag);
    int (*close)(StreamValue stream);
    int (*tell)(StreamValue stream);
    int (*seek)(StreamValue stream, int offset, int origin);
    int (*read)(void* buffer, unsigned elementSize, int elementCount, StreamValue stream);
    int (*eof)(StreamValue stream);
    int (*idleCheck)(StreamValue stream);
    int (*chDir)(const char* path);
    int (*getDir)(char* buffer);
    StreamValue (*findFirst)(const char* pattern, FileFindInfo* info);
    int (*findNext)(StreamValue search, FileFindInfo* info);
    int (*findClose)(StreamValue search);
};

// Copies the table over the active one; null installs the default (the
// archive layer). Returns 0. InitLibrary calls it with null.
int SetStreamFunctions(const StreamFunctions* table);
// The active table (a copy).
StreamFunctions GetStreamFunctions();

// Forwarders to the active table, one per slot.
StreamValue StreamOpen(const char* path, int cacheFlag, int blockFlag, int asyncFlag);
int StreamClose(StreamValue stream);
int StreamTell(StreamValue stream);
int StreamSeek(StreamValue stream, int offset, int origin);  // origin 0 start, 1 current, 2 end
int StreamRead(void* buffer, unsigned elementSize, int elementCount, StreamValue stream);
int StreamEof(StreamValue stream);
int StreamIdleCheck(StreamValue stream);
int StreamChDir(const char* path);
int StreamGetDir(char* buffer);                                        // buffer of 260 bytes
StreamValue StreamFindFirst(const char* pattern, FileFindInfo* info);  // -1 when nothing matched
int StreamFindNext(StreamValue search, FileFindInfo* info);
int StreamFindClose(StreamValue search);

// ================================================================ plain file layer
// asyncFlag 0: direct mode, every operation one system call on the caller's
// thread. asyncFlag 1: threaded mode, a service thread per file performs the
// calls; a read returns at once and its data are in the buffer only once
// WinFileIdleCheck returns 1.
StreamValue WinFileOpen(const char* path, int cacheFlag, int blockFlag, int asyncFlag);
int WinFileClose(StreamValue stream);  // threaded files always give -1
int WinFileTell(StreamValue stream);
int WinFileSeek(StreamValue stream, int offset, int origin);
int WinFileRead(void* buffer, unsigned elementSize, int elementCount, StreamValue stream);
int WinFileEof(StreamValue stream);
int WinFileIdleCheck(StreamValue stream);
// For tests: while held (hold 1), the service threads wait before each read,
// so that a test sees the read still pending; 0 lets them go on. The first
// call must come before any threaded file is opened.
void HoldThreadedFileReads(int hold);
int WinFileChDir(const char* path);
int WinFileGetDir(char* buffer);
StreamValue WinFileFindFirst(const char* pattern, FileFindInfo* info);
int WinFileFindNext(StreamValue search, FileFindInfo* info);
int WinFileFindClose(StreamValue search);
extern const StreamFunctions g_WinFileStreamFunctions;

// ================================================================ reader streams
// The smaller table image and model readers use, with one data value.
struct StreamDataOps {
    int (*tell)(StreamValue data);
    int (*seek)(StreamValue data, int offset, int origin);
    int (*read)(void* buffer, unsigned elementSize, int elementCount, StreamValue data);
    int (*eof)(StreamValue data);
    int (*idleCheck)(StreamValue data);
    int (*close)(StreamValue data);
};
// Over the active stream table; the data value is a stream value opened
// with StreamOpen(path, 0, 1, 0).
extern StreamDataOps FileStreamDataOps;
// Over a MemStream; the data value is the MemStream's address.
extern StreamDataOps MemStreamDataOps;
// Fills both tables in (InitLibrary calls it; they are also filled statically).
void SetupStreamDataOps();

struct MemStream {
    const void* data;  // not owned
    int32_t size;
    int32_t position;
    int32_t endFlag;
};
// A stream over a block of memory (null when the allocation fails); the
// data value for MemStreamDataOps is reinterpret_cast<StreamValue>(result).
MemStream* OpenMemStream(const void* data, int size);

// ================================================================ LZ blocks
// Block: decoded size (4), block size including this head (4), escape byte
// (1), codes. blockBytes is how many bytes may be read at block. Returns
// the decoded size (with no output after checking the head only), or -1
// for a block that is malformed or does not fit. The output must hold the
// decoded size; nothing is written beyond it.
int DecodeLz(const void* block, size_t blockBytes, void* output);
// The first prefixBytes of the block's decoded bytes (fewer when it decodes
// to fewer) into output, without decoding the rest: the bytes written, or -1
// for a block whose head or first codes are malformed.
int DecodeLzPrefix(const void* block, size_t blockBytes, void* output, int prefixBytes);
// Largest block EncodeLz can make from size bytes.
int EncodeLzBound(int size);
// Compresses src into dest (capacity bytes); returns the block size, or -1
// when it does not fit or memory runs out.
int EncodeLz(const void* src, int size, void* dest, int capacity);

// ================================================================ KRA archives
constexpr int kKraKeySize = 12;
constexpr int kKraHeaderSizeV3 = 24;
constexpr int kKraHeaderSizeV4 = 28;
constexpr int kKraDirEntrySize = 16;
constexpr uint32_t kKraNone = 0xFFFFFFFFu;
constexpr uint32_t kKraAttrDirectory = 0x10;

// The 12 scramble bytes from a key string (null or "": the built-in key).
void DeriveKraKey(const char* keyString, uint8_t key[kKraKeySize]);
// The fallback key tried when the derived one does not read "KR".
void DeriveKraSecondKey(uint8_t key[kKraKeySize]);
// XORs count bytes whose first byte sits at fileOffset; returns the key
// index that follows the run. The same call scrambles and unscrambles.
int ScrambleKraBytes(int count, void* buffer, uint32_t fileOffset, const uint8_t key[kKraKeySize]);

// Character code of a code page: 932 -> 1, 949 -> 2, 950 -> 3, 936 -> 4, else 0.
int KraCharCodeFromCodePage(uint32_t codePage);
int KraFileEntrySize(int version);  // 40 for versions 0 and 1, else 44

struct KraNameKey {
    uint8_t name[1024];  // upper case, zero-padded to length * 4 bytes
    uint16_t checksum;
    uint16_t length;  // in 4-byte units
};
// Key of the path component at text (up to the end, '\' or '/'), lead bytes
// by the archive's character code. Returns the bytes of the component, or
// -1 when it does not fit the key.
int MakeKraNameKey(const char* text, int charCode, KraNameKey* key);

struct KraHeader {
    uint16_t magic;
    uint16_t version;
    uint32_t tableSize;
    uint32_t dataOffset;
    uint32_t tableOffset;
    uint32_t fileTableOffset;
    uint32_t dirTableOffset;
    uint32_t codePage;  // version 4 only, else 0
};

// One entry of a directory, as read from the file table.
struct KraFileEntry {
    uint32_t nameOffset;
    uint32_t attributes;
    uint64_t creationTime;  // Windows file times
    uint64_t accessTime;
    uint64_t writeTime;
    uint32_t dataOffset;  // file: in the data area; directory: its KraDirEntry
    uint32_t dataSize;    // decoded size
    uint32_t storedSize;  // LZ block size, kKraNone when stored as is (always for versions 0 and 1)
};

struct KraArchive {
    KraHeader header;
    int charCode;
    StreamValue stream;  // file mode: the archive file (plain layer, threaded)
    uint8_t* image;      // memory mode: the unscrambled image
    uint8_t* tableBlock;
    uint8_t* nameTable;
    uint8_t* fileTable;
    uint8_t* dirTable;
    uint8_t* currentDir;  // the current directory's KraDirEntry
    uint8_t key[kKraKeySize];
    int32_t memoryMode;
    int32_t callerImage;
    int32_t imageSize;
    int64_t sourceSize;  // bytes of the archive file or image
    int32_t inUse;
};

struct KraFile {
    KraArchive* archive;
    KraFileEntry entry;
    uint8_t* decoded;  // compressed files only
    int32_t endFlag;
    int32_t position;
    int64_t dataOffset;  // absolute offset of the data in the archive
};

// Records must start zeroed; CloseKra clears them again. An archive whose
// header or tables are inconsistent (see CheckKraTables) is refused with a
// log line naming the first inconsistency.
int OpenKraFromFile(KraArchive* archive, const char* path, const char* keyString);
// The image is unscrambled in place and scrambled back by CloseKra.
int OpenKraFromMemory(KraArchive* archive, void* image, int size, const char* keyString);
int CloseKra(KraArchive* archive);
// Walks every table of an archive whose tables are in place: each directory
// is reached once from the root, from the directory its parent field names,
// its entries lie in the file table apart from every other directory's,
// every name lies in the name table and matches its search key, and every
// file's data lie inside the archive. 0 when all holds; otherwise -1 and a
// description of the first inconsistency in problem (problemSize bytes).
int CheckKraTables(const KraArchive* archive, char* problem, int problemSize);
// Why the last OpenKraFromFile or OpenKraFromMemory failed ("" after a success).
const char* KraOpenProblem();
// keyOut (may be null) gets the key of the last component tried.
int KraChangeDir(KraArchive* archive, const char* path, int restoreOnFailure, KraNameKey* keyOut);
// 0 and the entry, or -1 when the path names no file of the archive.
int KraFindFileEntry(const char* path, KraArchive* archive, KraFileEntry* entry);
// position: offset of the data in the memory image; size: its size.
int KraGetFileInfo(KraArchive* archive, const char* path, int* position, int* size);
void* KraGetMemoryImage(KraArchive* archive);
// Stored name of an entry (as in the archive, not upper-cased).
const char* KraEntryName(const KraArchive* archive, const KraFileEntry* entry);

int KraFileOpen(KraFile* file, KraArchive* archive, const char* path);
int KraFileRead(KraFile* file, void* buffer, int byteCount);
int KraFileSeek(KraFile* file, int offset, int origin);
int KraFileTell(KraFile* file);
int KraFileEof(KraFile* file);
int KraFileClose(KraFile* file);

struct KraSearch {
    KraArchive* archive;
    uint8_t* dir;       // the directory searched
    int32_t candidate;  // 0 ".", 1 "..", then the entries
    char pattern[260];  // upper case
};
int KraFindFirst(KraSearch* search, KraArchive* archive, const char* path, FileFindInfo* info);
int KraFindNext(KraSearch* search, FileFindInfo* info);
// 1 when name matches pattern ('*', '?'), else 0.
int MatchKraWildcard(const char* name, const char* pattern, int charCode);

// ================================================================ archive layer
constexpr int kMaxArchives = 512;
constexpr int kMaxArchiveStreams = 512;

// The full path of path, upper-cased, '\' as separator; caseKept (may be
// null) gets the same path with the case of its letters kept. 0 / -1.
int NormaliseArchivePath(const char* path, char* out, int outSize, char* caseKept);
// The archive that serves path and the path inside it; adds a reference
// to the archive. 0 / -1 when no archive stands for a directory of path.
int ResolveArchivePath(const char* path, int* archiveIndex, char* innerPath, int innerPathSize);
// Index of the open archive at upperPath (opened from openPath when new),
// with one more reference; -1 when it cannot be opened.
int OpenSharedArchive(int indexHint, const char* upperPath, const char* openPath);
// Gives back one reference (never below 0).
void ReleaseArchiveReference(int index);
KraArchive* GetSharedArchive(int index);
// Closes every archive whose reference count is 0 or less; returns how many.
int ReleaseUnusedArchives();
int CountOpenArchives();
int CountArchiveStreams();

// Settings of the layer (defaults: "KRA", no key string, archives first).
struct ArchiveLayerSettings {
    char extension[16];
    char keyString[64];  // "" for none
    int looseFilesFirst;
};
extern const ArchiveLayerSettings kDefaultArchiveLayerSettings;
void SetArchiveLayerSettings(const ArchiveLayerSettings& settings);

StreamValue ArchiveStreamOpen(const char* path, int cacheFlag, int blockFlag, int asyncFlag);
int ArchiveStreamClose(StreamValue stream);
int ArchiveStreamTell(StreamValue stream);
int ArchiveStreamSeek(StreamValue stream, int offset, int origin);
int ArchiveStreamRead(void* buffer, unsigned elementSize, int elementCount, StreamValue stream);
int ArchiveStreamEof(StreamValue stream);
int ArchiveStreamIdleCheck(StreamValue stream);
int ArchiveStreamChDir(const char* path);
int ArchiveStreamGetDir(char* buffer);
StreamValue ArchiveStreamFindFirst(const char* pattern, FileFindInfo* info);
int ArchiveStreamFindNext(StreamValue search, FileFindInfo* info);
int ArchiveStreamFindClose(StreamValue search);
extern const StreamFunctions g_ArchiveStreamFunctions;
