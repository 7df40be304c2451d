// Core runtime: lifecycle and the call lock, the tracked allocator, the log,
// handles and the string and number helpers every other module uses.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "krlib/KrLib.h"

// ================================================================ memory
// Every block carries an allocation record in front of the caller's bytes
// and is listed until it is freed. file may be null; otherwise it is a
// source name that does not change (a literal: its record text is kept by
// address).
//
// The record: links are pointer width, the mirror copies every field before
// it, and the whole record is a multiple of 16 bytes so that caller memory
// keeps the heap's 16-byte alignment.
struct AllocHeader {
    char file[16];             // last 15 characters of the source name, terminated
    uint16_t id;               // serial number, wraps at 65536
    uint16_t line;             // caller's line, truncated to 16 bits
    int32_t size;              // bytes the caller asked for
    AllocHeader* next;         // next older block, or the sentinel
    AllocHeader* prev;         // next newer block, null for the newest
    unsigned char mirror[40];  // copy of the 40 bytes above
    uint64_t capacity;         // bytes the record and its block occupy (at least size + header)
    unsigned char pad[8];
};
constexpr int MEM_HEADER_SIZE = 96;
constexpr int MEM_MIRRORED_BYTES = 40;

void* MemAlloc(int size, const char* file, int line);
void* MemAllocZero(int size, const char* file, int line);
void* MemRealloc(void* block, int size, const char* file, int line);
void MemFree(void* block);
// Allocations that record the calling file and line, so that the dump names
// where every live block came from. Library code allocates through these.
#define MEM_ALLOC(size) MemAlloc((size), __FILE__, __LINE__)
#define MEM_ALLOC_ZERO(size) MemAllocZero((size), __FILE__, __LINE__)
#define MEM_REALLOC(block, size) MemRealloc((block), (size), __FILE__, __LINE__)
// Lists every live block in the log.
void MemDump();
// Gives back to the system the freed blocks kept for reuse.
void MemReleaseKeptBlocks();
// 0 when every record is intact, -1 at the first damaged one.
int MemCheck();

struct MemStats {
    int totalSize;
    int blockCount;
};
// Totals of the live blocks (what MemDump's last line shows).
MemStats MemGetStats();

// Debug switches of the allocator (all 0 at start).
struct MemDebugSwitches {
    int sizeFilter;   // negative: log every operation; else log blocks of this size
    int logAll;       // 1: log every operation
    int printTotals;  // 1: totals line after every operation
    int checkEach;    // 1: MemCheck during every operation
};
void MemSetDebugSwitches(const MemDebugSwitches& switches);

// ================================================================ log
// Always returns -1 so that error paths can return the result.
int LogWrite(const char* text);
int LogPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// UTF-16 format; %s and %ls take UTF-16 strings, %hs takes a narrow string.
void LogPrintfW(const char16_t* format, ...);
int LogIndent();
int LogUnindent();
// The log folder for this run (InitLibrary): the one SetLogFolder chose,
// else currentFolder; then OpenLogFile. SetLogFolder itself (KrLib.h) also
// moves the log at once, which tests use to log into a scratch folder.
void StartLog(const char* currentFolder);
int OpenLogFile();

// ================================================================ lifecycle and lock
struct LibraryState {
    int initialised;
    int initInProgress;
    int ending;
    int comInitialised;
    int perfCounterAvailable;
    int64_t perfFrequency;
    void* dwmModule;
    void* dwmEnableComposition;
    char logFolder[260];   // the current directory at InitLibrary, restored by EndLibrary
    uint32_t ownerThread;  // the thread that called InitLibrary; 0 when not started
};
extern LibraryState g_Library;

void EnterApiLock();
void LeaveApiLock();
// Thread id of the lock's owner, 0xFFFFFFFF when free.
uint32_t ApiLockOwner();

// Closes the 4096 events and the guard; the next EnterApiLock creates them again.
void DestroyApiLock();
// Number of threads queued for the lock (0 to 4096).
int ApiLockWaiterCount();
// How many times the calling thread holds the lock (0 when it does not):
// 1 inside a public call made by the program, more inside calls the library
// makes to its own public calls.
int ApiLockDepth();

// Holds the ApiLock for the scope of a public call, so that calls made from
// several threads run one after another. Every public call starts with one:
//     int SomePublicCall(int x) { ApiCallScope scope; ... }
struct ApiCallScope {
    ApiCallScope() { EnterApiLock(); }
    ~ApiCallScope() { LeaveApiLock(); }
    ApiCallScope(const ApiCallScope&) = delete;
    ApiCallScope& operator=(const ApiCallScope&) = delete;
};

// The window, its messages and the presentation of the screen belong to the
// thread that called InitLibrary: 0 on that thread (and before the start);
// from another thread the call is logged as refused and -1 returned.
int CheckLibraryThread(const char* call);

// The library module installs its shut-down sequence (the body of
// EndLibrary) at start-up, so that FatalExit, called from any module, can
// take the library down. Null: FatalExit only logs and ends the process.
void SetShutdownSequence(int (*sequence)());

// Logs the text and a line feed, shuts the library down, destroys the lock and
// ends the process with exit code 0xFFFFFFFF.
[[noreturn]] void FatalExit(const char* text);
[[noreturn]] void FatalExitf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ================================================================ the public text encoding
// Texts and paths crossing the public calls are in the encoding chosen by
// SetTextEncoding; inside, everything is CP932. A public call that takes a
// text holds it in a PublicText for the call:
//     int SomeCall(const char* path) { ApiCallScope scope; PublicText p(path); ... p.text() ... }
// Characters CP932 lacks become the geta mark. A null text stays null. Only
// the outermost public call converts: texts the library passes to its own
// public calls are CP932 already.
class PublicText {
public:
    explicit PublicText(const char* text, int length = -1);
    ~PublicText();
    PublicText(const PublicText&) = delete;
    PublicText& operator=(const PublicText&) = delete;
    const char* text() const { return text_; }
    // Bytes of the CP932 text (the caller's length, converted).
    int length() const { return length_; }

private:
    const char* text_;
    int length_;
    char* converted_;  // MemAlloc block when the text was converted
};
// A CP932 string returned by a public call, in the caller's encoding. A
// converted string lives in one of 16 slots of up to 1023 bytes that the
// following conversions reuse in turn.
const char* CallerText(const char* text);
int GetTextEncoding();

// ================================================================ handles
using Handle = int32_t;

enum HandleType : int {
    HTYPE_GRAPH = 1,
    HTYPE_SOUND = 2,
    HTYPE_MOVIE = 3,
    HTYPE_FONT = 4,
    HTYPE_MASK = 5,
    HTYPE_NETWORK = 6,
    HTYPE_KEYINPUT = 7,
    HTYPE_MUSIC = 8,
    HTYPE_LIGHT = 9,
    HTYPE_MODEL = 10,
    HTYPE_SOFTIMAGE = 11,
    HTYPE_SHADER = 12,
    HTYPE_SOFTSOUND = 13,
    HTYPE_VERTEXBUFFER = 14,
    HTYPE_INDEXBUFFER = 15,
};

// Handle layout: bit 31 clear, bits 27-30 type, bits 16-26 check, bits 0-15 index.
constexpr int HANDLE_CHECK_LIMIT = 2048;
constexpr int32_t HANDLE_TYPE_MASK = 0x78000000;
constexpr int32_t HANDLE_CHECK_MASK = 0x07FF0000;
constexpr int32_t HANDLE_INDEX_MASK = 0x0000FFFF;

constexpr Handle MakeHandle(int type, int check, int index) { return ((check | (type << 11)) << 16) | index; }
constexpr int HandleIndexOf(Handle h) { return h & HANDLE_INDEX_MASK; }
constexpr int HandleCheckOf(Handle h) { return (h & HANDLE_CHECK_MASK) >> 16; }
constexpr int HandleTypeOf(Handle h) { return (h & HANDLE_TYPE_MASK) >> 27; }

// One table per resource kind. Every object kept in a table starts with an
// int32 field holding its check number (the allocating calls fill it in).
struct HandleTable {
    void** slots;   // capacity object pointers; null marks a free slot
    int count;      // live objects
    int area;       // one past the highest slot that may be in use
    int nextCheck;  // 0 to 2047
    int capacity;
    int type;       // HandleType code
    int ownsSlots;  // 1 when slots came from MemAllocZero in InitHandleTable
};

// Clears the table. storage holds capacity pointers; null has the slot array
// allocated here (freed by EndHandleTable). Returns 0, or -1 when the array
// cannot be allocated.
int InitHandleTable(HandleTable* table, int type, int capacity, void** storage);
// Frees an owned slot array and clears the record (objects are not freed).
void EndHandleTable(HandleTable* table);
// Grows an owned slot array to newCapacity (new slots free); 0 or -1.
int GrowHandleTable(HandleTable* table, int newCapacity);

// The object for h, or null when h is negative, of another type, outside
// the table, free or stale.
void* HandleTableGet(const HandleTable* table, Handle h);
// The handle of the live object in a slot, -1 when the slot is free.
Handle HandleTableHandleOf(const HandleTable* table, int index);

// Graphics rule: append at area until the table has been filled to its end
// once, then the lowest free slot. The object (objectSize bytes, cleared)
// gets check = nextCheck. Returns the handle and the object through *object,
// or -1 when the table is full or the object cannot be allocated; callers
// with their own message test count == capacity first.
Handle HandleTableAllocate(HandleTable* table, int objectSize, void** object);
// Font rule: the lowest free slot. reuseCheck 0..2047 gives the object that
// check number instead of the counter's; -1 takes the counter.
Handle HandleTableAllocateLowest(HandleTable* table, int objectSize, void** object, int reuseCheck);
// Frees the object in the slot, clears it and shrinks area past trailing
// free slots. A free or out-of-range slot is ignored.
void HandleTableRelease(HandleTable* table, int index);
// Calls deleteCall with the handle of every live object in slots 0..area-1.
void HandleTableDeleteAll(HandleTable* table, int (*deleteCall)(Handle));

// Doubly linked list of live handles between two sentinel nodes.
struct HandleListNode {
    int32_t handle;  // -1 in the sentinels
    void* data;      // the object, null in the sentinels
    HandleListNode* prev;
    HandleListNode* next;
};
void InitHandleList(HandleListNode* first, HandleListNode* last);
// Fills node with handle and data and links it directly after 'after'.
void AddHandleList(HandleListNode* after, HandleListNode* node, Handle handle, void* data);
void RemoveHandleList(HandleListNode* node);

// ================================================================ little-endian fields
// Fields of file images, read byte by byte whatever the host's byte order.
inline uint16_t ReadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t ReadLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline float ReadLeFloat(const uint8_t* p) {
    uint32_t bits = ReadLe32(p);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// ================================================================ strings and numbers
// Character set code: 0 unset (Shift-JIS), 1 Shift-JIS, 2 Korean,
// 3 traditional Chinese, 4 simplified Chinese.
extern int g_CharSet;

// 1 when the byte starts a two-byte character in the given character set
// (inline: path and text scans ask it of every byte).
inline int IsLeadByte(const char* byte, int charSet) {
    const unsigned char b = static_cast<unsigned char>(*byte);
    switch (charSet) {
    case 2:
    case 3:
    case 4: return b >= 0x80 ? 1 : 0;
    default: return ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC)) ? 1 : 0;
    }
}
inline int IsLeadByte(const unsigned char* byte, int charSet) {
    return IsLeadByte(reinterpret_cast<const char*>(byte), charSet);
}

// Searches and case folding step over two-byte characters (g_CharSet).
char* StrFindChar(const char* text, int byte);
void StrUpper(char* text);
char* StrCopy(char* dest, const char* src);
// At most n bytes, then a terminator (dest holds n + 1); n <= 0 gives "".
char* StrCopyN(char* dest, const char* src, int n);
char* StrCat(char* dest, const char* src);
int StrLen(const char* text);
// 1 when the path's last character is a one-byte '\' or '/' (a two-byte
// character whose second byte is 0x5C, such as 表 or ソ, is not one).
int PathEndsWithSeparator(const char* path);
// Comparisons answer 0 for equal, 1 for different.
int StrEqual(const char* a, const char* b);
int StrEqualNoCase(const char* a, const char* b);
// Compares exactly n bytes, terminators included.
int StrEqualN(const char* a, const char* b, int n);
// First occurrence, byte-wise; null when absent or when text is empty.
char* StrFind(const char* text, const char* pattern);

char16_t* WStrCopy(char16_t* dest, const char16_t* src);
char16_t* WStrCopyN(char16_t* dest, const char16_t* src, int n);
char16_t* WStrCat(char16_t* dest, const char16_t* src);
int WStrLen(const char16_t* text);
int WStrEqual(const char16_t* a, const char16_t* b);

void MemFill(void* dest, int value, size_t size);
void MemCopy(void* dest, const void* src, size_t size);
void MemMove(void* dest, const void* src, size_t size);
int MemEqual(const void* a, const void* b, size_t size);

// Digits in radix 2..36 (a..z above 9), '-' for negatives; returns buffer
// (at least 66 bytes). Another radix gives "".
char* IntToText(int value, char* buffer, int radix);
// First number in the text (skipping to a digit or '-'); -1 when none.
int TextToInt(const char* text);
// Strict decimal reader: [-]digits[.digits][e[+|-]digits]; anything else is 0.
float TextToFloat(const char* text);
// The reference digit summation in extended precision that TextToFloat matches.
float TextToFloatBySummation(const char* text);
// The plain decimal at the start of text (up to end, or the terminator when
// end is null): the number of characters it takes and in *out the float
// TextToFloat gives for exactly those characters; 0 when there is none or
// its float is not had this quick way (TextToFloat then sums the digits).
int ReadPlainDecimal(const char* text, const char* end, float* out);
// Truncation toward zero; NaN and out-of-range values give INT32_MIN.
int FloatToInt(float value);
int DoubleToInt(double value);
int AbsI(int value);

struct UInt128 {
    uint64_t low;
    uint64_t high;
};
void Mul64To128(uint64_t a, uint64_t b, UInt128* result);
// quotient = dividend / divisor; a zero divisor gives 0.
void Div128By64(const UInt128* dividend, uint64_t divisor, UInt128* quotient);
