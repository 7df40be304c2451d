// The log: "Log.txt" in the log folder, opened, appended to and closed for
// every text, each line prefixed with the milliseconds since OpenLogFile and
// the tab indent. Every text also goes to the debugger output.
#include <cstdio>
#include <cstring>

#include "core/core.h"
#include "platform/kernel/kernel.h"

namespace {

// Formats messages, adds the time and indent at the start of a line, and sends the result to the
// log file and the debugger. LogPrintf and LogPrintfW build a text in fixed buffers, cut it if
// needed, end it with a line feed and pass it to LogWrite, which does the output. All of them work
// on g_Log, where an empty folder silences both outputs, so StartLog or SetLogFolder must name one
// before anything appears. OpenLogFile starts a new file and resets the clock, the indent and the
// line state.
struct LogState {
    char fileName[256];
    uint32_t startTime;
    int32_t indent;
    // 1 while the last text written did not end in a line feed; the next text then continues that
    // line without a prefix.
    int32_t midLine;
    char folder[260];        // where the file is written; empty: nothing is logged
    char chosenFolder[260];  // SetLogFolder's folder, used by InitLibrary; empty: the current directory
    int32_t fileOff;         // SetLogOutput(0): no file, the debug output only
};

LogState g_Log = {"Log.txt", 0, 0, 0, "", "", 0};

// Next line feed from p, stepping over two-byte characters as units.
const char* FindLineFeed(const char* p) {
    while (*p != '\0') {
        if (*p == '\n') return p;
        // The test of p[1] keeps a lone lead byte at the end of the text from carrying the scan
        // past the terminator.
        if (IsLeadByte(p, g_CharSet) && p[1] != '\0') p += 2;
        else p += 1;
    }
    return nullptr;
}

// Copies text into out turning every LF not preceded by CR into CR LF, up to
// the first LF that already has its CR. out holds 2 * strlen(text) + 1.
size_t ConvertLineEnds(const char* text, char* out) {
    size_t n = 0;
    const char* cursor = text;
    const char* lf = FindLineFeed(text);
    while (lf != nullptr) {
        // The first test avoids reading in front of the text when it begins with a line feed.
        if (lf != text && lf[-1] == '\r') break;
        size_t run = static_cast<size_t>(lf - cursor);
        std::memcpy(out + n, cursor, run);
        n += run;
        // "a\nb" becomes the four bytes a, CR, LF, b. A text made only of line feeds doubles in
        // size, which is the worst case the output buffer has to hold.
        out[n++] = '\r';
        out[n++] = '\n';
        cursor = lf + 1;
        lf = FindLineFeed(cursor);
    }
    size_t rest = std::strlen(cursor);
    std::memcpy(out + n, cursor, rest);
    n += rest;
    out[n] = '\0';
    return n;
}

void BuildLogPath(char* path, size_t size) {
    const char* folder = g_Log.folder;
    // Ends with a separator only when its last character is a single-byte
    // backslash, not the second byte of a two-byte character.
    bool endsWithSeparator = false;
    for (const char* p = folder; *p != '\0';) {
        bool lead = IsLeadByte(p, g_CharSet) && p[1] != '\0';
        // Set anew for each character, so the value left after the loop describes the last one. A
        // folder ending in 表 (0x95 0x5C) under Shift-JIS still gets its separator, and so does one
        // ending in '/'.
        endsWithSeparator = !lead && *p == '\\';
        p += lead ? 2 : 1;
    }
    const char* sep = endsWithSeparator ? "" : "\\";
    std::snprintf(path, size, "%s%s%s", folder, sep, g_Log.fileName);
}

void WriteToFile(K_HANDLE file, const char* text, size_t size) {
    if (file == K_INVALID_HANDLE_VALUE || size == 0) return;
    uint32_t written = 0;
    K_WriteFile(file, text, static_cast<uint32_t>(size), &written, nullptr);
}

// Cuts a text of n bytes to at most limit bytes without splitting a
// two-byte character; returns the new length.
size_t CutText(const char* text, size_t n, size_t limit) {
    if (n <= limit) return n;
    size_t i = 0;
    while (i < limit) {
        size_t step = (IsLeadByte(text + i, g_CharSet) && text[i + 1] != '\0') ? 2 : 1;
        // With a limit of 2, the letter a followed by a two-byte character is cut to 1 byte,
        // because the character would end at byte 3.
        if (i + step > limit) break;
        i += step;
    }
    return i;
}

}  // namespace

int LogWrite(const char* text) {
    if (text == nullptr) return -1;
    size_t len = std::strlen(text);

    // Converted copy: a local buffer for short texts, a tracked block otherwise.
    char local[512];
    char* buffer = local;
    char* block = nullptr;
    // 255 bytes can grow to 510 plus the terminator, which fits the local buffer of 512.
    if (len > 255) {
        // Keeps len * 2 + 1 within the int that MemAlloc takes: 0x3FFFFFFE gives 0x7FFFFFFD.
        if (len > 0x3FFFFFFE) return -1;
        block = static_cast<char*>(MemAlloc(static_cast<int>(len * 2 + 1), nullptr, -1));
        if (block == nullptr) return -1;
        buffer = block;
    }
    size_t converted = ConvertLineEnds(text, buffer);

    if (g_Log.folder[0] != '\0') {
        char path[600];
        BuildLogPath(path, sizeof path);
        // With the file output off, or when the file cannot be opened, the handle is invalid and
        // WriteToFile does nothing, while the debugger output and the line state carry on as
        // usual.
        K_HANDLE file = g_Log.fileOff ? K_INVALID_HANDLE_VALUE
                                      : K_CreateFileA(path, K_GENERIC_WRITE, 0, nullptr, K_OPEN_ALWAYS,
                                                      K_FILE_ATTRIBUTE_NORMAL, nullptr);
        // K_OPEN_ALWAYS keeps the existing contents and starts at offset 0, so without this move
        // each text would overwrite the beginning of the log.
        if (file != K_INVALID_HANDLE_VALUE) K_SetFilePointer(file, 0, nullptr, K_FILE_END);

        // Tested once per call: a text with several line feeds gets a prefix on its first line
        // only.
        if (g_Log.midLine == 0) {
            char prefix[32];
            int n = std::snprintf(prefix, sizeof prefix, "%d:", static_cast<int>(K_timeGetTime() - g_Log.startTime));
            WriteToFile(file, prefix, static_cast<size_t>(n));
            K_OutputDebugStringA(prefix);
            if (g_Log.indent > 0) {
                char tabs[512];
                // Only the output is limited to 511 tabs. The indent itself keeps counting, so
                // matching LogUnindent calls still bring it back.
                int count = g_Log.indent < 511 ? g_Log.indent : 511;
                std::memset(tabs, '\t', static_cast<size_t>(count));
                tabs[count] = '\0';
                WriteToFile(file, tabs, static_cast<size_t>(count));
                K_OutputDebugStringA(tabs);
            }
        }
        WriteToFile(file, buffer, converted);
        K_OutputDebugStringA(buffer);
        // An empty text counts as mid-line, since its prefix may already be out. Writing "a" and
        // then "b\n" therefore gives one line with one prefix.
        g_Log.midLine = (converted == 0 || buffer[converted - 1] != '\n') ? 1 : 0;
        if (file != K_INVALID_HANDLE_VALUE) K_CloseHandle(file);
    }

    if (block != nullptr) MemFree(block);
    return -1;
}

int LogPrintf(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    // Returns the length the whole text would have had, which may exceed the buffer; the cut below
    // works with what was really stored.
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) n = 0;
    // Keep room for the line feed: a longer text is cut at the buffer's end.
    size_t len = CutText(buffer, static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n) : sizeof buffer - 1,
                         sizeof buffer - 2);
    // len is at most 1022, so the line feed and the terminator take the last two bytes at the
    // latest.
    buffer[len] = '\n';
    buffer[len + 1] = '\0';
    return LogWrite(buffer);
}

// ---------------------------------------------------------------- UTF-16 formatting
namespace {

// Output of the UTF-16 formatter: cuts silently at the capacity.
struct WideOut {
    char16_t* buffer;
    int capacity;  // units, terminator excluded
    int length;
    void Put(char16_t c) {
        // Units beyond the capacity are dropped and length stops growing, so callers need no
        // checks of their own.
        if (length < capacity) buffer[length++] = c;
    }
    void PutAscii(const char* s, int n) {
        // Going through unsigned char keeps a byte such as 0xE9 from being sign-extended to
        // 0xFFE9.
        for (int i = 0; i < n; ++i) Put(static_cast<char16_t>(static_cast<unsigned char>(s[i])));
    }
    void Pad(int count) {
        for (int i = 0; i < count; ++i) Put(u' ');
    }
};

// Puts a UTF-16 run with the width and precision rules of %s.
void PutWideField(WideOut& out, const char16_t* s, int width, int precision, bool left) {
    if (s == nullptr) s = u"(null)";
    int n = 0;
    while (s[n] != 0 && (precision < 0 || n < precision)) ++n;
    if (!left && width > n) out.Pad(width - n);
    for (int i = 0; i < n; ++i) out.Put(s[i]);
    if (left && width > n) out.Pad(width - n);
}

// Converts first and then applies the field rules, so width and precision count UTF-16 units and
// not the bytes of the narrow string.
void PutNarrowField(WideOut& out, const char* s, int width, int precision, bool left) {
    if (s == nullptr) s = "(null)";
    char16_t wide[1024];
    // The length -1 includes the terminator in the conversion and in the count. A string too long
    // for the buffer makes the call return 0 and takes the byte-by-byte path.
    int units = K_MultiByteToWideChar(K_CP_ACP, 0, s, -1, wide, 1024);
    if (units <= 0) {
        // Not convertible as a whole: take it byte by byte as ASCII.
        int i = 0;
        for (; s[i] != '\0' && i < 1023; ++i) wide[i] = static_cast<char16_t>(static_cast<unsigned char>(s[i]));
        wide[i] = 0;
    } else {
        wide[units - 1] = 0;
    }
    PutWideField(out, wide, width, precision, left);
}

// Length prefixes of a conversion. They decide which type is read from the argument list, so a
// wrong match would also shift the arguments that follow.
enum class Length { None, hh, h, l, ll, j, z, t, L, I64, I32 };

// Text outside conversions is copied through. Numeric conversions are rebuilt as a narrow format
// in spec and given to snprintf, while characters and strings are placed directly by the field
// helpers. Arguments are consumed in printf order: a '*' width, a '*' precision, then the value.
void FormatWide(WideOut& out, const char16_t* f, va_list args) {
    while (*f != 0) {
        if (*f != u'%') {
            out.Put(*f++);
            continue;
        }
        const char16_t* start = f++;
        if (*f == u'%') {
            out.Put(u'%');
            ++f;
            continue;
        }
        // Narrow copy of the conversion for the numeric cases.
        char spec[64];
        int sn = 0;
        spec[sn++] = '%';
        bool left = false;
        while (*f == u'-' || *f == u'+' || *f == u' ' || *f == u'#' || *f == u'0') {
            if (*f == u'-') left = true;
            // Flags beyond the limit are read but not stored, which leaves room in the 64 bytes of
            // spec for width, precision, length prefix and conversion letter.
            if (sn < 40) spec[sn++] = static_cast<char>(*f);
            ++f;
        }
        int width = -1;
        if (*f == u'*') {
            width = va_arg(args, int);
            if (width < 0) {
                left = true;
                // The range is tested before negating, because the negative of INT_MIN does not
                // fit an int.
                width = width < -1024 ? 1024 : -width;
            }
            if (width > 1024) width = 1024;
            ++f;
        } else {
            while (*f >= u'0' && *f <= u'9') {
                width = (width < 0 ? 0 : width) * 10 + (*f - u'0');
                // Limiting after each digit stops a long digit run from overflowing: the largest
                // value ever formed is 1024 * 10 + 9.
                if (width > 1024) width = 1024;
                ++f;
            }
        }
        int precision = -1;
        if (*f == u'.') {
            ++f;
            // A '.' without digits means precision 0, so "%.s" prints nothing.
            precision = 0;
            if (*f == u'*') {
                precision = va_arg(args, int);
                // As in printf, a negative '*' precision counts as not given.
                if (precision < 0) precision = -1;
                if (precision > 1024) precision = 1024;
                ++f;
            } else {
                while (*f >= u'0' && *f <= u'9') {
                    precision = precision * 10 + (*f - u'0');
                    if (precision > 1024) precision = 1024;
                    ++f;
                }
            }
        }
        if (left && spec[1] != '-') {
            // '-' from a negative '*' width
            std::memmove(spec + 2, spec + 1, static_cast<size_t>(sn - 1));
            spec[1] = '-';
            ++sn;
        }
        if (width >= 0) sn += std::snprintf(spec + sn, sizeof spec - sn, "%d", width);
        if (precision >= 0) sn += std::snprintf(spec + sn, sizeof spec - sn, ".%d", precision);

        Length length = Length::None;
        // The two-letter prefixes are tested before the one-letter ones; otherwise "hhd" would be
        // taken as 'h' with a second 'h' as the conversion.
        if (f[0] == u'h' && f[1] == u'h') {
            length = Length::hh;
            f += 2;
        } else if (f[0] == u'h') {
            length = Length::h;
            f += 1;
        } else if (f[0] == u'l' && f[1] == u'l') {
            length = Length::ll;
            f += 2;
        } else if (f[0] == u'l') {
            length = Length::l;
            f += 1;
        } else if (f[0] == u'j') {
            length = Length::j;
            f += 1;
        } else if (f[0] == u'z') {
            length = Length::z;
            f += 1;
        } else if (f[0] == u't') {
            length = Length::t;
            f += 1;
        } else if (f[0] == u'L') {
            length = Length::L;
            f += 1;
        } else if (f[0] == u'I' && f[1] == u'6' && f[2] == u'4') {
            length = Length::I64;
            f += 3;
        } else if (f[0] == u'I' && f[1] == u'3' && f[2] == u'2') {
            length = Length::I32;
            f += 3;
        }

        char16_t conv = *f;
        if (conv == 0) {
            // Unfinished conversion at the end: written as it stands.
            for (const char16_t* p = start; p < f; ++p) out.Put(*p);
            return;
        }
        ++f;
        char text[1100];
        int n = 0;
        switch (conv) {
        case u'd':
        case u'i':
        case u'u':
        case u'x':
        case u'X':
        case u'o': {
            const char* mod = "";
            switch (length) {
            case Length::hh: mod = "hh"; break;
            case Length::h: mod = "h"; break;
            case Length::l: mod = "l"; break;
            case Length::ll:
            // I64 is translated to "ll", so the snprintf used here does not need to know that
            // prefix.
            case Length::I64: mod = "ll"; break;
            case Length::j: mod = "j"; break;
            case Length::z: mod = "z"; break;
            case Length::t: mod = "t"; break;
            default: break;
            }
            std::snprintf(spec + sn, sizeof spec - sn, "%s%c", mod, static_cast<char>(conv));
            bool isSigned = conv == u'd' || conv == u'i';
            switch (length) {
            case Length::l:
                n = isSigned ? std::snprintf(text, sizeof text, spec, va_arg(args, long))
                             : std::snprintf(text, sizeof text, spec, va_arg(args, unsigned long));
                break;
            case Length::ll:
            case Length::I64:
                n = isSigned ? std::snprintf(text, sizeof text, spec, va_arg(args, long long))
                             : std::snprintf(text, sizeof text, spec, va_arg(args, unsigned long long));
                break;
            case Length::j:
                n = isSigned ? std::snprintf(text, sizeof text, spec, va_arg(args, intmax_t))
                             : std::snprintf(text, sizeof text, spec, va_arg(args, uintmax_t));
                break;
            case Length::z: n = std::snprintf(text, sizeof text, spec, va_arg(args, size_t)); break;
            case Length::t: n = std::snprintf(text, sizeof text, spec, va_arg(args, ptrdiff_t)); break;
            // Values shorter than int are promoted when passed as variable arguments, so hh and h
            // also read an int. The prefix kept in spec makes snprintf narrow the value.
            default:
                n = isSigned ? std::snprintf(text, sizeof text, spec, va_arg(args, int))
                             : std::snprintf(text, sizeof text, spec, va_arg(args, unsigned int));
                break;
            }
            break;
        }
        case u'f':
        case u'F':
        case u'e':
        case u'E':
        case u'g':
        case u'G':
        case u'a':
        case u'A':
            if (length == Length::L) {
                std::snprintf(spec + sn, sizeof spec - sn, "L%c", static_cast<char>(conv));
                n = std::snprintf(text, sizeof text, spec, va_arg(args, long double));
            } else {
                std::snprintf(spec + sn, sizeof spec - sn, "%c", static_cast<char>(conv));
                n = std::snprintf(text, sizeof text, spec, va_arg(args, double));
            }
            break;
        case u'p':
            std::snprintf(spec + sn, sizeof spec - sn, "p");
            n = std::snprintf(text, sizeof text, spec, va_arg(args, void*));
            break;
        case u'c':
        case u'C': {
            int value = va_arg(args, int);
            // A one-unit string lets the %s helper do the padding. A value of 0 is an empty string
            // there and yields only the padding.
            char16_t c[2] = {static_cast<char16_t>(value), 0};
            if (length == Length::h || conv == u'C') {
                char narrow[2] = {static_cast<char>(value), 0};
                PutNarrowField(out, narrow, width, -1, left);
            } else {
                // The precision is passed as -1 because it has no meaning for a character; a 0
                // would suppress it.
                PutWideField(out, c, width, -1, left);
            }
            continue;
        }
        case u's':
        case u'S':
            // As in wide printf: %s and %ls are UTF-16, %hs and %S narrow.
            if (length == Length::h || conv == u'S')
                PutNarrowField(out, va_arg(args, const char*), width, precision, left);
            else PutWideField(out, va_arg(args, const char16_t*), width, precision, left);
            continue;
        // The argument is still taken from the list, so the conversions after it read their own
        // values.
        case u'n':
            (void)va_arg(args, void*);  // never stores through the argument
            continue;
        // An unknown conversion is copied as written, prefix included, and takes no value
        // argument.
        default:
            for (const char16_t* p = start; p < f; ++p) out.Put(*p);
            continue;
        }
        if (n < 0) n = 0;
        // snprintf reports the full length even when it had to cut. A double near 1e308 with
        // precision 1024 needs over 1300 characters, more than text holds.
        if (n > static_cast<int>(sizeof text) - 1) n = static_cast<int>(sizeof text) - 1;
        out.PutAscii(text, n);
    }
}

}  // namespace

void LogPrintfW(const char16_t* format, ...) {
    if (format == nullptr) return;
    char16_t wide[1024];
    // 1022 units leave room in the 1024 for the line feed and the terminator added after
    // formatting.
    WideOut out{wide, 1022, 0};
    va_list args;
    va_start(args, format);
    FormatWide(out, format, args);
    va_end(args);
    wide[out.length++] = u'\n';
    wide[out.length] = 0;

    // Each UTF-16 unit needs at most two bytes in code page 932.
    char converted[2 * 1024 + 8];
    // The length is passed explicitly, so the result has no terminator and one is added below.
    int bytes = K_WideCharToMultiByte(932, 0, wide, out.length, converted, sizeof converted - 1, nullptr, nullptr);
    if (bytes <= 0) return;
    converted[bytes] = '\0';

    char text[1024];
    // A text of up to 1023 bytes passes whole, line feed included. A longer one loses its line
    // feed in the cut, so it is cut again one byte shorter to make room for a new one.
    size_t len = CutText(converted, static_cast<size_t>(bytes), sizeof text - 1);
    std::memcpy(text, converted, len);
    if (len < static_cast<size_t>(bytes)) {
        // Cut at the buffer's end, keeping the line feed.
        len = CutText(converted, static_cast<size_t>(bytes), sizeof text - 2);
        std::memcpy(text, converted, len);
        text[len++] = '\n';
    }
    text[len] = '\0';
    LogWrite(text);
}

int LogIndent() {
    g_Log.indent += 1;
    return 0;
}

int LogUnindent() {
    // Stops at 0, so an extra call does not swallow the next LogIndent.
    if (g_Log.indent > 0) g_Log.indent -= 1;
    return 0;
}

int SetLogFolder(const char* path) {
    ApiCallScope scope;
    // Null is treated as an empty path: logging stops at once, and the next StartLog falls back to
    // the current folder.
    if (path == nullptr) path = "";
    PublicText folder(path);
    path = folder.text();
    // Measured after the conversion to CP932, as those are the bytes stored. On refusal both
    // folders stay unchanged and the message goes to the old log.
    if (std::strlen(path) >= sizeof g_Log.chosenFolder) {
        LogPrintf("ログの出力先のフォルダ名が長すぎます( %d バイト以内にしてください ) : %s",
                  static_cast<int>(sizeof g_Log.chosenFolder) - 1, path);
        return -1;
    }
    // Copied because the converted text lives only as long as the PublicText. chosenFolder keeps
    // the choice for a later StartLog, and folder redirects the log from the next text on.
    std::strcpy(g_Log.chosenFolder, path);
    std::strcpy(g_Log.folder, path);
    return 0;
}

int SetLogOutput(int flag) {
    ApiCallScope scope;
    if (flag != 0 && flag != 1) {
        LogPrintf("SetLogOutput の引数は 0 か 1 です( %d が渡されました )", flag);
        return -1;
    }
    // Stored inverted, so the zero in the initial state means that the file is written. Switching
    // the file back on appends to whatever Log.txt then holds.
    g_Log.fileOff = flag == 0 ? 1 : 0;
    return 0;
}

void StartLog(const char* currentFolder) {
    // The folder must be in place before OpenLogFile, which builds its path from it.
    StrCopyN(g_Log.folder, g_Log.chosenFolder[0] != '\0' ? g_Log.chosenFolder : currentFolder,
             static_cast<int>(sizeof g_Log.folder) - 1);
    OpenLogFile();
}

int OpenLogFile() {
    std::strcpy(g_Log.fileName, "Log.txt");
    // Named through the log folder, so the file recreated here is the one
    // written to. With the file output off there is none to recreate.
    char path[600];
    if (g_Log.folder[0] != '\0') BuildLogPath(path, sizeof path);
    else std::strcpy(path, g_Log.fileName);
    if (!g_Log.fileOff) {
        // Deleting first lets K_CREATE_NEW succeed, as it refuses an existing file. If the old
        // file cannot be deleted it stays, and LogWrite appends to it.
        K_DeleteFileA(path);
        K_HANDLE file =
            K_CreateFileA(path, K_GENERIC_WRITE, 0, nullptr, K_CREATE_NEW, K_FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != K_INVALID_HANDLE_VALUE) K_CloseHandle(file);
    }
    g_Log.indent = 0;
    g_Log.midLine = 0;
    // Times in the log count from here, so calling this again restarts them near 0.
    g_Log.startTime = K_timeGetTime();
    return 0;
}
