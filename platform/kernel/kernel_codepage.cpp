// Code page conversions between the multi-byte code pages the library uses
// and UTF-16, built on iconv with one cached descriptor per direction.
#include "platform/kernel/kernel.h"

#include <errno.h>
#include <iconv.h>
#include <pthread.h>

#include <cstring>

namespace {

constexpr uint32_t kMbErrInvalidChars = 8;

// One descriptor per (code page, direction); iconv descriptors keep state, so
// each is used under its own lock.
struct Converter {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    iconv_t cd = reinterpret_cast<iconv_t>(-1);
    bool opened = false;
};

enum CodePageIndex { kCp932, kCp949, kCp950, kCp936, kCpUtf8, kCodePageCount };

const char* const kIconvNames[kCodePageCount] = {"CP932", "CP949", "CP950", "CP936", "UTF-8"};

Converter g_toWide[kCodePageCount];
Converter g_fromWide[kCodePageCount];

int CodePageIndexOf(uint32_t codePage) {
    switch (codePage) {
    case K_CP_ACP:
    case 1:  // CP_OEMCP
    case 932: return kCp932;
    case 949: return kCp949;
    case 950: return kCp950;
    case 936: return kCp936;
    case K_CP_UTF8: return kCpUtf8;
    default: return -1;
    }
}

bool Acquire(Converter& c, const char* to, const char* from) {
    pthread_mutex_lock(&c.lock);
    if (!c.opened) {
        c.cd = iconv_open(to, from);
        c.opened = true;
    }
    if (c.cd == reinterpret_cast<iconv_t>(-1)) {
        pthread_mutex_unlock(&c.lock);
        return false;
    }
    iconv(c.cd, nullptr, nullptr, nullptr, nullptr);  // reset shift state
    return true;
}

void Release(Converter& c) { pthread_mutex_unlock(&c.lock); }

// Multi-byte -> UTF-16. Undecodable bytes become the replacement character,
// or fail the whole call when the caller asked for strict checking.
// False also when the memory for the result cannot be had.
bool DecodeToWide(int cp, const char* text, size_t length, bool strict, K_Buffer<char16_t>& out) {
    // Bytes below 0x80 are the same characters in every code page here.
    size_t ascii = 0;
    while (ascii < length && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
    if (ascii == length) {
        if (!out.Resize(length)) return false;
        for (size_t i = 0; i < length; ++i) out[i] = static_cast<char16_t>(text[i]);
        return true;
    }
    Converter& c = g_toWide[cp];
    if (!Acquire(c, "UTF-16LE", kIconvNames[cp])) return false;
    const char16_t replacement = cp == kCp932 ? u'\u30FB' : u'\uFFFD';
    char* src = const_cast<char*>(text);
    size_t srcLeft = length;
    char buffer[1024];
    bool ok = true;
    while (srcLeft > 0 && !out.Failed()) {
        char* dst = buffer;
        size_t dstLeft = sizeof buffer;
        size_t r = iconv(c.cd, &src, &srcLeft, &dst, &dstLeft);
        for (char* p = buffer; p + 1 < dst; p += 2)
            out.Push(static_cast<char16_t>(static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8)));
        if (r == static_cast<size_t>(-1)) {
            if (errno == E2BIG) continue;
            if (strict) {
                ok = false;
                break;
            }
            // EILSEQ or a truncated sequence at the end: replace one byte and go on.
            out.Push(replacement);
            ++src;
            --srcLeft;
            iconv(c.cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    Release(c);
    return ok && !out.Failed();
}

// UTF-16 -> multi-byte. Characters the code page lacks (and lone surrogates)
// become the default character.
// False also when the memory for the result cannot be had.
bool EncodeFromWide(int cp, const char16_t* text, size_t length, const char* defaultChar, bool& usedDefault,
                    K_Buffer<char>& out) {
    K_Buffer<char> bytes;
    if (!bytes.Resize(length * 2)) return false;
    for (size_t i = 0; i < length; ++i) {
        bytes[2 * i] = static_cast<char>(text[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<char>(text[i] >> 8);
    }
    Converter& c = g_fromWide[cp];
    if (!Acquire(c, kIconvNames[cp], "UTF-16LE")) return false;
    const char* fallback = cp == kCpUtf8 ? "\xEF\xBF\xBD" : (defaultChar ? defaultChar : "?");
    size_t fallbackLength = cp == kCpUtf8 ? 3 : (defaultChar && defaultChar[0] ? strlen(defaultChar) : 1);
    if (cp != kCpUtf8 && fallbackLength > 2) fallbackLength = 1;
    char* src = bytes.data();
    size_t srcLeft = bytes.size();
    char buffer[1024];
    while (srcLeft > 0 && !out.Failed()) {
        char* dst = buffer;
        size_t dstLeft = sizeof buffer;
        size_t r = iconv(c.cd, &src, &srcLeft, &dst, &dstLeft);
        out.Append(buffer, static_cast<size_t>(dst - buffer));
        if (r == static_cast<size_t>(-1)) {
            if (errno == E2BIG) continue;
            // Skip one UTF-16 unit, or a whole surrogate pair.
            size_t skip = 2;
            if (srcLeft >= 4) {
                unsigned hi = static_cast<unsigned char>(src[0]) | (static_cast<unsigned char>(src[1]) << 8);
                unsigned lo = static_cast<unsigned char>(src[2]) | (static_cast<unsigned char>(src[3]) << 8);
                if (hi >= 0xD800 && hi < 0xDC00 && lo >= 0xDC00 && lo < 0xE000) skip = 4;
            }
            if (skip > srcLeft) skip = srcLeft;
            src += skip;
            srcLeft -= skip;
            out.Append(fallback, fallbackLength);
            usedDefault = true;
            iconv(c.cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    // Flush any shift state (none for these code pages, but cheap).
    char* dst = buffer;
    size_t dstLeft = sizeof buffer;
    iconv(c.cd, nullptr, nullptr, &dst, &dstLeft);
    out.Append(buffer, static_cast<size_t>(dst - buffer));
    Release(c);
    return !out.Failed();
}

}  // namespace

int K_MultiByteToWideChar(uint32_t codePage, uint32_t flags, const char* text, int length, char16_t* out,
                          int outLength) {
    int cp = CodePageIndexOf(codePage);
    if (cp < 0 || text == nullptr || length == 0 || length < -1 || outLength < 0) return 0;
    if (outLength > 0 && out == nullptr) return 0;
    size_t inLength = length == -1 ? strlen(text) + 1 : static_cast<size_t>(length);
    K_Buffer<char16_t> wide;
    if (!DecodeToWide(cp, text, inLength, (flags & kMbErrInvalidChars) != 0, wide)) return 0;
    if (wide.size() > 0x7FFFFFFF) return 0;
    int needed = static_cast<int>(wide.size());
    if (outLength == 0) return needed;
    if (needed > outLength) return 0;
    memcpy(out, wide.data(), wide.size() * sizeof(char16_t));
    return needed;
}

int K_WideCharToMultiByte(uint32_t codePage, uint32_t flags, const char16_t* text, int length, char* out, int outLength,
                          const char* defaultChar, K_BOOL* usedDefault) {
    (void)flags;
    int cp = CodePageIndexOf(codePage);
    if (cp < 0 || text == nullptr || length == 0 || length < -1 || outLength < 0) return 0;
    if (outLength > 0 && out == nullptr) return 0;
    // UTF-8 has no default character; asking for one is an error as on Windows.
    if (cp == kCpUtf8 && (defaultChar != nullptr || usedDefault != nullptr)) return 0;
    size_t inLength = 0;
    if (length == -1) {
        while (text[inLength] != 0) ++inLength;
        ++inLength;
    } else {
        inLength = static_cast<size_t>(length);
    }
    K_Buffer<char> bytes;
    bool used = false;
    if (!EncodeFromWide(cp, text, inLength, defaultChar, used, bytes)) return 0;
    if (bytes.size() > 0x7FFFFFFF) return 0;
    if (usedDefault) *usedDefault = used ? 1 : 0;
    int needed = static_cast<int>(bytes.size());
    if (outLength == 0) return needed;
    if (needed > outLength) return 0;
    memcpy(out, bytes.data(), bytes.size());
    return needed;
}

const char* K_ConvertText(uint32_t fromCodePage, uint32_t toCodePage, const char* text, int length,
                          K_Buffer<char>* out) {
    out->Clear();
    if (text == nullptr) return "";
    if (length < 0) length = static_cast<int>(std::strlen(text));
    if (length == 0) return "";
    K_Buffer<char16_t> wide;
    int wideLength = K_MultiByteToWideChar(fromCodePage, 0, text, length, nullptr, 0);
    if (wideLength <= 0 || !wide.Resize(static_cast<size_t>(wideLength)) ||
        K_MultiByteToWideChar(fromCodePage, 0, text, length, wide.data(), wideLength) != wideLength)
        return "";
    int n = K_WideCharToMultiByte(toCodePage, 0, wide.data(), wideLength, nullptr, 0, nullptr, nullptr);
    if (n <= 0 || !out->Resize(static_cast<size_t>(n) + 1) ||
        K_WideCharToMultiByte(toCodePage, 0, wide.data(), wideLength, out->data(), n, nullptr, nullptr) != n) {
        out->Clear();
        return "";
    }
    (*out)[static_cast<size_t>(n)] = '\0';
    return out->data();
}

uint32_t K_GetACP() { return 932; }
uint32_t K_GetOEMCP() { return 932; }
