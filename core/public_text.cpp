// The text encoding of the public calls: CP932 (the library's own) or
// UTF-8, converted here at the boundary so that everything inside stays
// CP932.
#include "core/core.h"
#include "platform/kernel/kernel.h"

namespace {

// The geta mark: what a character that CP932 lacks becomes on the way in,
// the usual stand-in for a character that cannot be shown.
const char kMissingCharacter[] = "\x81\xAC";

constexpr int kOutSlots = 16;
constexpr int kOutBytes = 1024;

struct TextEncodingState {
    int encoding;  // KRLIB_TEXT_CP932 or KRLIB_TEXT_UTF8
    char out[kOutSlots][kOutBytes];
    int nextOut;
};
TextEncodingState g_TextEncoding;

// length bytes of text (-1: up to the terminator) from one code page into
// another, terminated, into a MemAlloc block (*length its byte count); null
// when it does not convert.
char* ConvertText(const char* text, int length, uint32_t from, uint32_t to, int* outLength) {
    if (length < 0) length = StrLen(text);
    *outLength = 0;
    char* out = nullptr;
    if (length == 0) {
        out = static_cast<char*>(MEM_ALLOC(1));
        if (out) out[0] = '\0';
        return out;
    }
    const int units = K_MultiByteToWideChar(from, 0, text, length, nullptr, 0);
    if (units <= 0) return nullptr;
    char16_t* wide = static_cast<char16_t*>(MEM_ALLOC(units * 2));
    if (!wide) return nullptr;
    K_MultiByteToWideChar(from, 0, text, length, wide, units);
    const char* missing = to == K_CP_UTF8 ? nullptr : kMissingCharacter;
    const int bytes = K_WideCharToMultiByte(to, 0, wide, units, nullptr, 0, missing, nullptr);
    if (bytes > 0) out = static_cast<char*>(MEM_ALLOC(bytes + 1));
    if (out) {
        K_WideCharToMultiByte(to, 0, wide, units, out, bytes, missing, nullptr);
        out[bytes] = '\0';
        *outLength = bytes;
    }
    MemFree(wide);
    return out;
}

// UTF-8 mode, in a public call the program made (not one the library made).
bool ConvertsHere() { return g_TextEncoding.encoding == KRLIB_TEXT_UTF8 && ApiLockDepth() <= 1; }

}  // namespace

int SetTextEncoding(int encoding) {
    ApiCallScope scope;
    if (encoding != KRLIB_TEXT_CP932 && encoding != KRLIB_TEXT_UTF8)
        return LogPrintf("SetTextEncoding: 文字コード %d は使用できません ( KRLIB_TEXT_CP932 か KRLIB_TEXT_UTF8 )",
                         encoding);
    g_TextEncoding.encoding = encoding;
    return 0;
}

int GetTextEncoding() { return g_TextEncoding.encoding; }

PublicText::PublicText(const char* text, int length) : text_(text), length_(length), converted_(nullptr) {
    if (!text) return;
    if (length_ < 0) length_ = StrLen(text);
    if (!ConvertsHere()) return;
    // Plain ASCII is the same in both encodings.
    bool ascii = true;
    for (int i = 0; i < length_ && ascii; ++i) ascii = static_cast<unsigned char>(text[i]) < 0x80;
    if (ascii) return;
    int n = 0;
    converted_ = ConvertText(text, length_, K_CP_UTF8, 932, &n);
    text_ = converted_ ? converted_ : kMissingCharacter;
    length_ = converted_ ? n : 2;
}

PublicText::~PublicText() {
    if (converted_) MemFree(converted_);
}

const char* CallerText(const char* text) {
    if (!text || !ConvertsHere()) return text;
    int n = 0;
    char* utf8 = ConvertText(text, -1, 932, K_CP_UTF8, &n);
    if (!utf8) return text;
    char* slot = g_TextEncoding.out[g_TextEncoding.nextOut];
    g_TextEncoding.nextOut = (g_TextEncoding.nextOut + 1) % kOutSlots;
    StrCopyN(slot, utf8, n < kOutBytes ? n : kOutBytes - 1);
    MemFree(utf8);
    return slot;
}
