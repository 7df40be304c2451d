// String, memory and number helpers with the library's own semantics:
// comparisons answer equal (0) or different (1), searches step over
// two-byte characters of the active character set.
#include <cmath>
#include <cstring>

#include "core/core.h"

int g_CharSet = 0;

namespace {

// Width of the character at p: 2 for a lead byte with a second byte, else 1.
int CharWidth(const char* p) { return (IsLeadByte(p, g_CharSet) && p[1] != '\0') ? 2 : 1; }

char FoldUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

char* StrFindChar(const char* text, int byte) {
    char c = static_cast<char>(byte);
    for (const char* p = text;; p += CharWidth(p)) {
        if (*p == c) return const_cast<char*>(p);
        if (*p == '\0') return nullptr;
    }
}

void StrUpper(char* text) {
    for (char* p = text; *p != '\0';) {
        int w = CharWidth(p);
        if (w == 1) *p = FoldUpper(*p);
        p += w;
    }
}

char* StrCopy(char* dest, const char* src) {
    size_t i = 0;
    for (; src[i] != '\0'; ++i) dest[i] = src[i];
    dest[i] = '\0';
    return dest;
}

char* StrCopyN(char* dest, const char* src, int n) {
    int i = 0;
    for (; i < n && src[i] != '\0'; ++i) dest[i] = src[i];
    dest[i] = '\0';
    return dest;
}

char* StrCat(char* dest, const char* src) {
    StrCopy(dest + std::strlen(dest), src);
    return dest;
}

int StrLen(const char* text) { return static_cast<int>(std::strlen(text)); }

int PathEndsWithSeparator(const char* path) {
    int ends = 0;
    for (const char* p = path; *p != '\0';) {
        const bool lead = IsLeadByte(p, g_CharSet) && p[1] != '\0';
        ends = !lead && (*p == '\\' || *p == '/');
        p += lead ? 2 : 1;
    }
    return ends;
}

int StrEqual(const char* a, const char* b) {
    for (;; ++a, ++b) {
        if (*a != *b) return 1;
        if (*a == '\0') return 0;
    }
}

int StrEqualNoCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        if (FoldUpper(*a) != FoldUpper(*b)) return 1;
        if (*a == '\0') return 0;
    }
}

int StrEqualN(const char* a, const char* b, int n) {
    for (int i = 0; i < n; ++i)
        if (a[i] != b[i]) return 1;
    return 0;
}

char* StrFind(const char* text, const char* pattern) {
    if (*text == '\0') return nullptr;
    size_t n = std::strlen(pattern);
    for (const char* p = text; *p != '\0'; ++p)
        if (std::strncmp(p, pattern, n) == 0) return const_cast<char*>(p);
    return nullptr;
}

// ---------------------------------------------------------------- 16-bit strings
char16_t* WStrCopy(char16_t* dest, const char16_t* src) {
    int i = 0;
    for (; src[i] != 0; ++i) dest[i] = src[i];
    dest[i] = 0;
    return dest;
}

char16_t* WStrCopyN(char16_t* dest, const char16_t* src, int n) {
    int i = 0;
    for (; i < n && src[i] != 0; ++i) dest[i] = src[i];
    dest[i] = 0;
    return dest;
}

char16_t* WStrCat(char16_t* dest, const char16_t* src) {
    WStrCopy(dest + WStrLen(dest), src);
    return dest;
}

int WStrLen(const char16_t* text) {
    int n = 0;
    while (text[n] != 0) ++n;
    return n;
}

int WStrEqual(const char16_t* a, const char16_t* b) {
    for (;; ++a, ++b) {
        if (*a != *b) return 1;
        if (*a == 0) return 0;
    }
}

// ---------------------------------------------------------------- byte blocks
void MemFill(void* dest, int value, size_t size) { std::memset(dest, value, size); }
void MemCopy(void* dest, const void* src, size_t size) {
    if (size > 0) std::memcpy(dest, src, size);
}
void MemMove(void* dest, const void* src, size_t size) {
    if (size > 0) std::memmove(dest, src, size);
}
int MemEqual(const void* a, const void* b, size_t size) { return (size == 0 || std::memcmp(a, b, size) == 0) ? 0 : 1; }

// ---------------------------------------------------------------- numbers
char* IntToText(int value, char* buffer, int radix) {
    if (radix < 2 || radix > 36) {
        buffer[0] = '\0';
        return buffer;
    }
    char digits[66];
    int n = 0;
    // Unsigned magnitude so that the lowest int converts too.
    uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    do {
        uint32_t d = magnitude % static_cast<uint32_t>(radix);
        digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + (d - 10));
        magnitude /= static_cast<uint32_t>(radix);
    } while (magnitude != 0 && n < 64);
    int o = 0;
    if (value < 0) buffer[o++] = '-';
    while (n > 0) buffer[o++] = digits[--n];
    buffer[o] = '\0';
    return buffer;
}

int TextToInt(const char* text) {
    const char* p = text;
    while (*p != '\0' && *p != '-' && !(*p >= '0' && *p <= '9')) ++p;
    if (*p == '\0') return -1;
    bool negative = false;
    if (*p == '-') {
        negative = true;
        ++p;
    }
    if (!(*p >= '0' && *p <= '9')) return -1;
    // Wrapping 32-bit arithmetic, as the 32-bit original overflows.
    uint32_t value = 0;
    for (int digits = 0; digits < 32 && *p >= '0' && *p <= '9'; ++digits, ++p)
        value = value * 10u + static_cast<uint32_t>(*p - '0');
    if (negative) value = 0u - value;
    return static_cast<int>(value);
}

float TextToFloatBySummation(const char* text) {
    if (text == nullptr || *text == '\0') return 0.0f;
    const char* p = text;
    bool negative = false;
    if (*p == '-') {
        negative = true;
        ++p;
    }
    char intDigits[128], fracDigits[128];
    int intCount = 0, fracCount = 0, expCount = 0;
    int64_t exponent = 0;
    bool expNegative = false;
    int part = 0;  // 0 integer, 1 fraction, 2 exponent
    bool justAfterMarker = false;
    for (; *p != '\0'; ++p) {
        char c = *p;
        if (c >= '0' && c <= '9') {
            justAfterMarker = false;
            if (part == 0) {
                if (intCount == 127) return 0.0f;
                intDigits[intCount++] = c;
            } else if (part == 1) {
                if (fracCount == 127) return 0.0f;
                fracDigits[fracCount++] = c;
            } else {
                if (expCount == 127) return 0.0f;
                ++expCount;
                // Saturates: past this the result is 0 or infinite anyway.
                if (exponent < 100000000) exponent = exponent * 10 + (c - '0');
            }
        } else if (c == '.') {
            if (part != 0) return 0.0f;
            part = 1;
        } else if (c == 'e' || c == 'E') {
            if (part == 2) return 0.0f;
            part = 2;
            justAfterMarker = true;
        } else if ((c == '+' || c == '-') && justAfterMarker) {
            expNegative = c == '-';
            justAfterMarker = false;
        } else {
            return 0.0f;
        }
    }
    if (intCount == 0 && fracCount == 0) return 0.0f;

    // The digit weights, built once by the same repeated multiplications and
    // divisions as digit by digit, so the sums are unchanged.
    struct Weights {
        long double place[128], scale[128];
        Weights() {
            long double p = 1.0L, f = 0.1L;
            for (int i = 0; i < 128; ++i) {
                place[i] = p;
                scale[i] = f;
                p *= 10.0L;
                f /= 10.0L;
            }
        }
    };
    static const Weights weights;
    long double value = 0.0L;
    for (int i = intCount - 1, k = 0; i >= 0; --i, ++k)
        value += static_cast<long double>(intDigits[i] - '0') * weights.place[k];
    for (int i = 0; i < fracCount; ++i) value += static_cast<long double>(fracDigits[i] - '0') * weights.scale[i];
    if (negative) value = -value;
    // Stops once the value can no longer change (zero or infinite).
    for (int64_t i = 0; i < exponent && value != 0.0L && std::isfinite(value); ++i) {
        if (expNegative) value /= 10.0L;
        else value *= 10.0L;
    }
    return static_cast<float>(value);
}

namespace {

// Powers of ten that a double holds exactly.
constexpr double kExactPow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

bool IsDigitAt(const char* p, const char* end) { return p != end && static_cast<unsigned>(*p - '0') < 10u; }

}  // namespace

// Reads the plain forms [-]digits[.digits][(e|E)[+|-]digits] of at most 19
// digits in all, with the mantissa below 2^53 and the net decimal exponent
// within [-22, 22]. Then m * 10^k in double is one correctly rounded
// operation (relative error at most 2^-53), and the summation stays within
// 2^-57 of the exact value (positive terms, at most about 80 roundings of
// 2^-64: 19 digit weights and products, 18 additions, 41 scalings). When
// the double lies farther than |d| * 2^-40 from every float rounding
// boundary, both round to the same float. 0 leaves the text to the
// summation (everything else, including all it rejects or reads as 0).
int ReadPlainDecimal(const char* text, const char* end, float* out) {
    const char* p = text;
    bool negative = p != end && *p == '-';
    p += negative;
    uint64_t mantissa = 0;  // wraps past 19 digits, which are refused below
    const char* digits = p;
    for (; IsDigitAt(p, end); ++p) mantissa = mantissa * 10u + static_cast<unsigned>(*p - '0');
    int count = static_cast<int>(p - digits), fracCount = 0;
    if (p != end && *p == '.') {
        const char* fraction = ++p;
        for (; IsDigitAt(p, end); ++p) mantissa = mantissa * 10u + static_cast<unsigned>(*p - '0');
        fracCount = static_cast<int>(p - fraction);
        count += fracCount;
    }
    if (count == 0 || count > 19) return 0;
    int exponent = 0;
    if (p != end && (*p | 0x20) == 'e') {
        ++p;
        bool expNegative = p != end && *p == '-';
        if (p != end && (*p == '+' || *p == '-')) ++p;
        for (int n = 0; IsDigitAt(p, end); ++p) {
            if (++n > 9) return 0;
            exponent = exponent * 10 + (*p - '0');
        }
        if (expNegative) exponent = -exponent;
    }
    if (mantissa == 0) {
        *out = negative ? -0.0f : 0.0f;
        return static_cast<int>(p - text);
    }
    int net = exponent - fracCount;
    if (net < -22 || net > 22 || mantissa >= (uint64_t{1} << 53)) return 0;
    double d =
        net < 0 ? static_cast<double>(mantissa) / kExactPow10[-net] : static_cast<double>(mantissa) * kExactPow10[net];
    // The limits above keep d within 1e-22 .. 9.1e37, normal as a float.
    if (!(d > 1e-37 && d < 3e38)) return 0;
    // In d's binade the float rounding boundaries are the doubles whose low
    // 29 mantissa bits are 2^28. 2^13 double steps there exceed |d| * 2^-40,
    // so a d closer than that to one is left to the summation.
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    uint64_t low = bits & ((uint64_t{1} << 29) - 1);
    if (low - ((uint64_t{1} << 28) - (uint64_t{1} << 13)) <= (uint64_t{1} << 14)) return 0;
    float f = static_cast<float>(d);
    *out = negative ? -f : f;
    return static_cast<int>(p - text);
}

float TextToFloat(const char* text) {
    float result;
    if (text != nullptr) {
        int n = ReadPlainDecimal(text, nullptr, &result);
        if (n > 0 && text[n] == '\0') return result;
    }
    return TextToFloatBySummation(text);
}

int FloatToInt(float value) { return DoubleToInt(static_cast<double>(value)); }

int DoubleToInt(double value) {
    if (!(value > -2147483649.0 && value < 2147483648.0)) return INT32_MIN;
    return static_cast<int>(value);
}

int AbsI(int value) { return value < 0 ? static_cast<int>(0u - static_cast<uint32_t>(value)) : value; }

void Mul64To128(uint64_t a, uint64_t b, UInt128* result) {
    __extension__ using U128 = unsigned __int128;
    U128 product = static_cast<U128>(a) * b;
    result->low = static_cast<uint64_t>(product);
    result->high = static_cast<uint64_t>(product >> 64);
}

void Div128By64(const UInt128* dividend, uint64_t divisor, UInt128* quotient) {
    __extension__ using U128 = unsigned __int128;
    if (divisor == 0) {
        quotient->low = 0;
        quotient->high = 0;
        return;
    }
    U128 value = (static_cast<U128>(dividend->high) << 64) | dividend->low;
    U128 q = value / divisor;
    quotient->low = static_cast<uint64_t>(q);
    quotient->high = static_cast<uint64_t>(q >> 64);
}
