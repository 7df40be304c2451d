// Path normalisation of the model folder and the file-exists test.
#include <cstring>

#include "core/core.h"
#include "file/file.h"
#include "model/model_internal.h"
#include "platform/kernel/kernel.h"

namespace {

// Turns paths into an absolute form with '\' between components, and derives relative paths, file
// names and directory prefixes from them. ModelMakeFullPath builds its result in out one component
// at a time through Append and DropLastComponent. ModelMakeRelativePath first makes both of its
// paths absolute that way, then compares them component by component after their roots. The scans
// step over double-byte characters whole, because the second byte of one can have the value of
// '\'.
bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Appends text to out (kModelPathMax bytes), cut at the end of the buffer.
void Append(char* out, const char* text, int textLength) {
    int length = static_cast<int>(std::strlen(out));
    int room = kModelPathMax - 1 - length;
    if (textLength > room) textLength = room;
    if (textLength <= 0) return;
    std::memcpy(out + length, text, textLength);
    out[length + textLength] = '\0';
}

// Length of the component starting at text (up to a separator or the end).
int ComponentLength(const char* text) {
    int n = 0;
    while (text[n] != '\0' && !IsSeparator(text[n])) {
        // The test of the second byte keeps a lone lead byte at the end of the string from
        // carrying n past the terminator.
        if (IsLeadByte(text + n, g_CharSet) && text[n + 1] != '\0') n += 2;
        else n += 1;
    }
    return n;
}

// Removes the last component of out, never past a ':'.
void DropLastComponent(char* out) {
    int lastSep = -1;
    for (int i = 0; out[i] != '\0';) {
        if (IsSeparator(out[i])) lastSep = i;
        if (IsLeadByte(out + i, g_CharSet) && out[i + 1] != '\0') i += 2;
        else i += 1;
    }
    if (lastSep < 0) return;  // "C:" or a network root stays
    out[lastSep] = '\0';
}

// Splits an absolute path into its root ("C:" or "\\name") and the rest.
int RootLength(const char* path) {
    if (IsSeparator(path[0]) && IsSeparator(path[1])) {
        return 2 + ComponentLength(path + 2);
    }
    if (path[0] != '\0' && path[1] == ':') return 2;
    return 0;
}

}  // namespace

// With current "C:\game", the path "data/../img/a.png" grows out to "C:\game\data", drops back to
// "C:\game" and ends as "C:\game\img\a.png". out is cleared before path is read, so the two must
// not share a buffer.
void ModelMakeFullPath(const char* path, char* out, const char* current) {
    // The current directory is taken only by paths that start from it.
    char cur[kModelPathMax];
    auto takeCurrent = [&cur, current]() {
        if (current != nullptr) StrCopyN(cur, current, kModelPathMax - 1);
        else ModelCurrentDirectory(cur);
    };
    out[0] = '\0';
    if (path == nullptr) {
        takeCurrent();
        StrCopyN(out, cur, kModelPathMax - 1);
        return;
    }
    const char* rest = path;
    if (IsSeparator(path[0]) && IsSeparator(path[1])) {
        // Only one '\' goes in here; the loop puts another before the first component, which
        // completes the "\\name" form.
        Append(out, "\\", 1);
        rest = path + 2;
    } else if (IsSeparator(path[0])) {
        // Only the drive of the current directory.
        if (current != nullptr) Append(out, current, current[0] != '\0' && current[1] == ':' ? 2 : 0);
        else Append(out, cur, static_cast<int>(K_GetCurrentDriveA(cur)));
        rest = path + 1;
    } else if (path[0] != '\0' && path[1] == ':') {
        Append(out, path, 2);
        rest = path + 2;
        // A drive without a separator after it is taken from its root, so "C:a" and "C:\a" both
        // give "C:\a".
        if (IsSeparator(*rest)) ++rest;
    } else {
        takeCurrent();
        Append(out, cur, static_cast<int>(std::strlen(cur)));
        int length = static_cast<int>(std::strlen(out));
        // The loop puts '\' before each component it appends, so a current directory such as "C:\"
        // must lose its own or the result would hold two.
        if (length > 0 && IsSeparator(out[length - 1])) out[length - 1] = '\0';
    }
    while (*rest != '\0') {
        int n = ComponentLength(rest);
        bool last = rest[n] == '\0';
        if (n == 0) {
            // an empty component between two separators adds nothing
        } else if (!last && n == 1 && rest[0] == '.') {
        } else if (!last && n == 2 && rest[0] == '.' && rest[1] == '.') {
            DropLastComponent(out);
        } else {
            Append(out, "\\", 1);
            Append(out, rest, n);
        }
        rest += n;
        if (*rest != '\0') ++rest;
    }
    // A bare drive gets its root separator.
    if (out[0] != '\0' && out[1] == ':' && out[2] == '\0') Append(out, "\\", 1);
}

void ModelMakeRelativePath(const char* path, const char* base, char* out, const char* current) {
    char full[kModelPathMax];
    char baseFull[kModelPathMax];
    ModelMakeFullPath(path, full, current);
    ModelMakeFullPath(base, baseFull, current);
    int baseLength = static_cast<int>(std::strlen(baseFull));
    // Cutting the final separator turns "C:\" into "C:", which still counts as a root of length 2.
    if (baseLength > 0 && IsSeparator(baseFull[baseLength - 1])) baseFull[baseLength - 1] = '\0';

    const char* fileName = ModelPathFileName(full);
    // Length of the directory part including its final separator; the walk below must not go
    // beyond it into the file name.
    int dirLength = static_cast<int>(fileName - full);

    int rootA = RootLength(full);
    int rootB = RootLength(baseFull);
    // Roots are compared byte for byte, so "C:" and "c:" count as different and give the absolute
    // path.
    if (rootA != rootB || std::strncmp(full, baseFull, rootA) != 0) {
        StrCopyN(out, full, kModelPathMax - 1);
        return;
    }
    // Walk both directories while their components are equal.
    int a = rootA, b = rootB;
    for (;;) {
        while (a < dirLength && IsSeparator(full[a])) ++a;
        while (baseFull[b] != '\0' && IsSeparator(baseFull[b])) ++b;
        if (a >= dirLength || baseFull[b] == '\0') break;
        int na = ComponentLength(full + a);
        int nb = ComponentLength(baseFull + b);
        // The file name also starts after a ':', where ComponentLength does not stop. For "C:\a:b"
        // dirLength is 5, and the component at 3 is cut from 3 bytes to 2.
        if (a + na > dirLength) na = dirLength - a;
        if (na != nb || std::memcmp(full + a, baseFull + b, na) != 0) break;
        a += na;
        b += nb;
    }
    out[0] = '\0';
    bool pathDone = a >= dirLength;
    bool baseDone = baseFull[b] == '\0';
    if (pathDone && baseDone) {
        StrCopyN(out, fileName, kModelPathMax - 1);
        return;
    }
    // One step up for each base component left unmatched. For "C:\a\b\x.png" against "C:\a\c" the
    // walk stops at "b" and "c", so "..\" is followed by "b" and "\x.png".
    while (baseFull[b] != '\0') {
        int nb = ComponentLength(baseFull + b);
        if (nb > 0) Append(out, "..\\", 3);
        b += nb;
        while (baseFull[b] != '\0' && IsSeparator(baseFull[b])) ++b;
    }
    bool first = true;
    while (a < dirLength) {
        int na = ComponentLength(full + a);
        if (a + na > dirLength) na = dirLength - a;
        if (na > 0) {
            if (!first) Append(out, "\\", 1);
            Append(out, full + a, na);
            first = false;
        }
        a += na;
        while (a < dirLength && IsSeparator(full[a])) ++a;
    }
    Append(out, "\\", 1);
    Append(out, fileName, static_cast<int>(std::strlen(fileName)));
}

// The result points into path itself, which lets ModelMakeRelativePath subtract the two pointers.
// A path ending in a separator gives an empty name.
const char* ModelPathFileName(const char* path) {
    const char* name = path;
    for (const char* p = path; *p != '\0';) {
        if (IsLeadByte(p, g_CharSet) && p[1] != '\0') {
            p += 2;
            continue;
        }
        if (*p == '\\' || *p == '/' || *p == ':') name = p + 1;
        ++p;
    }
    return name;
}

void ModelDirectoryWithSeparator(const char* directory, char* out, int size) {
    // Two bytes are held back for the '/' and the terminator that may follow.
    StrCopyN(out, directory, size - 2);
    int n = StrLen(out);
    // An empty directory must stay empty, as a lone '/' would mean the root of the drive.
    if (n > 0 && !PathEndsWithSeparator(out)) {
        out[n] = '/';
        out[n + 1] = '\0';
    }
}

void ModelCurrentDirectory(char* out) {
    uint32_t length = K_GetCurrentDirectoryA(kModelPathMax, out);
    // A length of 0 means failure, and one that reaches the buffer size means the directory did
    // not fit; both leave an empty string.
    if (length == 0 || length >= static_cast<uint32_t>(kModelPathMax)) out[0] = '\0';
}

int ModelFileOpens(const char* path) {
    StreamValue stream = StreamOpen(path, 0, 1, 0);
    if (stream == 0) return 0;
    StreamClose(stream);
    return 1;
}
