// The active stream table, the plain file layer (direct and threaded mode),
// the reader tables and the memory stream.
#include "file/file.h"

#include <cstring>

#include "core/core.h"
#include "platform/kernel/kernel.h"

namespace {

// ---------------------------------------------------------------- plain layer record
enum WinFileCommand : int32_t {
    kCommandOpen = 0,
    kCommandRead = 2,
    kCommandSeek = 3,
    kCommandEnd = 4,
};

// State of one open file, in one of two modes. In direct mode the caller's thread does the reads
// itself through file; in threaded mode file stays null and a service thread owns threadFile,
// taking one command at a time from the fields below. WinFileOpen allocates it zeroed, so handles
// not yet made are null and its cleanup can test for that.
struct WinFile {
    K_HANDLE file;  // direct mode
    int32_t threaded;
    int32_t cacheFlag;
    int32_t blockFlag;
    int32_t asyncFlag;
    int32_t endFlag;
    // Logical position that tell, seek and the clamping of reads use. In threaded mode it moves on
    // as soon as a read is queued, before the bytes have arrived.
    int32_t position;
    int32_t size;
    int32_t hostPosition;  // direct mode: where the host file stands; seeks move it at the next read

    // threaded mode
    K_HANDLE thread;
    uint32_t threadId;
    K_HANDLE threadFile;
    // Manual-reset, set by the caller to hand over a command and reset by the service thread when
    // it wakes.
    K_HANDLE requestEvent;
    // Manual-reset, set while the thread is idle. The command fields may be written only while it
    // is set, as the thread reads them while it works.
    K_HANDLE doneEvent;
    int32_t command;
    int32_t threadEnded;
    int32_t openFailed;
    char path[260];
    void* readDestination;
    int32_t readOffset;
    int32_t readBytes;
    int32_t seekTarget;
};

WinFile* ToWinFile(StreamValue stream) { return reinterpret_cast<WinFile*>(stream); }

// Manual-reset gate the service threads pass before each read: made open by
// the first HoldThreadedFileReads call, null (never held) until then.
K_HANDLE g_ThreadedReadGate = nullptr;

// Waits for the previous command, then hands the next one to the thread.
void IssueCommand(WinFile* f, int32_t command) {
    // The wait keeps a running command's fields from being overwritten. doneEvent is reset here,
    // before the request is raised, because a caller that waits on it right after this call could
    // otherwise pass on the old signal before the thread has woken.
    K_WaitForSingleObject(f->doneEvent, K_INFINITE);
    f->command = command;
    K_ResetEvent(f->doneEvent);
    K_SetEvent(f->requestEvent);
}

// Same handshake as IssueCommand, with the parameters written between the wait and the request. It
// returns once the read is queued; the destination has to stay valid until doneEvent is set again.
void IssueRead(WinFile* f, void* destination, int32_t offset, int32_t bytes) {
    K_WaitForSingleObject(f->doneEvent, K_INFINITE);
    f->readDestination = destination;
    f->readOffset = offset;
    f->readBytes = bytes;
    f->command = kCommandRead;
    K_ResetEvent(f->doneEvent);
    K_SetEvent(f->requestEvent);
}

void IssueSeek(WinFile* f, int32_t target) {
    K_WaitForSingleObject(f->doneEvent, K_INFINITE);
    f->seekTarget = target;
    f->command = kCommandSeek;
    K_ResetEvent(f->doneEvent);
    K_SetEvent(f->requestEvent);
}

void WaitThreadEnd(K_HANDLE thread) {
    // Polls the exit code, giving up the time slice between looks. A thread that returned
    // K_STILL_ACTIVE as its own result would never seem to end; FileServiceThread returns 1. A
    // failing query also ends the loop.
    uint32_t code = K_STILL_ACTIVE;
    while (K_GetExitCodeThread(thread, &code) && code == K_STILL_ACTIVE) K_Sleep(0);
}

// Body of the thread behind a threaded stream: sleeps until requestEvent, runs the one command
// stored in the record, then sets doneEvent. It leaves the loop after a failed open or an end
// command, and the record must outlive it.
uint32_t FileServiceThread(void* parameter) {
    WinFile* f = static_cast<WinFile*>(parameter);
    for (;;) {
        K_WaitForSingleObject(f->requestEvent, K_INFINITE);
        K_ResetEvent(f->requestEvent);
        K_ResetEvent(f->doneEvent);
        switch (f->command) {
        case kCommandOpen:
            f->threadFile =
                K_CreateFileA(f->path, K_GENERIC_READ, 0, nullptr, K_OPEN_EXISTING, K_FILE_ATTRIBUTE_NORMAL, nullptr);
            if (f->threadFile == K_INVALID_HANDLE_VALUE) {
                f->threadFile = nullptr;
                // Set before doneEvent, so that WinFileOpen finds it when its wait returns.
                f->openFailed = 1;
                K_SetEvent(f->doneEvent);
                f->threadEnded = 1;
                return 1;
            }
            break;
        case kCommandRead: {
            // While the gate is held the read stays pending and doneEvent stays unset, so a later
            // seek, read or close on the same stream waits as well. Opens and seeks do not pass
            // the gate themselves.
            if (g_ThreadedReadGate != nullptr) K_WaitForSingleObject(g_ThreadedReadGate, K_INFINITE);
            // Each read carries its own absolute offset, so it does not depend on where an earlier
            // command left the file pointer.
            K_SetFilePointer(f->threadFile, f->readOffset, nullptr, K_FILE_BEGIN);
            uint32_t done = 0;
            K_ReadFile(f->threadFile, f->readDestination, static_cast<uint32_t>(f->readBytes), &done, nullptr);
            break;
        }
        case kCommandSeek: K_SetFilePointer(f->threadFile, f->seekTarget, nullptr, K_FILE_BEGIN); break;
        case kCommandEnd:
        // An unknown command number ends the thread just as kCommandEnd does.
        default:
            if (f->threadFile != nullptr) {
                K_CloseHandle(f->threadFile);
                f->threadFile = nullptr;
            }
            K_SetEvent(f->doneEvent);
            // The record is still written after doneEvent is set. That is why the closing side
            // waits for the thread itself, and not just for the event, before it frees the record.
            f->threadEnded = 1;
            return 1;
        }
        K_SetEvent(f->doneEvent);
    }
}

// Target of a seek, in 64 bits so that no sum wraps.
int64_t SeekTarget(const WinFile* f, int offset, int origin) {
    // Origin 1 counts from the position, 2 from the end, and any other value from the start.
    // Position 2000000000 plus offset 1000000000 gives 3000000000 here, which WinFileSeek can then
    // refuse.
    if (origin == 1) return static_cast<int64_t>(f->position) + offset;
    if (origin == 2) return static_cast<int64_t>(f->size) + offset;
    return offset;
}

// The whole elements of a read that the file still holds; 0 ends the read.
int ClampElements(WinFile* f, unsigned elementSize, int count) {
    if (f->position >= f->size || count <= 0) {
        f->endFlag = 1;
        return 0;
    }
    int64_t left = static_cast<int64_t>(f->size) - f->position;
    // With size 10, position 4 and three elements of 4 bytes, 12 is more than the 6 left, so count
    // becomes 1. The next read finds 2 bytes, less than one element, gets 0 and raises endFlag. An
    // elementSize of 0 never reaches the division, as its product is 0.
    if (static_cast<int64_t>(elementSize) * count > left) count = static_cast<int>(left / elementSize);
    if (count == 0) f->endFlag = 1;
    return count;
}

// Fills info from a search result; a null info is accepted for callers that want only the handle
// or the result. Names too long for the field are cut to leave room for the terminator.
void CopyFindData(const K_WIN32_FIND_DATAA& data, FileFindInfo* info) {
    if (info == nullptr) return;
    std::memset(info, 0, sizeof(*info));
    size_t n = strnlen(data.fileName, sizeof(info->name) - 1);
    std::memcpy(info->name, data.fileName, n);
    info->name[n] = 0;
    info->isDirectory = (data.fileAttributes & K_FILE_ATTRIBUTE_DIRECTORY) ? 1 : 0;
    info->sizeLow = static_cast<int32_t>(data.fileSizeLow);
    info->sizeHigh = static_cast<int32_t>(data.fileSizeHigh);
    const K_FILETIME* times[2] = {&data.creationTime, &data.lastWriteTime};
    int32_t* out[2] = {info->creationTime, info->lastWriteTime};
    for (int i = 0; i < 2; ++i) {
        K_FILETIME local{};
        K_SYSTEMTIME st{};
        // Times are given as local time. If a conversion fails, its six numbers stay 0 from the
        // memset above.
        if (!K_FileTimeToLocalFileTime(times[i], &local) || !K_FileTimeToSystemTime(&local, &st)) continue;
        out[i][0] = st.year;
        out[i][1] = st.month;
        out[i][2] = st.day;
        out[i][3] = st.hour;
        out[i][4] = st.minute;
        out[i][5] = st.second;
    }
}

// ---------------------------------------------------------------- memory stream
MemStream* ToMem(StreamValue data) { return reinterpret_cast<MemStream*>(data); }

int MemStreamTell(StreamValue data) { return ToMem(data)->position; }

int MemStreamSeek(StreamValue data, int offset, int origin) {
    MemStream* m = ToMem(data);
    int64_t target = offset;
    if (origin == 1) target += m->position;
    else if (origin == 2) target += m->size;
    // Out-of-range targets are clamped where WinFileSeek refuses them: at size 100 and position
    // 90, an offset of 20 from the position lands on 100. The seek therefore reports success in
    // each case.
    if (target > m->size) target = m->size;
    if (target < 0) target = 0;
    m->position = static_cast<int32_t>(target);
    m->endFlag = 0;
    return 0;
}

int MemStreamRead(void* buffer, unsigned elementSize, int count, StreamValue data) {
    MemStream* m = ToMem(data);
    // The end flag goes up only when a read starts at the end, not when a read reaches it.
    if (m->position >= m->size) {
        m->endFlag = 1;
        return 0;
    }
    if (count <= 0 || elementSize == 0) return 0;
    int64_t left = static_cast<int64_t>(m->size) - m->position;
    const uint8_t* src = static_cast<const uint8_t*>(m->data) + m->position;
    if (static_cast<int64_t>(elementSize) * count > left) count = static_cast<int>(left / elementSize);
    // For example, with 2 bytes left and elements of 4, the 2 bytes are copied and 1 is returned,
    // so the return value does not show that the element is short; the position does.
    // ClampElements differs here and gives 0 for such a rest.
    if (count == 0) {
        // Fewer bytes than one element: hand over what is left as one element.
        std::memcpy(buffer, src, static_cast<size_t>(left));
        m->position = m->size;
        m->endFlag = 0;
        return 1;
    }
    size_t bytes = static_cast<size_t>(elementSize) * static_cast<size_t>(count);
    std::memcpy(buffer, src, bytes);
    m->position += static_cast<int32_t>(bytes);
    m->endFlag = 0;
    return count;
}

int MemStreamEof(StreamValue data) { return ToMem(data)->endFlag; }

// Memory reads are complete when they return, so there is nothing to wait for.
int MemStreamIdleCheck(StreamValue) { return 1; }

int MemStreamClose(StreamValue data) {
    // Frees the record alone; the data it points at still belongs to whoever passed it to
    // OpenMemStream.
    MemFree(ToMem(data));
    return 0;
}

// ---------------------------------------------------------------- reader table over the streams
int FileDataTell(StreamValue data) { return StreamTell(data); }
int FileDataSeek(StreamValue data, int offset, int origin) { return StreamSeek(data, offset, origin); }
int FileDataRead(void* buffer, unsigned elementSize, int count, StreamValue data) {
    return StreamRead(buffer, elementSize, count, data);
}
int FileDataEof(StreamValue data) { return StreamEof(data); }
int FileDataIdleCheck(StreamValue data) { return StreamIdleCheck(data); }
int FileDataClose(StreamValue data) { return StreamClose(data); }

// Both tables are filled by position, so the order here must follow the fields of StreamDataOps.
// These entries go through the Stream functions, and so reach whichever table is active at the
// time of the call.
constexpr StreamDataOps kFileStreamDataOps = {FileDataTell, FileDataSeek,      FileDataRead,
                                              FileDataEof,  FileDataIdleCheck, FileDataClose};
constexpr StreamDataOps kMemStreamDataOps = {MemStreamTell, MemStreamSeek,      MemStreamRead,
                                             MemStreamEof,  MemStreamIdleCheck, MemStreamClose};

struct StreamState {
    StreamFunctions active;
};
// The archive layer is in place from the start, so that files open even
// before InitLibrary has run.
StreamState g_Stream = {{ArchiveStreamOpen, ArchiveStreamClose, ArchiveStreamTell, ArchiveStreamSeek, ArchiveStreamRead,
                         ArchiveStreamEof, ArchiveStreamIdleCheck, ArchiveStreamChDir, ArchiveStreamGetDir,
                         ArchiveStreamFindFirst, ArchiveStreamFindNext, ArchiveStreamFindClose}};

}  // namespace

// ================================================================ stream table
int SetStreamFunctions(const StreamFunctions* table) {
    // The table is copied, so the caller's need not live on; null puts the archive layer back.
    // Streams do not remember which table opened them: after a switch, calls on an already open
    // stream go to the new table, so close streams before switching.
    g_Stream.active = table != nullptr ? *table : g_ArchiveStreamFunctions;
    return 0;
}

StreamFunctions GetStreamFunctions() { return g_Stream.active; }

// This and the wrappers below call the active entry without a null check, so a replacement table
// must fill each entry that will be used.
StreamValue StreamOpen(const char* path, int cacheFlag, int blockFlag, int asyncFlag) {
    return g_Stream.active.open(path, cacheFlag, blockFlag, asyncFlag);
}
int StreamClose(StreamValue stream) { return g_Stream.active.close(stream); }
int StreamTell(StreamValue stream) { return g_Stream.active.tell(stream); }
int StreamSeek(StreamValue stream, int offset, int origin) { return g_Stream.active.seek(stream, offset, origin); }
int StreamRead(void* buffer, unsigned elementSize, int elementCount, StreamValue stream) {
    return g_Stream.active.read(buffer, elementSize, elementCount, stream);
}
int StreamEof(StreamValue stream) { return g_Stream.active.eof(stream); }
int StreamIdleCheck(StreamValue stream) { return g_Stream.active.idleCheck(stream); }
int StreamChDir(const char* path) { return g_Stream.active.chDir(path); }
int StreamGetDir(char* buffer) { return g_Stream.active.getDir(buffer); }
StreamValue StreamFindFirst(const char* pattern, FileFindInfo* info) {
    return g_Stream.active.findFirst(pattern, info);
}
int StreamFindNext(StreamValue search, FileFindInfo* info) { return g_Stream.active.findNext(search, info); }
int StreamFindClose(StreamValue search) { return g_Stream.active.findClose(search); }

// ================================================================ reader tables
StreamDataOps FileStreamDataOps = kFileStreamDataOps;
StreamDataOps MemStreamDataOps = kMemStreamDataOps;

// Puts both writable tables back to their built-in entries, undoing any replacement made in them.
void SetupStreamDataOps() {
    FileStreamDataOps = kFileStreamDataOps;
    MemStreamDataOps = kMemStreamDataOps;
}

// Wraps the caller's memory without copying it, so data must stay valid until the stream is
// closed. A negative size becomes 0, which makes the first read report the end. Returns null when
// the record cannot be allocated.
MemStream* OpenMemStream(const void* data, int size) {
    MemStream* m = static_cast<MemStream*>(MEM_ALLOC(sizeof(MemStream)));
    if (m == nullptr) return nullptr;
    m->data = data;
    m->size = size < 0 ? 0 : size;
    m->position = 0;
    m->endFlag = 0;
    return m;
}

// ================================================================ plain layer
namespace {

// Opens a file for reading with its size. What is not a regular file, and a
// file longer than the 32-bit positions reach, is refused with a log line.
K_HANDLE OpenForReading(const char* path, int32_t* size) {
    uint64_t fullSize = 0;
    K_HANDLE file = K_CreateFileSizedA(path, K_GENERIC_READ, K_FILE_SHARE_READ, nullptr, K_OPEN_EXISTING,
                                       K_FILE_ATTRIBUTE_NORMAL, nullptr, &fullSize);
    if (file == K_INVALID_HANDLE_VALUE) {
        // Other failures, such as a missing file, stay silent and just return the invalid handle.
        if (K_GetLastError() == K_ERROR_BAD_FILE_TYPE) LogPrintf("%s は通常のファイルではないため開けません", path);
        return K_INVALID_HANDLE_VALUE;
    }
    // A file of exactly 2147483647 bytes still opens. *size is written only on success.
    if (fullSize > static_cast<uint64_t>(INT32_MAX)) {
        K_CloseHandle(file);
        LogPrintf("%s はサイズが 2GB を超えるため開けません", path);
        return K_INVALID_HANDLE_VALUE;
    }
    *size = static_cast<int32_t>(fullSize);
    return file;
}

}  // namespace

// Returns 0 on failure, unlike WinFileFindFirst, which returns -1. asyncFlag selects the mode: 0
// reads on the caller's thread, anything else starts a service thread for this file.
StreamValue WinFileOpen(const char* path, int cacheFlag, int blockFlag, int asyncFlag) {
    if (asyncFlag == 0) {
        // The size comes with the open (taken on the opened file); the
        // record is made only for a file that opened, as most tried names
        // are missing.
        int32_t size = 0;
        K_HANDLE file = OpenForReading(path, &size);
        if (file == K_INVALID_HANDLE_VALUE) return 0;
        WinFile* f = static_cast<WinFile*>(MEM_ALLOC_ZERO(sizeof(WinFile)));
        if (f == nullptr) {
            K_CloseHandle(file);
            return 0;
        }
        f->cacheFlag = cacheFlag;
        f->blockFlag = blockFlag;
        f->file = file;
        f->size = size;
        return reinterpret_cast<StreamValue>(f);
    }

    WinFile* f = static_cast<WinFile*>(MEM_ALLOC_ZERO(sizeof(WinFile)));
    if (f == nullptr) return 0;
    f->cacheFlag = cacheFlag;
    f->blockFlag = blockFlag;
    f->asyncFlag = asyncFlag;

    // Threaded mode: probe the size with a direct open first.
    f->threaded = 1;
    // The path must fit with its terminator, so 259 bytes is the longest accepted.
    if (std::strlen(path) >= sizeof(f->path)) {
        MemFree(f);
        return 0;
    }
    K_HANDLE probe = OpenForReading(path, &f->size);
    if (probe == K_INVALID_HANDLE_VALUE) {
        MemFree(f);
        return 0;
    }
    // Closed before the thread opens the file again, since that open asks for a share mode of 0
    // and could clash with a handle still held here.
    K_CloseHandle(probe);
    std::memcpy(f->path, path, std::strlen(path) + 1);

    f->requestEvent = K_CreateEventA(nullptr, 1, 0, nullptr);
    // Starts out set, so that the wait in the first IssueCommand passes at once.
    f->doneEvent = K_CreateEventA(nullptr, 1, 1, nullptr);
    if (f->requestEvent != nullptr && f->doneEvent != nullptr)
        f->thread = K_CreateThread(nullptr, 0, FileServiceThread, f, 0, &f->threadId);
    // Also true when either event could not be made, as the thread is then not started and the
    // zeroed handle stays null.
    if (f->thread == nullptr) {
        if (f->requestEvent != nullptr) K_CloseHandle(f->requestEvent);
        if (f->doneEvent != nullptr) K_CloseHandle(f->doneEvent);
        MemFree(f);
        LogWrite("ファイルアクセス専用スレッドの作成に失敗しました\n");
        return 0;
    }

    IssueCommand(f, kCommandOpen);
    // Opening is synchronous even in threaded mode, so that a failure in the thread can still be
    // returned as 0.
    K_WaitForSingleObject(f->doneEvent, K_INFINITE);
    if (f->openFailed) {
        K_CloseHandle(f->requestEvent);
        K_CloseHandle(f->doneEvent);
        WaitThreadEnd(f->thread);
        K_CloseHandle(f->thread);
        LogWrite("ファイルのオープンに失敗しました\n");
        MemFree(f);
        return 0;
    }
    f->position = 0;
    f->endFlag = 0;
    return reinterpret_cast<StreamValue>(f);
}

int WinFileClose(StreamValue stream) {
    WinFile* f = ToWinFile(stream);
    if (f->threaded) {
        // Waits for a queued read first, so the caller's buffer is no longer written once the
        // close returns.
        IssueCommand(f, kCommandEnd);
        K_WaitForSingleObject(f->doneEvent, K_INFINITE);
        WaitThreadEnd(f->thread);
        K_CloseHandle(f->thread);
        K_CloseHandle(f->requestEvent);
        K_CloseHandle(f->doneEvent);
        MemFree(f);
        return -1;
    }
    int result = K_CloseHandle(f->file) ? 0 : -1;
    MemFree(f);
    return result;
}

int WinFileTell(StreamValue stream) { return ToWinFile(stream)->position; }

int WinFileSeek(StreamValue stream, int offset, int origin) {
    WinFile* f = ToWinFile(stream);
    int64_t target = SeekTarget(f, offset, origin);
    // Positions live in 32 bits: a target outside them is refused.
    if (target < 0 || target > 0x7FFFFFFF) return -1;
    if (f->threaded) {
        // Blocks until the previous command is done. Direct mode makes no host call here;
        // WinFileRead moves the file pointer when it needs to.
        IssueSeek(f, static_cast<int32_t>(target));
    }
    // A target past the end of the file is accepted; the next read then returns 0 and raises
    // endFlag.
    f->position = static_cast<int32_t>(target);
    f->endFlag = 0;
    return 0;
}

int WinFileRead(void* buffer, unsigned elementSize, int elementCount, StreamValue stream) {
    WinFile* f = ToWinFile(stream);
    if (elementSize == 0) return 0;
    int count = ClampElements(f, elementSize, elementCount);
    if (count == 0) return 0;
    // Cannot overflow: ClampElements has limited the product to the bytes left, which fit in 31
    // bits.
    uint32_t bytes = elementSize * static_cast<uint32_t>(count);
    if (f->threaded) {
        // Returns with the read only queued. The buffer must stay alive and its contents unused
        // until WinFileIdleCheck gives 1, and the count returned is the one asked for after
        // clamping.
        IssueRead(f, buffer, f->position, static_cast<int32_t>(bytes));
        f->position += static_cast<int32_t>(bytes);
        return count;
    }
    // Reads that follow each other directly find both positions equal and skip the seek call.
    if (f->hostPosition != f->position) {
        if (K_SetFilePointer(f->file, f->position, nullptr, K_FILE_BEGIN) == K_INVALID_SET_FILE_POINTER) return 0;
        f->hostPosition = f->position;
    }
    uint32_t done = 0;
    if (!K_ReadFile(f->file, buffer, bytes, &done, nullptr)) return 0;
    f->hostPosition += static_cast<int32_t>(done);
    f->position += static_cast<int32_t>(bytes);
    // Counts whole elements only: 35 bytes delivered for elements of 10 give 3.
    return static_cast<int>(done / elementSize);
}

int WinFileEof(StreamValue stream) { return ToWinFile(stream)->endFlag ? -1 : 0; }

int WinFileIdleCheck(StreamValue stream) {
    WinFile* f = ToWinFile(stream);
    if (!f->threaded) return 1;
    // A zero timeout only looks at the event, so this can be polled without blocking.
    return K_WaitForSingleObject(f->doneEvent, 0) == K_WAIT_OBJECT_0 ? 1 : 0;
}

void HoldThreadedFileReads(int hold) {
    // Created in the set state, so a first call that releases leaves reads running. The gate is
    // shared by all threaded streams.
    if (g_ThreadedReadGate == nullptr) g_ThreadedReadGate = K_CreateEventA(nullptr, 1, 1, nullptr);
    if (hold) K_ResetEvent(g_ThreadedReadGate);
    else K_SetEvent(g_ThreadedReadGate);
}

int WinFileChDir(const char* path) { return K_SetCurrentDirectoryA(path); }

// Passes 260 as the size, so buffer must have room for that many bytes.
int WinFileGetDir(char* buffer) { return static_cast<int>(K_GetCurrentDirectoryA(260, buffer)); }

// A search that succeeds returns a handle with the first entry already in info; it has to be ended
// with WinFileFindClose.
StreamValue WinFileFindFirst(const char* pattern, FileFindInfo* info) {
    K_WIN32_FIND_DATAA data{};
    K_HANDLE find = K_FindFirstFileA(pattern, &data);
    if (find == K_INVALID_HANDLE_VALUE || find == nullptr) return -1;
    CopyFindData(data, info);
    return reinterpret_cast<StreamValue>(find);
}

int WinFileFindNext(StreamValue search, FileFindInfo* info) {
    K_WIN32_FIND_DATAA data{};
    // Running out of entries and a real error both come back as -1.
    if (!K_FindNextFileA(reinterpret_cast<K_HANDLE>(search), &data)) return -1;
    CopyFindData(data, info);
    return 0;
}

int WinFileFindClose(StreamValue search) { return K_FindClose(reinterpret_cast<K_HANDLE>(search)) ? 0 : -1; }

// Filled by position, so the order must match the fields of StreamFunctions. Passing this table to
// SetStreamFunctions sends the Stream calls straight to plain files.
const StreamFunctions g_WinFileStreamFunctions = {WinFileOpen,   WinFileClose,     WinFileTell,      WinFileSeek,
                                                  WinFileRead,   WinFileEof,       WinFileIdleCheck, WinFileChDir,
                                                  WinFileGetDir, WinFileFindFirst, WinFileFindNext,  WinFileFindClose};
