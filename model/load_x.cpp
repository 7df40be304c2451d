// X file reader: text and uncompressed binary X files with 32- or 64-bit
// floats. Three passes: parse the file into XObjects, link them (children,
// named references, the frame of every mesh and bone), build the ReadModel.
#include <climits>
#include <cstring>

#include "core/core.h"
#include "model/model.h"
#include "model/read_model.h"

namespace {

// ================================================================ templates
enum XSlot : int {
    // Returned by LookupTemplate for a name the table does not hold. It lies outside the table, so
    // it must be tested for before a slot is used as an index.
    XT_UNKNOWN = -1,
    // From here on the values are indexes into XTemplateTable, and LookupTemplate returns the
    // index it stopped at as the slot. A template added or moved in one place has to be added or
    // moved in the other.
    XT_COORDS2D = 2,
    XT_MATRIX4X4 = 3,
    XT_COLORRGBA = 4,
    XT_COLORRGB = 5,
    XT_MATERIAL = 6,
    XT_TEXTUREFILENAME = 7,
    XT_MESHFACE = 8,
    XT_MESHTEXTURECOORDS = 9,
    XT_MESHNORMALS = 10,
    XT_MESHMATERIALLIST = 11,
    XT_INDEXEDCOLOR = 12,
    XT_MESHVERTEXCOLORS = 13,
    XT_MESH = 14,
    XT_FRAMETRANSFORMMATRIX = 15,
    XT_FRAME = 16,
    XT_FLOATKEYS = 17,
    XT_TIMEDFLOATKEYS = 18,
    XT_ANIMATIONKEY = 19,
    XT_ANIMATIONOPTION = 20,
    XT_ANIMATION = 21,
    XT_ANIMATIONSET = 22,
    XT_XSKINMESHHEADER = 23,
    XT_SKINWEIGHTS = 24,
};

// The table has 29 entries, of which 2 to 24 carry names. The null entries at both ends keep the
// indexes in step with XSlot and are passed over by the lookup.
constexpr int kXTemplateCount = 29;
constexpr const char* XTemplateTable[kXTemplateCount] = {
    nullptr,
    nullptr,
    "Coords2d",
    "Matrix4x4",
    "ColorRGBA",
    "ColorRGB",
    "Material",
    "TextureFilename",
    "MeshFace",
    "MeshTextureCoords",
    "MeshNormals",
    "MeshMaterialList",
    "IndexedColor",
    "MeshVertexColors",
    "Mesh",
    "FrameTransformMatrix",
    "Frame",
    "FloatKeys",
    "TimedFloatKeys",
    "AnimationKey",
    "AnimationOption",
    "Animation",
    "AnimationSet",
    "XSkinMeshHeader",
    "SkinWeights",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Size of the parse stack. AddObject refuses to push once the depth has reached this value.
constexpr int kXMaxDepth = 64;  // the top object and 63 nested objects
// Bounds the corner count read from the file before it is used to size a run or to steer a read
// loop.
constexpr int kXMaxFaceCorners = 32;
// Reference lists grow by this many entries at a time, so the first reference of an object
// reserves room for 32.
constexpr int kXRefGrow = 32;

// Binary token codes.
constexpr int kTokName = 1;
constexpr int kTokString = 2;
constexpr int kTokInteger = 3;
// Carries 16 bytes, which ReadBinToken steps over without handing them out.
constexpr int kTokGuid = 5;
constexpr int kTokIntList = 6;
constexpr int kTokFloatList = 7;
constexpr int kTokOpenBrace = 10;
constexpr int kTokCloseBrace = 11;
// Opens a template declaration. ParseBinary skips its body, because the layouts of the supported
// templates are built into the parsers.
constexpr int kTokTemplate = 31;

// ================================================================ objects
struct XObject;

// A reference written in the file starts with a name and no object, and ResolveReferences fills
// the object in. A back reference starts with the object and no name; it lets the referenced
// object find the one that refers to it.
struct XRef {
    XObject* object;  // null until resolved
    char* name;       // the referenced name (null for back references)
};

// Faces as [n, i0 .. in-1] runs with the offset of every run.
struct XFaces {
    // Two triangles 0 1 2 and 0 2 3 give count 2, data [3, 0, 1, 2, 3, 0, 2, 3] and offsets [0,
    // 4]. The offsets are needed because runs differ in length, so face f cannot be found by
    // multiplication.
    std::int32_t count;
    std::uint32_t* offsets;
    std::uint32_t* data;
};

// The values of all keys of an AnimationKey lie in one array, keyValues. valueStart is an index
// into it, not a pointer, so it stays right when the array is replaced by a larger one during
// parsing.
struct XKey {
    std::uint32_t time;
    std::int32_t valueCount;
    std::int32_t valueStart;
};

// One colour with the vertex it belongs to. The entries may come in any order and need not cover
// every vertex; BuildMesh turns them into a lookup by vertex.
struct XColor {
    std::uint32_t index;
    ColorF color;
};

// One struct serves every template, and the slot tells which group of fields is meaningful. It is
// allocated zeroed, so fields of other templates stay null or 0. The object itself is a heap
// block, while its name and arrays lie on the parse chain. It sits in two structures at once: the
// tree (parent, firstChild, nextSibling) and the flat list (nextInList), which keeps the order of
// creation, so a parent comes before its children.
struct XObject {
    int slot;
    char* name;
    XObject* parent;
    XObject* firstChild;
    XObject* lastChild;
    XObject* nextSibling;
    XRef* refs;
    int refCount;
    int refCapacity;
    XObject* nextInList;

    // ---- template data
    float values[11];          // Material: face colour, power, specular, emissive
    char* text;                // TextureFilename; SkinWeights bone name
    std::int32_t vectorCount;  // Mesh, MeshNormals
    Vec3* vectors;
    // For a Mesh the indexes in the runs point at vertices, for MeshNormals at normals.
    XFaces faces;
    std::int32_t uvCount;  // MeshTextureCoords
    float* uvs;
    std::int32_t materialCount;  // MeshMaterialList
    std::int32_t faceIndexCount;
    std::uint32_t* faceMaterials;
    std::int32_t colorCount;  // MeshVertexColors
    XColor* colors;
    Mat4 matrix;           // FrameTransformMatrix, SkinWeights offset
    // Taken from the file unchecked and interpreted in BuildAnimationSet: 0 is rotation, 1 scale,
    // 2 translation, 3 and 4 a matrix.
    std::int32_t keyType;  // AnimationKey
    std::int32_t keyCount;
    XKey* keys;
    float* keyValues;
    std::int32_t weightCount;  // SkinWeights
    std::uint32_t* weightIndexes;
    float* weights;

    // ---- links
    XObject* texture;  // Material
    int materialNumber;
    // Set by BuildMaterials, which therefore has to run before BuildMesh copies these pointers
    // into a mesh.
    ReadModelMaterial* readMaterial;
    XObject** materials;  // MeshMaterialList
    int materialObjectCount;
    XObject* vertexColors;  // Mesh
    XObject* textureCoords;
    XObject* normals;
    XObject* materialList;
    XObject** skinWeights;
    int skinWeightObjectCount;
    // Set in Link and read in Build. It keeps a mesh that stands at the top of the file and is
    // also referenced inside a frame from being built twice.
    int heldByFrame;     // a Frame other than the top lists this mesh
    XObject* transform;  // Frame
    XObject** meshes;
    // Runs parallel to meshes. A null entry means the mesh has no frame of its own and hangs on
    // the frame that lists it.
    ReadModelFrame** meshFrames;
    int meshObjectCount;
    int frameNumber;
    // Stays null for the top object, which has no counterpart in the ReadModel.
    ReadModelFrame* readFrame;
    XObject** animKeys;  // Animation
    int animKeyCount;
    XObject* animFrame;
    float length;          // Animation, AnimationSet; AnimationKey: its last key time
    XObject** animations;  // AnimationSet
    int animationCount;
    XObject* boneFrame;  // SkinWeights
};

// Entry of the list of distinct texture file names. The name is shared with the TextureFilename
// object that brought it, not copied; both live on the parse chain.
struct XTextureName {
    XTextureName* next;
    const char* name;
};

// p points into the file data, so a token costs no allocation and stays valid as long as the data
// does, whatever the read position does afterwards.
struct BinTok {
    int code;
    const std::uint8_t* p;
    std::uint32_t count;  // name/string length, list count
    std::uint32_t value;  // integer
};

// State of one load. The file data are borrowed. Names and arrays go on mem and are released
// together at the end, which is why the parsers simply return on failure without freeing what they
// have allocated.
struct XParse {
    const std::uint8_t* data;
    int size;
    int pos;
    int float64;
    int binary;
    MemList mem;
    XObject* first;
    XObject* last;
    // stack[0] is the top frame and stack[depth - 1] the object whose braces are open. Both parse
    // loops keep depth at 1 or more, so there is a parent for whatever comes next.
    XObject* stack[kXMaxDepth];
    int depth;
    XTextureName* textureNames;
    // binary value stream: the list token values are taken from
    BinTok list;
    // The next unread element of list; it runs up to list.count, at which point the list is used
    // up.
    std::uint32_t listIndex;
};

// A stretch of the file data without a terminating zero. It must be copied, or used together with
// its length, before it goes to a function that expects a C string.
struct Tok {
    const char* p;
    int len;
};

// ================================================================ small helpers
float RdFloat(const std::uint8_t* p, int float64) {
    if (float64) {
        // The low 32 bits come first in the file. Building the value from two little-endian halves
        // gives the same result on any host byte order and needs no alignment of p.
        std::uint64_t bits = static_cast<std::uint64_t>(ReadLe32(p)) | static_cast<std::uint64_t>(ReadLe32(p + 4))
                                                                           << 32;
        double d;
        std::memcpy(&d, &bits, 8);
        // Doubles are narrowed here, so the parsers and the ReadModel deal in float whatever width
        // the file uses.
        return static_cast<float>(d);
    }
    return ReadLeFloat(p);
}

// slot must be a table index, so XT_UNKNOWN may not be passed. The unnamed entries give an empty
// string, which is fit for a %s.
const char* SlotName(int slot) { return XTemplateTable[slot] != nullptr ? XTemplateTable[slot] : ""; }

// The length of every template name (0 for the unused slots).
struct TemplateLengths {
    // Filled at compile time. It lets LookupTemplate reject most names by one integer comparison
    // before it looks at characters.
    int of[kXTemplateCount] = {};
    constexpr TemplateLengths() {
        for (int i = 0; i < kXTemplateCount; ++i)
            for (const char* c = XTemplateTable[i]; c != nullptr && *c != '\0'; ++c) ++of[i];
    }
};
constexpr TemplateLengths kTemplateLengths;

// Compares without regard to ASCII case, so "mesh" and "MESH" both give XT_MESH (14). The whole
// name has to match: "Mesh" is not taken for the start of "MeshFace", as the lengths differ. An
// empty name matches nothing, since the named entries all have a length above 0.
int LookupTemplate(const char* p, int len) {
    for (int i = 0; i < kXTemplateCount; ++i) {
        const char* name = XTemplateTable[i];
        if (name == nullptr || kTemplateLengths.of[i] != len) continue;
        int k = 0;
        for (; k < len; ++k) {
            char a = p[k], b = name[k];
            if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
            if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
            if (b == '\0' || a != b) break;
        }
        if (k == len && name[len] == '\0') return i;
    }
    return XT_UNKNOWN;
}

// Turns a piece of the file data into a terminated string on the parse chain. A length of 0 still
// allocates one byte, so an unnamed object gets an empty name and a null result means lack of
// memory and nothing else.
char* CopyText(XParse* x, const char* p, int len) {
    char* copy = static_cast<char*>(MemListAlloc(len + 1, &x->mem));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, p, static_cast<size_t>(len));
    copy[len] = '\0';
    return copy;
}

// An array on the parse chain; null (logged) when it cannot be had.
void* AllocArray(XParse* x, long long count, int elementSize, const char* message) {
    // The product is formed in 64 bits, so a large count cannot wrap into a small allocation. The
    // limit is INT_MAX / 2 = 1073741823 bytes, which for 4-byte elements allows 268435455 of them.
    // Negative counts are refused by the same test.
    long long bytes = count * elementSize;
    void* p = count >= 0 && bytes <= INT_MAX / 2 ? MemListAlloc(static_cast<int>(bytes), &x->mem) : nullptr;
    if (p == nullptr) LogWrite(message);
    return p;
}

int Remaining(const XParse* x) { return x->size - x->pos; }

// ================================================================ text tokens
// Character classes of the text form: the delimiters between values, and
// the characters a face run and a texture coordinate may start with.
constexpr std::uint8_t kClassDelimiter = 1;
constexpr std::uint8_t kClassFaceStart = 2;
constexpr std::uint8_t kClassUvStart = 4;

// A table of flag bits, so that a scan needs one lookup per byte. A character may belong to
// several classes: the comma is both a delimiter and a possible start of a texture coordinate.
struct CharClasses {
    std::uint8_t of[256] = {};
    constexpr CharClasses() {
        for (const char* c = " \r\n\t,;"; *c != '\0'; ++c) of[static_cast<unsigned char>(*c)] |= kClassDelimiter;
        for (const char* c = "-.0123456789"; *c != '\0'; ++c)
            of[static_cast<unsigned char>(*c)] |= kClassFaceStart | kClassUvStart;
        // These two can come before a texture coordinate but do not begin a face run. Stopping at
        // the comma does no harm, because the float reader skips delimiters first.
        for (const char* c = "+,"; *c != '\0'; ++c) of[static_cast<unsigned char>(*c)] |= kClassUvStart;
    }
};
constexpr CharClasses kCharClasses;

// A delimiter, or the one extra delimiter character (0: none).
inline bool IsDelimiter(unsigned char c, char extra) {
    return (kCharClasses.of[c] & kClassDelimiter) != 0 || (extra != '\0' && c == static_cast<unsigned char>(extra));
}

// Two bytes at pos form one character.
inline bool LeadAt(const XParse* x, int pos) {
    // No character set has a lead byte below 0x80.
    return x->data[pos] >= 0x80 && pos + 1 < x->size &&
           IsLeadByte(reinterpret_cast<const char*>(x->data + pos), g_CharSet);
}

inline bool LineCommentAt(const XParse* x, int pos) {
    // The size test comes before the second byte is read, so a single '/' at the very end of the
    // data is an ordinary character.
    return x->data[pos] == '/' && pos + 1 < x->size && x->data[pos + 1] == '/';
}

// Gives the position of the newline itself, not the one after it. The newline is a delimiter, so
// the callers' loops step over it on their next round. A comment on the last line without a
// newline ends at the size.
int LineEnd(const XParse* x, int pos) {
    const void* end = std::memchr(x->data + pos, '\n', static_cast<size_t>(x->size - pos));
    return end != nullptr ? static_cast<int>(static_cast<const std::uint8_t*>(end) - x->data) : x->size;
}

// Delimiters and comments may alternate, so the loop goes on until neither is found. It works on a
// local position and stores it once at the end. ';' and ',' count as delimiters, which is why the
// value parsers need no code for separators such as ";;" or ";,".
void SkipDelimiters(XParse* x, char extra) {
    const std::uint8_t* data = x->data;
    const int size = x->size;
    int pos = x->pos;
    for (;;) {
        while (pos < size && (kCharClasses.of[data[pos]] & kClassDelimiter) != 0) ++pos;
        if (pos == size) break;
        // Lets a caller treat one more character, in practice '{', as a delimiter for this call.
        if (extra != '\0' && data[pos] == static_cast<unsigned char>(extra)) {
            ++pos;
        } else if (data[pos] == '#' || LineCommentAt(x, pos)) {
            pos = LineEnd(x, pos);
        } else {
            break;
        }
    }
    x->pos = pos;
}

// A token runs to the next delimiter, and braces are not delimiters by themselves: "Body{" comes
// back as one token of five bytes, and callers look for the brace with TokFind. Passing '{' as
// extra ends the token before it instead. At the end of the data the token has length 0, which
// callers use as the end mark.
Tok ReadToken(XParse* x, char extra) {
    SkipDelimiters(x, extra);
    int start = x->pos, pos = start;
    while (pos < x->size) {
        unsigned char c = x->data[pos];
        // Two-byte characters are stepped over as a unit, because in an encoding such as Shift_JIS
        // the second byte can have the same value as an ASCII character, '{' and '}' among them.
        if (c >= 0x80 && LeadAt(x, pos)) {
            pos += 2;
            continue;
        }
        if (IsDelimiter(c, extra)) break;
        ++pos;
    }
    x->pos = pos;
    return Tok{reinterpret_cast<const char*>(x->data + start), pos - start};
}

// Puts the position back, so the same token can be read again in another way. The returned token
// remains usable, as it points at the data and not at the parse state.
Tok PeekToken(XParse* x) {
    int saved = x->pos;
    Tok t = ReadToken(x, '\0');
    x->pos = saved;
    return t;
}

// Returns the offset in the token, or -1: for "Body{" and '{' it is 4. That offset is also the
// length of the part before the character, and the parse loop uses it to cut names.
int TokFind(Tok t, char c) {
    const void* at = std::memchr(t.p, c, static_cast<size_t>(t.len));
    return at != nullptr ? static_cast<int>(static_cast<const char*>(at) - t.p) : -1;
}

// The next token as a value: false when there is none or it holds a brace.
bool ReadValueToken(XParse* x, Tok* out) {
    *out = ReadToken(x, '\0');
    // The token is consumed even when the result is false. The callers treat false as a failed
    // parse, so the position is not restored.
    return out->len > 0 && TokFind(*out, '{') < 0 && TokFind(*out, '}') < 0;
}

// Moves one past the next c ("//" comments skipped).
bool AdvancePast(XParse* x, char c) {
    // On failure the position is left at the end of the data, so a caller that ignores the result
    // finds no further token and its loop ends.
    int pos = x->pos;
    while (pos < x->size) {
        if (LineCommentAt(x, pos)) {
            pos = LineEnd(x, pos);
            continue;
        }
        if (LeadAt(x, pos)) {
            pos += 2;
            continue;
        }
        if (x->data[pos++] == static_cast<unsigned char>(c)) {
            x->pos = pos;
            return true;
        }
    }
    x->pos = pos;
    return false;
}

// Moves to the next character of the class, stopping at braces so that a
// value read never leaves the object.
void SkipUntil(XParse* x, std::uint8_t charClass) {
    // Passes over unexpected characters in front of a value without consuming the one it stops at.
    // If that is a brace, the value read that follows fails and the object with it.
    int pos = x->pos;
    while (pos < x->size) {
        unsigned char c = x->data[pos];
        if ((kCharClasses.of[c] & charClass) != 0 || c == '{' || c == '}') break;
        if (c == '#' || LineCommentAt(x, pos)) {
            pos = LineEnd(x, pos);
        } else if (c >= 0x80 && LeadAt(x, pos)) {
            pos += 2;
        } else {
            ++pos;
        }
    }
    x->pos = pos;
}

// Skips to the next '{' and past its matching '}'; -1 when the data end
// before the braces close.
int SkipTextBraces(XParse* x) {
    if (!AdvancePast(x, '{')) return -1;
    // The opening brace has been consumed, so the count starts at 1. For "{ a { b } c }" it goes
    // 1, 2, 1, 0, and the position ends up just behind the last brace.
    int level = 1, pos = x->pos;
    while (pos < x->size && level > 0) {
        if (LineCommentAt(x, pos)) {
            pos = LineEnd(x, pos);
            continue;
        }
        if (LeadAt(x, pos)) {
            pos += 2;
            continue;
        }
        unsigned char c = x->data[pos++];
        if (c == '{') ++level;
        else if (c == '}') --level;
    }
    x->pos = pos;
    return level == 0 ? 0 : -1;
}

// A value read where it stands ends at pos: a delimiter or the end follows.
bool ValueEndsAt(const XParse* x, int pos) {
    // Guards the quick number paths. In "12abc" or "12}" the digits are followed by something
    // else, so the quick result is dropped and the token path decides.
    return pos == x->size || (kCharClasses.of[x->data[pos]] & kClassDelimiter) != 0;
}

int TextInt(XParse* x, long long* out) {
    // A run of up to nine digits (a minus sign before it) followed by a
    // delimiter is read where it stands.
    SkipDelimiters(x, '\0');
    {
        // This block does not touch x->pos until the number is accepted, so the token path below
        // can start again from the same place.
        const std::uint8_t* data = x->data;
        int pos = x->pos, size = x->size;
        bool negative = pos < size && data[pos] == '-';
        // The digits are counted from first, which leaves the sign out. At most nine are taken, so
        // the largest quick value is 999999999; with a tenth digit the next byte is no delimiter
        // and the token path takes over.
        int first = pos + (negative ? 1 : 0), at = first;
        long long v = 0;
        while (at < size && at - first < 9 && data[at] >= '0' && data[at] <= '9') v = v * 10 + (data[at++] - '0');
        // at > first turns down a minus sign without digits.
        if (at > first && ValueEndsAt(x, at)) {
            x->pos = at;
            *out = negative ? -v : v;
            return 0;
        }
    }
    Tok t;
    if (!ReadValueToken(x, &t)) return -1;
    // The slower path looks for the first digit anywhere in the token, so "+12" gives 12. A minus
    // sign counts only directly in front of that digit. A token without digits is an error.
    int i = 0;
    while (i < t.len && !(t.p[i] >= '0' && t.p[i] <= '9')) ++i;
    if (i == t.len) return -1;
    bool negative = i > 0 && t.p[i - 1] == '-';
    unsigned long long v = 0;
    for (; i < t.len && t.p[i] >= '0' && t.p[i] <= '9'; ++i) {
        v = v * 10 + static_cast<unsigned>(t.p[i] - '0');
        // Holding v at 4294967296 after each digit keeps the arithmetic from overflowing, however
        // long the run of digits. ReadCount turns such a value down as too large.
        if (v > 0xFFFFFFFFull) v = 0xFFFFFFFFull + 1;  // beyond any count
    }
    *out = negative ? -static_cast<long long>(v) : static_cast<long long>(v);
    return 0;
}

int TextFloat(XParse* x, float* out) {
    // A plain decimal followed by a delimiter is read where it stands.
    SkipDelimiters(x, '\0');
    const char* at = reinterpret_cast<const char*>(x->data + x->pos);
    // taken is the number of characters used, and 0 or less means the quick reader does not handle
    // this spelling. Its result stands only if the number also ends there; otherwise the token is
    // read whole and converted by TextToFloat, which overwrites out.
    int taken = ReadPlainDecimal(at, reinterpret_cast<const char*>(x->data + x->size), out);
    if (taken > 0 && ValueEndsAt(x, x->pos + taken)) {
        x->pos += taken;
        return 0;
    }
    Tok t;
    if (!ReadValueToken(x, &t)) return -1;
    char buffer[256];
    // A token that does not fit the buffer with its terminator, 256 bytes or more, yields 0 and
    // counts as read, so parsing goes on behind it.
    if (t.len >= static_cast<int>(sizeof buffer)) {
        *out = 0.0f;
        return 0;
    }
    // The copy is needed because the conversion takes a terminated string and the file data have
    // none.
    std::memcpy(buffer, t.p, static_cast<size_t>(t.len));
    buffer[t.len] = '\0';
    *out = TextToFloat(buffer);
    return 0;
}

// A string between double quotes (a bare token is taken as well).
int TextString(XParse* x, Tok* out) {
    // The quotes are not part of the result, and everything between them is, blanks and semicolons
    // included, so "my texture.bmp" stays in one piece. An empty pair of quotes succeeds with
    // length 0; a missing closing quote is an error.
    SkipDelimiters(x, '\0');
    if (x->pos < x->size && x->data[x->pos] == '"') {
        int start = ++x->pos;
        while (x->pos < x->size && x->data[x->pos] != '"') {
            // LeadAt is true only if a second byte exists, so the step of two cannot pass the end
            // of the data.
            if (LeadAt(x, x->pos)) x->pos += 2;
            else ++x->pos;
        }
        if (x->pos >= x->size) return -1;
        *out = Tok{reinterpret_cast<const char*>(x->data + start), x->pos - start};
        ++x->pos;
        return 0;
    }
    Tok t;
    if (!ReadValueToken(x, &t)) return -1;
    *out = t;
    return 0;
}

// ================================================================ binary tokens
// 1 and the token, 0 at the end of the data, -1 for a token cut short.
int ReadBinToken(XParse* x, BinTok* t) {
    // Ending exactly between two tokens is the normal end of the file. From here on, the bytes
    // still available are checked before each read, so a short file gives -1 and no read behind
    // the data.
    if (x->pos >= x->size) return 0;
    if (Remaining(x) < 2) return -1;
    // The token code is 16 bits wide with the low byte first: the bytes 0A 00 give 10, an open
    // brace.
    t->code = x->data[x->pos] | x->data[x->pos + 1] << 8;
    t->p = nullptr;
    t->count = 0;
    t->value = 0;
    x->pos += 2;
    switch (t->code) {
    case kTokName:
    case kTokString: {
        if (Remaining(x) < 4) return -1;
        std::uint32_t length = ReadLe32(x->data + x->pos);
        x->pos += 4;
        // The comparison is unsigned, so a length above INT_MAX is refused as well, and the later
        // conversion to int keeps its value.
        if (length > static_cast<std::uint32_t>(Remaining(x))) return -1;
        t->p = x->data + x->pos;
        t->count = length;
        x->pos += static_cast<int>(length);
        // A string, unlike a name, is followed by one more token. Its two bytes are stepped over
        // and their value is not examined.
        if (t->code == kTokString) {
            if (Remaining(x) < 2) return -1;
            x->pos += 2;  // the terminator token
        }
        return 1;
    }
    case kTokInteger:
        if (Remaining(x) < 4) return -1;
        t->value = ReadLe32(x->data + x->pos);
        x->pos += 4;
        return 1;
    case kTokGuid:
        if (Remaining(x) < 16) return -1;
        x->pos += 16;
        return 1;
    case kTokIntList:
    case kTokFloatList: {
        if (Remaining(x) < 4) return -1;
        std::uint32_t count = ReadLe32(x->data + x->pos);
        x->pos += 4;
        std::uint32_t element = t->code == kTokIntList ? 4 : (x->float64 ? 8 : 4);
        // Dividing what is left avoids the overflow a multiplication could have: 0x40000000
        // elements of 4 bytes would wrap to 0 in 32 bits and look as if they fitted.
        if (count > static_cast<std::uint32_t>(Remaining(x)) / element) return -1;
        t->p = x->data + x->pos;
        t->count = count;
        x->pos += static_cast<int>(count * element);
        return 1;
    }
    // Codes without a payload, such as braces and the template mark, end here. So does an unknown
    // code, which is then taken to have no payload.
    default: return 1;
    }
}

int PeekBinToken(XParse* x, BinTok* t) {
    int saved = x->pos;
    int r = ReadBinToken(x, t);
    x->pos = saved;
    return r;
}

// Drops what is left of the current list. Without this, unread values of one object would be
// handed to the next one.
void ResetBinValues(XParse* x) {
    x->list.code = 0;
    x->list.count = 0;
    x->listIndex = 0;
}

// Integers come either as single tokens or inside lists, and callers cannot tell the difference. A
// list [3, 0, 1, 2] serves four calls in a row, since x->list is kept between calls. A new token
// is read only when the list is used up, and an empty list just leads to another round.
int BinInt(XParse* x, long long* out) {
    for (;;) {
        if (x->list.code == kTokIntList && x->listIndex < x->list.count) {
            *out = ReadLe32(x->list.p + 4 * x->listIndex++);
            return 0;
        }
        BinTok t;
        if (ReadBinToken(x, &t) != 1) return -1;
        if (t.code == kTokInteger) {
            ResetBinValues(x);
            *out = t.value;
            return 0;
        }
        // A token of another kind means that the file does not hold what the template promises. It
        // has been consumed, and the caller gives up on the object.
        if (t.code != kTokIntList) return -1;
        x->list = t;
        x->listIndex = 0;
    }
}

// The counterpart of BinInt for floats. Only float lists are accepted, and one run of values may
// be spread over several lists, because the loop fetches the next list when one ends.
int BinFloat(XParse* x, float* out) {
    int element = x->float64 ? 8 : 4;
    for (;;) {
        if (x->list.code == kTokFloatList && x->listIndex < x->list.count) {
            *out = RdFloat(x->list.p + static_cast<size_t>(element) * x->listIndex++, x->float64);
            return 0;
        }
        BinTok t;
        if (ReadBinToken(x, &t) != 1) return -1;
        if (t.code != kTokFloatList) return -1;
        x->list = t;
        x->listIndex = 0;
    }
}

// The next token as a whole float list; -1 when it is something else.
int BinFloatList(XParse* x, BinTok* t) {
    // For parsers that want the whole list at once. Leftover integers, for example behind a count,
    // are dropped first. The list goes to the caller and not into x->list, so BinFloat will not
    // deliver its values again.
    ResetBinValues(x);
    if (ReadBinToken(x, t) != 1 || t->code != kTokFloatList) return -1;
    return 0;
}

// Does no range check: i has to be below t.count, which the callers make sure of by testing the
// count first.
float ListFloat(const XParse* x, const BinTok& t, std::uint32_t i) {
    return RdFloat(t.p + static_cast<size_t>(x->float64 ? 8 : 4) * i, x->float64);
}

// Skips tokens to the next open brace (included); -1 at the end.
int SkipBinToOpenBrace(XParse* x) {
    BinTok t;
    for (;;) {
        // Going token by token matters, because the bytes of a name or a list may happen to look
        // like a brace code.
        if (ReadBinToken(x, &t) != 1) return -1;
        if (t.code == kTokOpenBrace) return 0;
    }
}

// Skips tokens to the first open brace and past its matching close brace.
int SkipBinBraces(XParse* x) {
    // Used for templates the table does not know and for template declarations, including
    // everything nested in them.
    if (SkipBinToOpenBrace(x) < 0) return -1;
    int level = 1;
    BinTok t;
    while (level > 0) {
        if (ReadBinToken(x, &t) != 1) return -1;
        if (t.code == kTokOpenBrace) ++level;
        else if (t.code == kTokCloseBrace) --level;
    }
    return 0;
}

// ================================================================ values of either form
int ReadInt(XParse* x, long long* out) { return x->binary ? BinInt(x, out) : TextInt(x, out); }
int ReadFloat(XParse* x, float* out) { return x->binary ? BinFloat(x, out) : TextFloat(x, out); }

// A count that the rest of the data can hold (at least one byte per value,
// counting the values of a binary list already read in).
int ReadCount(XParse* x, std::int32_t* out, int valuesPerItem) {
    long long v;
    if (ReadInt(x, &v) < 0) return -1;
    // Counts are checked against the data before memory is reserved, so a damaged count cannot ask
    // for far more than the file could fill. With 3 values per item, a count of 1000 is refused
    // when fewer than 3000 bytes are left.
    long long available = Remaining(x);
    // A list is read past as soon as its token is read, so its unread values are no longer in
    // Remaining. For a MeshMaterialList with the integers [1, 2, 0, 0], the face count 2 is read
    // when the two values behind it exist only in the list.
    if (x->binary && x->list.code != 0) available += static_cast<long long>(x->list.count - x->listIndex);
    // The first limit is 33554431 items. It keeps later int products, such as 3 times the vector
    // count, within range.
    if (v < 0 || v > INT_MAX / 64 || v * valuesPerItem > available) return -1;
    *out = static_cast<std::int32_t>(v);
    return 0;
}

// Range checks are left to the place where the target array is known. A negative number in a text
// file turns into a very large unsigned one (-1 becomes 4294967295) and so fails the "index >=
// count" tests in BuildMesh.
int ReadIndex(XParse* x, std::uint32_t* out) {
    long long v;
    if (ReadInt(x, &v) < 0) return -1;
    *out = static_cast<std::uint32_t>(v);
    return 0;
}

// ================================================================ data parsers
int LogStringFailure(Tok s) {
    // The token has no terminator, so at most 255 bytes are copied for the message. The result is
    // the failure code itself, so that callers can return it directly.
    char shown[256];
    int n = s.len < 255 ? s.len : 255;
    std::memcpy(shown, s.p, static_cast<size_t>(n));
    shown[n] = '\0';
    LogPrintf("Load XFile : 文字列 %s を格納するメモリ領域の確保に失敗しました\n", shown);
    return -1;
}

// The object's string (a texture file name, a bone name) into its text:
// a string or name token in binary, a quoted string (or bare token) in text.
int ReadObjectText(XParse* x, XObject* o) {
    Tok s;
    if (x->binary) {
        BinTok t;
        // In SkinWeights the values after the name are then read from fresh tokens, not from a
        // list left over from before.
        ResetBinValues(x);
        if (ReadBinToken(x, &t) != 1 || (t.code != kTokString && t.code != kTokName)) return -1;
        s = Tok{reinterpret_cast<const char*>(t.p), static_cast<int>(t.count)};
    } else if (TextString(x, &s) < 0) {
        return -1;
    }
    o->text = CopyText(x, s.p, s.len);
    return o->text != nullptr ? 0 : LogStringFailure(s);
}

// The eleven values are face colour (0 to 3), power (4), specular (5 to 7) and emissive (8 to 10);
// BuildMaterials relies on these positions. The binary form has to bring them in a single list.
int ParseMaterial(XParse* x, XObject* o) {
    if (x->binary) {
        BinTok t;
        // LogWrite's return value is passed on as the failure result, here and throughout the
        // loader.
        if (BinFloatList(x, &t) < 0) return LogWrite("Load XFile : Material FloadList\n");
        if (t.count != 11) return LogWrite("Load XFile : Material Not 11\n");
        for (int i = 0; i < 11; ++i) o->values[i] = ListFloat(x, t, i);
        return 0;
    }
    for (int i = 0; i < 11; ++i) {
        if (TextFloat(x, &o->values[i]) < 0) return -1;
    }
    return 0;
}

int ParseTextureFilename(XParse* x, XObject* o) {
    if (ReadObjectText(x, o) < 0) return -1;
    for (XTextureName* n = x->textureNames; n != nullptr; n = n->next) {
        // StrEqual gives 0 for equal strings, like strcmp. A name already in the list is not
        // entered again, while the object still keeps its own text.
        if (StrEqual(n->name, o->text) == 0) return 0;
    }
    auto* entry = static_cast<XTextureName*>(MemListAlloc(sizeof(XTextureName), &x->mem));
    if (entry == nullptr) {
        return LogWrite(
            "Load XFile : テクスチャファイルネームリストオブジェクトを格納するメモリ領域の確保に失敗しました\n");
    }
    entry->name = o->text;
    entry->next = x->textureNames;
    x->textureNames = entry;
    return 0;
}

// Faces of Mesh and MeshNormals: count, then runs of n and n indexes.
int ParseFaces(XParse* x, XFaces* faces, const char* memoryMessage) {
    if (ReadCount(x, &faces->count, 1) < 0) return -1;
    faces->offsets = static_cast<std::uint32_t*>(AllocArray(x, faces->count, 4, memoryMessage));
    if (faces->offsets == nullptr) return -1;
    // Room for one count and three indexes per face, plus 4, is enough for a mesh of triangles:
    // two triangles need 8 entries and get 12. Larger polygons make the array grow below.
    long long capacity = static_cast<long long>(faces->count) * 4 + 4;
    faces->data = static_cast<std::uint32_t*>(AllocArray(x, capacity, 4, memoryMessage));
    if (faces->data == nullptr) return -1;
    long long used = 0;
    for (int f = 0; f < faces->count; ++f) {
        // Text files may have stray characters between faces, which are passed over up to the next
        // digit, sign or point. The search stops at a brace, so a list with too few faces fails
        // instead of running into the next object.
        if (!x->binary) SkipUntil(x, kClassFaceStart);
        long long n;
        if (ReadInt(x, &n) < 0) return -1;
        if (n > kXMaxFaceCorners) {
            LogPrintf("Load XFile : 一つの面で使用できる頂点数の最大数 %d を超えた面がありました( %d 個の頂点 )",
                      kXMaxFaceCorners, static_cast<int>(n));
            return -1;
        }
        if (n < 0) return -1;
        // Checked once per face for the complete run, so the loop below can write without further
        // tests. With 100 quads the capacity is 404; 80 of them fill 400, the next needs 405, and
        // the array grows to 404 * 2 + 1 + 4 = 813.
        if (used + 1 + n > capacity) {
            long long grown = capacity * 2 + 1 + n;
            auto* data = static_cast<std::uint32_t*>(AllocArray(x, grown, 4, memoryMessage));
            if (data == nullptr) return -1;
            std::memcpy(data, faces->data, static_cast<size_t>(used) * 4);
            // The old block is given back at once and does not wait for the end of the load,
            // because a big mesh may grow more than once.
            MemListFree(&x->mem, faces->data);
            faces->data = data;
            capacity = grown;
        }
        // The offset has to be stored before used moves on, as it names the entry holding the
        // corner count, not the first index.
        faces->offsets[f] = static_cast<std::uint32_t>(used);
        faces->data[used++] = static_cast<std::uint32_t>(n);
        for (long long i = 0; i < n; ++i) {
            if (ReadIndex(x, &faces->data[used++]) < 0) return -1;
        }
    }
    return 0;
}

// count, then count vectors; binary: one float list of 3 x count values.
int ParseVectors(XParse* x, XObject* o, const char* listMessage, const char* countMessage, const char* memoryMessage) {
    if (ReadCount(x, &o->vectorCount, 3) < 0) return -1;
    o->vectors = static_cast<Vec3*>(AllocArray(x, o->vectorCount, sizeof(Vec3), memoryMessage));
    if (o->vectors == nullptr) return -1;
    if (x->binary) {
        BinTok t;
        if (BinFloatList(x, &t) < 0) return LogWrite(listMessage);
        // The list must match the count exactly. The loop below takes its positions in the list
        // from vectorCount alone and does not test them.
        if (t.count != 3u * static_cast<std::uint32_t>(o->vectorCount)) {
            LogPrintf(countMessage, o->vectorCount * 3, static_cast<int>(t.count));
            return -1;
        }
        for (int i = 0; i < o->vectorCount; ++i) {
            o->vectors[i].x = ListFloat(x, t, 3 * i);
            o->vectors[i].y = ListFloat(x, t, 3 * i + 1);
            o->vectors[i].z = ListFloat(x, t, 3 * i + 2);
        }
        return 0;
    }
    for (int i = 0; i < o->vectorCount; ++i) {
        if (TextFloat(x, &o->vectors[i].x) < 0 || TextFloat(x, &o->vectors[i].y) < 0 ||
            TextFloat(x, &o->vectors[i].z) < 0) {
            return -1;
        }
    }
    return 0;
}

// Reads just the mesh's own values. Normals, texture coordinates and material lists are nested
// objects, which the parse loop creates afterwards while this mesh is still on top of the stack.
int ParseMesh(XParse* x, XObject* o) {
    if (ParseVectors(x, o, "Load XFile : Mesh FloadList\n", "Load XFile : Mesh Not %d ( %d )\n",
                     "Load XFile : 頂点座標を格納するメモリ領域の確保に失敗しました\n") < 0) {
        return -1;
    }
    return ParseFaces(x, &o->faces, "Load XFile : 頂点面情報を格納するメモリ領域の確保に失敗しました\n");
}

// Has the same layout as Mesh, but the face runs index normals. Whether the faces fit those of the
// mesh can be tested only once both are known, so Link compares the face counts and BuildMesh the
// corners.
int ParseMeshNormals(XParse* x, XObject* o) {
    if (ParseVectors(x, o, "Load XFile : MeshNormals FloadList\n", "Load XFile : MeshNormals Not %d ( %d )\n",
                     "Load XFile : 法線を格納するメモリ領域の確保に失敗しました\n") < 0) {
        return -1;
    }
    return ParseFaces(x, &o->faces, "Load XFile : 法線面情報を格納するメモリ領域の確保に失敗しました\n");
}

// The values are read and dropped; reading them is what moves the position to the end of the
// object. A negative count reads nothing.
int ParseMeshFace(XParse* x, XObject*) {
    long long n;
    if (ReadInt(x, &n) < 0) return -1;
    if (n > kXMaxFaceCorners) {
        LogPrintf("Load XFile : 一つの面で使用できる頂点数の最大数 %d を超えた面がありました( %d 個の頂点 )",
                  kXMaxFaceCorners, static_cast<int>(n));
        return -1;
    }
    for (long long i = 0; i < n; ++i) {
        long long v;
        if (ReadInt(x, &v) < 0) return -1;
    }
    return 0;
}

int ParseMeshTextureCoords(XParse* x, XObject* o) {
    if (ReadCount(x, &o->uvCount, 2) < 0) return -1;
    // u and v are stored in turn, so the pair of vertex 3 is at uvs[6] and uvs[7].
    o->uvs = static_cast<float*>(
        AllocArray(x, 2LL * o->uvCount, 4, "Load XFile : UV座標を格納するメモリ領域の確保に失敗しました\n"));
    if (o->uvs == nullptr) return -1;
    if (x->binary) {
        BinTok t;
        if (BinFloatList(x, &t) < 0) return LogWrite("Load XFile : MeshTextureCorrds FloadList\n");
        if (t.count != 2u * static_cast<std::uint32_t>(o->uvCount)) {
            LogPrintf("Load XFile : MeshTextureCorrds Not %d ( %d )\n", o->uvCount * 2, static_cast<int>(t.count));
            return -1;
        }
        for (int i = 0; i < 2 * o->uvCount; ++i) o->uvs[i] = ListFloat(x, t, i);
        return 0;
    }
    for (int i = 0; i < o->uvCount; ++i) {
        SkipUntil(x, kClassUvStart);
        if (TextFloat(x, &o->uvs[2 * i]) < 0 || TextFloat(x, &o->uvs[2 * i + 1]) < 0) return -1;
    }
    return 0;
}

int ParseMeshMaterialList(XParse* x, XObject* o) {
    long long materials;
    // The number of materials is read as a plain integer, because the materials are nested objects
    // or references and not values that follow here. Only the face count is held against the data
    // left.
    if (ReadInt(x, &materials) < 0 || ReadCount(x, &o->faceIndexCount, 1) < 0) {
        if (x->binary) LogWrite("Load XFile : MeshMaterialList IntergerList\n");
        return -1;
    }
    if (materials < 0 || materials > INT_MAX) return -1;
    o->materialCount = static_cast<std::int32_t>(materials);
    o->faceMaterials = static_cast<std::uint32_t*>(AllocArray(
        x, o->faceIndexCount, 4, "Load XFile : マテリアルと面の関係情報を格納するメモリ領域の確保に失敗しました\n"));
    if (o->faceMaterials == nullptr) return -1;
    for (int i = 0; i < o->faceIndexCount; ++i) {
        long long v;
        if (ReadInt(x, &v) < 0) {
            if (x->binary) LogWrite("Load XFile : MeshMaterialList IntergerList\n");
            return -1;
        }
        // After this test the stored indexes are valid for the material array, whose real size
        // Link compares with materialCount. In a list that declares no materials, any face entry
        // is an error.
        if (v < 0 || v >= materials) {
            return LogWrite("Load XFile : nMaterials より大きいマテリアルインデックスがありました\n");
        }
        o->faceMaterials[i] = static_cast<std::uint32_t>(v);
    }
    return 0;
}

int ParseColorValues(XParse* x, ColorF* c) {
    if (ReadFloat(x, &c->r) < 0 || ReadFloat(x, &c->g) < 0 || ReadFloat(x, &c->b) < 0 || ReadFloat(x, &c->a) < 0) {
        if (x->binary) LogWrite("Load XFile : IndexedColor FloadList\n");
        return -1;
    }
    return 0;
}

int ParseMeshVertexColors(XParse* x, XObject* o) {
    // An item has five values: the vertex index and four colour components.
    if (ReadCount(x, &o->colorCount, 5) < 0) return -1;
    o->colors = static_cast<XColor*>(AllocArray(x, o->colorCount, sizeof(XColor),
                                                "Load XFile : 頂点カラーを格納するメモリ領域の確保に失敗しました\n"));
    if (o->colors == nullptr) return -1;
    for (int i = 0; i < o->colorCount; ++i) {
        if (ReadIndex(x, &o->colors[i].index) < 0) return -1;
        if (ParseColorValues(x, &o->colors[i].color) < 0) return -1;
    }
    return 0;
}

// Reads one index and one colour to get past them. The colours a mesh uses come from
// MeshVertexColors.
int ParseIndexedColor(XParse* x, XObject*) {
    std::uint32_t index;
    ColorF c;
    if (ReadIndex(x, &index) < 0) return -1;
    return ParseColorValues(x, &c);
}

// The 16 values are in row order: value 7 goes to m[1][3]. The binary form may hold one list of 16
// or four lists of 4.
int ParseFrameTransformMatrix(XParse* x, XObject* o) {
    if (x->binary) {
        BinTok t;
        if (BinFloatList(x, &t) < 0) return LogWrite("Load XFile : FrameTransformMatrix FloadList\n");
        if (t.count == 16) {
            for (int i = 0; i < 16; ++i) o->matrix.m[i / 4][i % 4] = ListFloat(x, t, i);
            return 0;
        }
        if (t.count != 4) {
            LogPrintf("Load XFile : FrameTransformMatrix Not 16 ( %d )\n", static_cast<int>(t.count));
            return -1;
        }
        for (int row = 0; row < 4; ++row) {
            // Row 0 uses the list already read above to find out which form it is; a new list is
            // fetched for rows 1 to 3.
            if (row > 0 && BinFloatList(x, &t) < 0) {
                LogPrintf("Load XFile : FrameTransformMatrix MatrixLine No.%d FloadList\n", row);
                return -1;
            }
            if (t.count != 4) {
                LogPrintf("Load XFile : FrameTransformMatrix MatrixLine No.%d Not 4 ( %d )\n", row,
                          static_cast<int>(t.count));
                return -1;
            }
            for (int c = 0; c < 4; ++c) o->matrix.m[row][c] = ListFloat(x, t, c);
        }
        return 0;
    }
    for (int i = 0; i < 16; ++i) {
        if (TextFloat(x, &o->matrix.m[i / 4][i % 4]) < 0) return -1;
    }
    return 0;
}

// The values are dropped, and ParseTimedFloatKeys builds on this to step over a key with its time.
// AnimationKey does not come here, as it reads its keys itself.
int ParseFloatKeys(XParse* x, XObject*) {
    std::int32_t count;
    if (ReadCount(x, &count, 1) < 0) return -1;
    for (int i = 0; i < count; ++i) {
        float v;
        if (ReadFloat(x, &v) < 0) return -1;
    }
    return 0;
}

int ParseTimedFloatKeys(XParse* x, XObject* o) {
    long long time;
    if (ReadInt(x, &time) < 0) return -1;
    return ParseFloatKeys(x, o);
}

int ParseAnimationKey(XParse* x, XObject* o) {
    long long type;
    if (ReadInt(x, &type) < 0) return -1;
    o->keyType = static_cast<std::int32_t>(type);
    if (ReadCount(x, &o->keyCount, 2) < 0) return -1;
    o->keys = static_cast<XKey*>(
        AllocArray(x, o->keyCount, sizeof(XKey),
                   "Load XFile : アニメーションキーリストを格納するメモリ領域の確保に失敗しました\n"));
    if (o->keys == nullptr) return -1;
    const char* valuesMessage =
        "Load XFile : アニメーションキーの浮動小数点値を格納するメモリ領域の確保に失敗しました\n";
    // Four values per key are enough for rotations, scales and translations. Matrix keys grow the
    // array: 10 of them start with room for 44, the third needs 48, and the capacity becomes 44 *
    // 2 + 16 = 104.
    long long capacity = static_cast<long long>(o->keyCount) * 4 + 4;
    o->keyValues = static_cast<float*>(AllocArray(x, capacity, 4, valuesMessage));
    if (o->keyValues == nullptr) return -1;
    long long used = 0;
    for (int k = 0; k < o->keyCount; ++k) {
        long long time;
        std::int32_t count;
        // Each key carries its own number of values. Whether that is enough for the key type is
        // tested in BuildAnimationSet.
        if (ReadInt(x, &time) < 0 || ReadCount(x, &count, 1) < 0) return -1;
        if (used + count > capacity) {
            long long grown = capacity * 2 + count;
            auto* values = static_cast<float*>(AllocArray(x, grown, 4, valuesMessage));
            if (values == nullptr) return -1;
            std::memcpy(values, o->keyValues, static_cast<size_t>(used) * 4);
            MemListFree(&x->mem, o->keyValues);
            o->keyValues = values;
            capacity = grown;
        }
        o->keys[k].time = static_cast<std::uint32_t>(time);
        o->keys[k].valueCount = count;
        o->keys[k].valueStart = static_cast<std::int32_t>(used);
        for (int i = 0; i < count; ++i) {
            if (ReadFloat(x, &o->keyValues[used++]) < 0) return -1;
        }
    }
    return 0;
}

int ParseAnimationOption(XParse* x, XObject*) {
    long long a, b;
    if (ReadInt(x, &a) < 0 || ReadInt(x, &b) < 0) return -1;
    return 0;
}

// The three integers are read only to get past them; the number of bones is taken from the
// SkinWeights objects themselves.
int ParseXSkinMeshHeader(XParse* x, XObject*) {
    long long v;
    for (int i = 0; i < 3; ++i) {
        if (ReadInt(x, &v) < 0) {
            if (x->binary) LogWrite("Load XFile : XSkinMeshHeader IntergerList\n");
            return -1;
        }
    }
    return 0;
}

// The order in the file is bone name, count, vertex indexes, weights and then the offset matrix. A
// count is checked against two values per entry, one index and one weight.
int ParseSkinWeights(XParse* x, XObject* o) {
    if (ReadObjectText(x, o) < 0) return -1;
    if (ReadCount(x, &o->weightCount, 2) < 0) {
        if (x->binary) LogWrite("Load XFile : SkinWeights TargetVertex IntegerList\n");
        return -1;
    }
    o->weightIndexes = static_cast<std::uint32_t*>(AllocArray(
        x, o->weightCount, 4,
        "Load XFile : "
        "スキンメッシュのウエイト値情報のターゲット頂点インデックスを格納するためのメモリ領域の確保に失敗しました\n"));
    if (o->weightIndexes == nullptr) return -1;
    o->weights = static_cast<float*>(AllocArray(
        x, o->weightCount, 4,
        "Load XFile : スキンメッシュのウエイト値情報のウエイト値を格納するためのメモリ領域の確保に失敗しました\n"));
    if (o->weights == nullptr) return -1;
    for (int i = 0; i < o->weightCount; ++i) {
        if (ReadIndex(x, &o->weightIndexes[i]) < 0) {
            if (x->binary) LogWrite("Load XFile : SkinWeights TargetVertex IntegerList\n");
            return -1;
        }
    }
    // Weights and matrix are read in one loop, because they form one run of floats that a binary
    // file may divide into lists as it likes. With 5 weights, i = 5 goes to m[0][0] and i = 20 to
    // m[3][3].
    for (int i = 0; i < o->weightCount + 16; ++i) {
        float v;
        if (ReadFloat(x, &v) < 0) {
            if (x->binary) LogWrite("Load XFile : SkinWeights WeightValue FloatList\n");
            return -1;
        }
        if (i < o->weightCount) o->weights[i] = v;
        else o->matrix.m[(i - o->weightCount) / 4][(i - o->weightCount) % 4] = v;
    }
    return 0;
}

int RunParser(XParse* x, XObject* o) {
    // Makes each object start without values left over from the one before.
    ResetBinValues(x);
    switch (o->slot) {
    case XT_MATERIAL: return ParseMaterial(x, o);
    case XT_TEXTUREFILENAME: return ParseTextureFilename(x, o);
    case XT_MESHFACE: return ParseMeshFace(x, o);
    case XT_MESHTEXTURECOORDS: return ParseMeshTextureCoords(x, o);
    case XT_MESHNORMALS: return ParseMeshNormals(x, o);
    case XT_MESHMATERIALLIST: return ParseMeshMaterialList(x, o);
    case XT_INDEXEDCOLOR: return ParseIndexedColor(x, o);
    case XT_MESHVERTEXCOLORS: return ParseMeshVertexColors(x, o);
    case XT_MESH: return ParseMesh(x, o);
    case XT_FRAMETRANSFORMMATRIX: return ParseFrameTransformMatrix(x, o);
    case XT_FLOATKEYS: return ParseFloatKeys(x, o);
    case XT_TIMEDFLOATKEYS: return ParseTimedFloatKeys(x, o);
    case XT_ANIMATIONKEY: return ParseAnimationKey(x, o);
    case XT_ANIMATIONOPTION: return ParseAnimationOption(x, o);
    case XT_XSKINMESHHEADER: return ParseXSkinMeshHeader(x, o);
    case XT_SKINWEIGHTS: return ParseSkinWeights(x, o);
    // Frame, Animation and AnimationSet end here. They have nothing to read themselves; their
    // contents are nested objects and references, which the parse loop handles.
    default: return 0;
    }
}

// ================================================================ the parse loop
// Appends a named reference to an object's list; 0 or -1 (logged).
int AddReference(XParse* x, XObject* o, XObject* target, const char* p, int len) {
    // Called in two ways: with a name and no target for a reference found in the file, and with a
    // target and no name for a back reference.
    if (o->refCount == o->refCapacity) {
        int capacity = o->refCapacity + kXRefGrow;
        auto* refs = static_cast<XRef*>(MemListAlloc(capacity * static_cast<int>(sizeof(XRef)), &x->mem));
        if (refs == nullptr) {
            return LogWrite("Load XFile : 間接参照用ポインタを格納するメモリ領域の確保に失敗しました\n");
        }
        if (o->refs != nullptr) {
            std::memcpy(refs, o->refs, sizeof(XRef) * static_cast<size_t>(o->refCount));
            MemListFree(&x->mem, o->refs);
        }
        o->refs = refs;
        o->refCapacity = capacity;
    }
    XRef& ref = o->refs[o->refCount];
    ref.object = target;
    ref.name = nullptr;
    if (p != nullptr) {
        ref.name = CopyText(x, p, len);
        if (ref.name == nullptr) {
            LogWrite("Load XFile : 間接参照のオブジェクト名を保存するメモリ領域の確保に失敗しました");
            return -1;
        }
    }
    // Counted last, so an entry whose name could not be copied does not become part of the list.
    o->refCount++;
    return 0;
}

// Makes an object and puts it at the end of the flat list, without placing it in the tree; the top
// object is made this way. From the moment it is in the list, FreeParse releases it.
XObject* NewObject(XParse* x, int slot, const char* name, int nameLength) {
    auto* o = static_cast<XObject*>(MEM_ALLOC_ZERO(sizeof(XObject)));
    if (o == nullptr) return nullptr;
    o->slot = slot;
    o->name = CopyText(x, name, nameLength);
    if (o->name == nullptr) {
        // The object is not in the list yet, so it has to be freed here.
        MemFree(o);
        return nullptr;
    }
    o->matrix = IdentityMat4;
    if (x->last != nullptr) x->last->nextInList = o;
    else x->first = o;
    x->last = o;
    return o;
}

// Creates the object under the top of the stack and pushes it.
XObject* AddObject(XParse* x, int slot, const char* name, int nameLength) {
    XObject* o = NewObject(x, slot, name, nameLength);
    if (o == nullptr) {
        LogWrite("Load XFile : オブジェクトのメモリ領域の確保に失敗しました");
        char shown[256];
        int n = nameLength < 255 ? nameLength : 255;
        std::memcpy(shown, name, static_cast<size_t>(n));
        shown[n] = '\0';
        LogPrintf("Load XFile : オブジェクト %s ( %s ) の追加に失敗しました", shown, SlotName(slot));
        return nullptr;
    }
    // The parent is the object whose braces are open. The top frame stays on the stack, so even an
    // object at the outermost level of the file has one.
    XObject* parent = x->stack[x->depth - 1];
    o->parent = parent;
    // Adding at the tail keeps children in file order. That matters for materials, where the
    // position is the number the faces refer to.
    if (parent->lastChild != nullptr) parent->lastChild->nextSibling = o;
    else parent->firstChild = o;
    parent->lastChild = o;
    // The new object is already in the list and the tree at this point, so the message can use its
    // name and FreeParse will release it.
    if (x->depth >= kXMaxDepth) {
        LogPrintf("階層構造の限界数 %d を超えました", kXMaxDepth);
        LogPrintf("Load XFile : オブジェクト %s ( %s ) のネストが深すぎます", o->name, SlotName(slot));
        return nullptr;
    }
    x->stack[x->depth++] = o;
    return o;
}

int ParseFailed(XObject* o) {
    LogPrintf("Load XFile : オブジェクト %s ( %s ) 解析中にエラーが発生しました", o->name, SlotName(o->slot));
    return -1;
}

// Each round looks at one token without consuming it and picks one of four cases: a reference, a
// closing brace, an unknown template to skip, or a known object to create and read. Nesting is
// handled by the stack and not by recursion.
int ParseText(XParse* x) {
    for (;;) {
        Tok t = PeekToken(x);
        if (t.len == 0) break;
        if (t.p[0] == '{') {
            // A reference: { name }
            AdvancePast(x, '{');
            Tok n = PeekToken(x);
            // In "{Body}" the closing brace sticks to the name and is cut off. The position is
            // still in front of the name, so AdvancePast below finds the brace in either spelling.
            int cut = TokFind(n, '}');
            if (cut >= 0) n.len = cut;
            if (n.len > 0 && TokFind(n, '{') < 0) {
                if (AddReference(x, x->stack[x->depth - 1], nullptr, n.p, n.len) < 0) return -1;
            }
            if (!AdvancePast(x, '}')) return LogWrite("予期しない EOF です\n");
            continue;
        }
        if (TokFind(t, '}') >= 0) {
            // The top frame is never popped, so a surplus closing brace has no effect. Moving past
            // just one '}' makes a token such as "}}" close two objects in two rounds.
            if (x->depth > 1) x->depth--;
            AdvancePast(x, '}');
            continue;
        }
        // For "Frame{" the name must end before the brace, and the brace must stay unread so that
        // AdvancePast can find it below.
        Tok name = TokFind(t, '{') >= 0 ? ReadToken(x, '{') : ReadToken(x, '\0');
        int slot = LookupTemplate(name.p, name.len);
        if (slot == XT_UNKNOWN) {
            // Template declarations go this way as well, as the word "template" is not in the
            // table.
            if (SkipTextBraces(x) < 0) return LogWrite("予期しない EOF です\n");
            continue;
        }
        // What stands between the template name and the brace is the optional instance name. In
        // "Frame {" the next token begins with the brace and the name is empty; in "Frame Body{"
        // the token "Body{" is cut to "Body".
        Tok instance = PeekToken(x);
        if (instance.len > 0 && instance.p[0] == '{') {
            instance.len = 0;
        } else {
            int cut = TokFind(instance, '{');
            if (cut >= 0) instance.len = cut;
        }
        XObject* o = AddObject(x, slot, instance.p, instance.len);
        if (o == nullptr) return -1;
        AdvancePast(x, '{');
        // Reads the object's own values and stops there. Its nested objects and its closing brace
        // are met by the next rounds of this loop, with the object on top of the stack.
        if (RunParser(x, o) < 0) return ParseFailed(o);
    }
    return 0;
}

// Follows the same cases as ParseText, with tokens in place of characters.
int ParseBinary(XParse* x) {
    for (;;) {
        BinTok t;
        int r = ReadBinToken(x, &t);
        // 0 is the regular end of the data; a token cut short is an error. Whether objects are
        // still open is checked by the caller.
        if (r == 0) break;
        if (r < 0) return LogWrite("予期しない EOF です\n");
        if (t.code == kTokCloseBrace) {
            if (x->depth > 1) x->depth--;
            continue;
        }
        if (t.code == kTokOpenBrace) {
            // A reference: { name [guid] }
            BinTok n;
            r = ReadBinToken(x, &n);
            if (r <= 0) return LogWrite("予期しない EOF です\n");
            if (n.code == kTokName && n.count > 0) {
                if (AddReference(x, x->stack[x->depth - 1], nullptr, reinterpret_cast<const char*>(n.p),
                                 static_cast<int>(n.count)) < 0) {
                    return -1;
                }
            }
            // Runs to the closing brace, which also passes over a GUID behind the name. If the
            // first token is the closing brace itself, the reference is empty and nothing is
            // skipped.
            while (n.code != kTokCloseBrace) {
                if (ReadBinToken(x, &n) != 1) return LogWrite("予期しない EOF です\n");
            }
            continue;
        }
        if (t.code == kTokTemplate) {
            if (SkipBinBraces(x) < 0) return LogWrite("予期しない EOF です\n");
            continue;
        }
        if (t.code != kTokName) continue;  // stray separators and the like
        int slot = LookupTemplate(reinterpret_cast<const char*>(t.p), static_cast<int>(t.count));
        if (slot == XT_UNKNOWN) {
            if (SkipBinBraces(x) < 0) return LogWrite("予期しない EOF です\n");
            continue;
        }
        BinTok n;
        const char* instance = "";
        int instanceLength = 0;
        // The instance name is optional, so the token is only looked at first. An open brace here
        // must stay in place for SkipBinToOpenBrace.
        if (PeekBinToken(x, &n) == 1 && n.code == kTokName) {
            ReadBinToken(x, &n);
            instance = reinterpret_cast<const char*>(n.p);
            instanceLength = static_cast<int>(n.count);
        }
        XObject* o = AddObject(x, slot, instance, instanceLength);
        if (o == nullptr) return -1;
        if (SkipBinToOpenBrace(x) < 0) return LogWrite("予期しない EOF です\n");
        if (RunParser(x, o) < 0) return ParseFailed(o);
    }
    return 0;
}

// ================================================================ linking
XObject* FindNamed(XParse* x, const char* name) {
    // Searches in file order over objects of every template, so the first one wins when a name
    // occurs twice.
    for (XObject* o = x->first; o != nullptr; o = o->nextInList) {
        if (StrEqual(o->name, name) == 0) return o;
    }
    return nullptr;
}

// Bones are looked up among frames only, so a mesh with the same name as a bone does not hide it.
XObject* FindFrameNamed(XParse* x, const char* name) {
    for (XObject* o = x->first; o != nullptr; o = o->nextInList) {
        if (o->slot == XT_FRAME && StrEqual(o->name, name) == 0) return o;
    }
    return nullptr;
}

// Runs after the whole file is parsed, because a reference may name an object that comes later. It
// has to run before Link, whose searches follow resolved references only.
int ResolveReferences(XParse* x) {
    for (XObject* o = x->first; o != nullptr; o = o->nextInList) {
        for (int i = 0; i < o->refCount; ++i) {
            // Also skips the back references that this loop itself adds to objects it has yet to
            // reach. Entries are indexed afresh each time, since adding a reference may replace
            // the array.
            if (o->refs[i].object != nullptr || o->refs[i].name == nullptr) continue;
            XObject* found = FindNamed(x, o->refs[i].name);
            if (found == nullptr) {
                LogWrite("Load XFile : 間接参照が失敗しました\n");
                // An unresolved name is logged and the load goes on. The entry keeps a null
                // object, and FirstOf and CollectAll pass over it.
                continue;
            }
            o->refs[i].object = found;
            // The back reference makes the link work from both ends: a mesh that names a frame
            // shows up among that frame's meshes, just as if the frame had named the mesh.
            if (AddReference(x, found, o, nullptr, 0) < 0) return -1;
        }
    }
    return 0;
}

// The first object of a slot among the children, then the references.
XObject* FirstOf(XObject* o, int slot) {
    // A nested object wins over a referenced one of the same slot.
    for (XObject* c = o->firstChild; c != nullptr; c = c->nextSibling) {
        if (c->slot == slot) return c;
    }
    for (int i = 0; i < o->refCount; ++i) {
        if (o->refs[i].object != nullptr && o->refs[i].object->slot == slot) return o->refs[i].object;
    }
    return nullptr;
}

// Every object of a slot among the children, then the references.
int CollectAll(XParse* x, XObject* o, int slot, XObject*** out, int* count, const char* message) {
    // Counts first and fills afterwards, so the array has the exact size; both passes must use the
    // same conditions. Finding nothing is a success with a null array and count 0.
    int n = 0;
    for (XObject* c = o->firstChild; c != nullptr; c = c->nextSibling) n += c->slot == slot;
    for (int i = 0; i < o->refCount; ++i) n += o->refs[i].object != nullptr && o->refs[i].object->slot == slot;
    *count = n;
    *out = nullptr;
    if (n == 0) return 0;
    *out = static_cast<XObject**>(MemListAlloc(n * static_cast<int>(sizeof(XObject*)), &x->mem));
    if (*out == nullptr) return LogWrite(message);
    n = 0;
    for (XObject* c = o->firstChild; c != nullptr; c = c->nextSibling) {
        if (c->slot == slot) (*out)[n++] = c;
    }
    for (int i = 0; i < o->refCount; ++i) {
        if (o->refs[i].object != nullptr && o->refs[i].object->slot == slot) (*out)[n++] = o->refs[i].object;
    }
    return 0;
}

// Turns the tree and the references into direct pointers and checks that related objects agree in
// size, so that the build step can index one by the counts of another. Frames learn their meshes
// here, and skin weights their bone.
int Link(XParse* x) {
    XObject* top = x->first;
    int materialNumber = 0;
    int frameNumber = 0;
    for (XObject* o = x->first; o != nullptr; o = o->nextInList) {
        switch (o->slot) {
        case XT_MATERIAL:
            o->texture = FirstOf(o, XT_TEXTUREFILENAME);
            o->materialNumber = materialNumber++;
            break;
        case XT_MESHMATERIALLIST:
            if (CollectAll(
                    x, o, XT_MATERIAL, &o->materials, &o->materialObjectCount,
                    "Load XFile : メッシュに関連付けられているマテリアルを格納するメモリ領域の確保に失敗しました\n") <
                0) {
                return -1;
            }
            // BuildMesh walks the collected array up to materialCount, so the declared and the
            // actual number have to be equal.
            if (o->materialObjectCount != o->materialCount) {
                LogPrintf("Load XFile : マテリアルリストのマテリアル数( %d )と実際のマテリアルの数( %d )が違いました\n",
                          o->materialCount, o->materialObjectCount);
                return -1;
            }
            break;
        case XT_MESH:
            o->vertexColors = FirstOf(o, XT_MESHVERTEXCOLORS);
            o->textureCoords = FirstOf(o, XT_MESHTEXTURECOORDS);
            o->normals = FirstOf(o, XT_MESHNORMALS);
            o->materialList = FirstOf(o, XT_MESHMATERIALLIST);
            if (CollectAll(x, o, XT_SKINWEIGHTS, &o->skinWeights, &o->skinWeightObjectCount,
                           "Load XFile : スキンウエイトデータを格納するメモリの確保に失敗しました\n") < 0) {
                return -1;
            }
            // Texture coordinates belong to vertices, not to face corners. Equal counts allow
            // BuildMesh to use the vertex index as the coordinate index.
            if (o->textureCoords != nullptr && o->textureCoords->uvCount != o->vectorCount) {
                LogPrintf("Load XFile : テクスチャ座標の数( %d )と頂点座標の数( %d )が違いました\n",
                          o->textureCoords->uvCount, o->vectorCount);
                return -1;
            }
            // Normals are matched to the mesh face by face, so both must have the same number of
            // faces.
            if (o->normals != nullptr && o->normals->faces.count != o->faces.count) {
                LogPrintf("Load XFile : メッシュリストの面の数( %d )と法線の面の数( %d )が違いました\n", o->faces.count,
                          o->normals->faces.count);
                return -1;
            }
            break;
        case XT_FRAME:
            o->transform = FirstOf(o, XT_FRAMETRANSFORMMATRIX);
            if (CollectAll(x, o, XT_MESH, &o->meshes, &o->meshObjectCount,
                           "Load XFile : メッシュアドレス配列を格納するメモリの確保に失敗しました\n") < 0) {
                return -1;
            }
            // A mesh at the top of the file that a frame refers to is listed by both the top and
            // that frame. Marking it here lets the frame have it. The top is left out, or its
            // meshes would mark themselves and not be built.
            if (o != top) {
                for (int i = 0; i < o->meshObjectCount; ++i) o->meshes[i]->heldByFrame = 1;
            }
            o->frameNumber = frameNumber++;
            break;
        case XT_ANIMATIONKEY:
            // The time of the last key stands for the length, so the keys are expected in order of
            // time.
            o->length = o->keyCount > 0 ? static_cast<float>(o->keys[o->keyCount - 1].time) : 0.0f;
            break;
        // The frame may come later in the file; that does not matter, as the whole list exists by
        // now. A name without a frame leaves null, which becomes bone index -1.
        case XT_SKINWEIGHTS: o->boneFrame = FindFrameNamed(x, o->text); break;
        default: break;
        }
    }
    // Animations after their keys' times are known.
    for (XObject* o = x->first; o != nullptr; o = o->nextInList) {
        // A pass of its own is needed because an Animation comes before its nested keys in the
        // list, so in the loop above their lengths were not set yet.
        if (o->slot != XT_ANIMATION) continue;
        if (CollectAll(x, o, XT_ANIMATIONKEY, &o->animKeys, &o->animKeyCount,
                       "Load XFile : アニメーションキーアドレス配列を格納するメモリの確保に失敗しました\n") < 0) {
            return -1;
        }
        o->animFrame = FirstOf(o, XT_FRAME);
        o->length = 0.0f;
        for (int i = 0; i < o->animKeyCount; ++i) {
            if (o->animKeys[i]->length > o->length) o->length = o->animKeys[i]->length;
        }
    }
    for (XObject* o = x->first; o != nullptr; o = o->nextInList) {
        // The same reason calls for a third pass: a set comes before the animations nested in it.
        if (o->slot != XT_ANIMATIONSET) continue;
        if (CollectAll(x, o, XT_ANIMATION, &o->animations, &o->animationCount,
                       "Load XFile : アニメーションアドレス配列を格納するメモリの確保に失敗しました\n") < 0) {
            return -1;
        }
        o->length = 0.0f;
        for (int i = 0; i < o->animationCount; ++i) {
            XObject* a = o->animations[i];
            // Animations without a frame are left out of the length, as BuildAnimationSet does not
            // build them.
            if (a->animFrame != nullptr && a->length > o->length) o->length = a->length;
        }
    }
    return 0;
}

// ================================================================ building the ReadModel
int BuildMaterials(XParse* x, ReadModel* model) {
    for (XObject* o = x->first; o != nullptr; o = o->nextInList) {
        if (o->slot != XT_MATERIAL) continue;
        ReadModelMaterial* m = ReadModelAddMaterial(model, o->name);
        if (m == nullptr) return LogWrite("Load XFile : マテリアルオブジェクトの追加に失敗しました\n");
        o->readMaterial = m;
        if (o->texture != nullptr && o->texture->text != nullptr) {
            const char* file = o->texture->text;
            ReadModelTexture* t = ReadModelAddTexture(model, file, file, nullptr, 0, 0.1f, 1, 0);
            if (t == nullptr) return LogWrite("Load XFile : テクスチャオブジェクトの追加に失敗しました\n");
            m->diffuseTextureCount = 1;
            m->diffuseTextures[0] = t;
        }
        // Follows the value order of ParseMaterial. The fourth component of the face colour, v[3],
        // is not taken over: the diffuse alpha is set to 1.
        const float* v = o->values;
        m->ambient = ColorF{0.0f, 0.0f, 0.0f, 0.0f};
        m->diffuse = ColorF{v[0], v[1], v[2], 1.0f};
        m->power = v[4];
        m->specular = ColorF{v[5], v[6], v[7], 0.0f};
        m->emissive = ColorF{v[8], v[9], v[10], 0.0f};
    }
    return 0;
}

int BuildFrames(XParse* x, ReadModel* model) {
    XObject* top = x->first;
    // Starts behind the top frame, which exists only to hold the outermost objects.
    for (XObject* o = top->nextInList; o != nullptr; o = o->nextInList) {
        if (o->slot != XT_FRAME) continue;
        ReadModelFrame* parent = nullptr;
        // A parent is created before its children and so comes earlier in the list; its readFrame
        // is set by the time it is needed. Frames directly under the top become roots.
        if (o->parent != nullptr && o->parent != top && o->parent->slot == XT_FRAME) parent = o->parent->readFrame;
        ReadModelFrame* f = ReadModelAddFrame(model, o->name, parent);
        if (f == nullptr) return LogWrite("Load XFile : フレームオブジェクトの追加に失敗しました\n");
        o->readFrame = f;
        if (o->transform != nullptr) f->localMatrix = o->transform->matrix;
        if (o->meshObjectCount == 0) continue;
        o->meshFrames = static_cast<ReadModelFrame**>(
            MemListAlloc(o->meshObjectCount * static_cast<int>(sizeof(ReadModelFrame*)), &x->mem));
        if (o->meshFrames == nullptr) {
            return LogWrite("Load XFile : メッシュアドレス配列を格納するメモリの確保に失敗しました\n");
        }
        for (int i = 0; i < o->meshObjectCount; ++i) {
            XObject* mesh = o->meshes[i];
            // An unnamed mesh inside a frame needs no frame of its own and is later attached to f.
            // A named one, or one that stands at the top of the file, gets a child frame with its
            // name. The entry is not written in the first case, and Build tests it for null.
            if (mesh->name[0] == '\0' && mesh->parent != top) continue;
            o->meshFrames[i] = ReadModelAddFrame(model, mesh->name, f);
            if (o->meshFrames[i] == nullptr) return LogWrite("Load XFile : フレームオブジェクトの追加に失敗しました\n");
        }
    }
    return 0;
}

// Copies one mesh into the ReadModel. What the model keeps is allocated on model->allocations,
// because the parse chain is released when the load ends. Indexes from the file are checked here
// against the arrays they point into.
int BuildMesh(XParse* x, ReadModel* model, XObject* o, ReadModelFrame* frame) {
    ReadModelMesh* mesh = ReadModelAddMesh(model, frame);
    if (mesh == nullptr) return LogWrite("Load XFile : メッシュオブジェクトの追加に失敗しました\n");

    // Materials.
    XObject* list = o->materialList;
    if (list != nullptr) {
        // The pointers go into an array inside the mesh, so the count has to be checked before the
        // loop.
        if (list->materialCount > kReadModelMaxMeshMaterials) {
            LogPrintf("Load XFile : メッシュ %s のマテリアルの数( %d )が最大数 %d を超えています\n", o->name,
                      list->materialCount, kReadModelMaxMeshMaterials);
            return -1;
        }
        mesh->materialCount = list->materialCount;
        for (int i = 0; i < list->materialCount; ++i) mesh->materials[i] = list->materials[i]->readMaterial;
    } else {
        // A mesh without a material list still gets one material, so material index 0 of its faces
        // is valid.
        ReadModelMaterial* m = ReadModelAddMaterial(model, "Normal");
        if (m == nullptr) return LogWrite("Load XFile : マテリアルオブジェクトの追加に失敗しました\n");
        mesh->materialCount = 1;
        mesh->materials[0] = m;
    }

    // Skin weights.
    if (o->skinWeightObjectCount > kReadModelMaxMeshSkinWeights) {
        LogPrintf("Load XFile : メッシュ %s のボーンの数( %d )が最大数 %d を超えています\n", o->name,
                  o->skinWeightObjectCount, kReadModelMaxMeshSkinWeights);
        return -1;
    }
    for (int i = 0; i < o->skinWeightObjectCount; ++i) {
        XObject* sw = o->skinWeights[i];
        ReadModelSkinWeight* w = ReadModelAddSkinWeight(model, mesh);
        if (w == nullptr) {
            return LogWrite("Load XFile : スキニングメッシュウエイト情報を格納するメモリ領域の確保に失敗しました\n");
        }
        w->offsetMatrix = sw->matrix;
        w->boneFrameIndex = -1;
        // The top frame has no ReadModel frame, so a bone that resolves to it keeps -1, like a
        // bone whose frame was not found.
        if (sw->boneFrame != nullptr && sw->boneFrame != x->first && sw->boneFrame->readFrame != nullptr) {
            w->boneFrameIndex = sw->boneFrame->readFrame->index;
        }
        w->weightCount = sw->weightCount;
        w->weights = static_cast<ReadModelSkinWeightEntry*>(
            MemListAlloc(sw->weightCount * static_cast<int>(sizeof(ReadModelSkinWeightEntry)), &model->allocations));
        if (w->weights == nullptr) {
            return LogWrite("Load XFile : スキニングメッシュウエイト値を格納するメモリ領域の確保に失敗しました\n");
        }
        for (int k = 0; k < sw->weightCount; ++k) {
            if (sw->weightIndexes[k] >= static_cast<std::uint32_t>(o->vectorCount)) {
                LogPrintf("Load XFile : スキンウエイト %s の頂点インデックス( %u )が頂点の数( %d )を超えています\n",
                          sw->text, sw->weightIndexes[k], o->vectorCount);
                return -1;
            }
            w->weights[k].positionIndex = sw->weightIndexes[k];
            w->weights[k].weight = sw->weights[k];
        }
    }

    // Positions, normals, coordinates.
    mesh->positionCount = o->vectorCount;
    mesh->positions =
        static_cast<Vec3*>(MemListAlloc(o->vectorCount * static_cast<int>(sizeof(Vec3)), &model->allocations));
    if (mesh->positions == nullptr) return LogWrite("Load XFile : 頂点座標を格納するメモリの確保に失敗しました\n");
    std::memcpy(mesh->positions, o->vectors, sizeof(Vec3) * static_cast<size_t>(o->vectorCount));
    XObject* normals = o->normals;
    if (normals != nullptr) {
        mesh->normalCount = normals->vectorCount;
        mesh->normals = static_cast<Vec3*>(
            MemListAlloc(normals->vectorCount * static_cast<int>(sizeof(Vec3)), &model->allocations));
        if (mesh->normals == nullptr) return LogWrite("Load XFile : 法線を格納するメモリの確保に失敗しました\n");
        std::memcpy(mesh->normals, normals->vectors, sizeof(Vec3) * static_cast<size_t>(normals->vectorCount));
    }
    if (o->textureCoords != nullptr) {
        int n = o->textureCoords->uvCount;
        mesh->uvCount[0] = n;
        mesh->uvs[0] =
            static_cast<ReadModelUv*>(MemListAlloc(n * static_cast<int>(sizeof(ReadModelUv)), &model->allocations));
        if (mesh->uvs[0] == nullptr) return LogWrite("Load XFile : ＵＶ座標を格納するメモリの確保に失敗しました\n");
        for (int i = 0; i < n; ++i) {
            mesh->uvs[0][i] = ReadModelUv{o->textureCoords->uvs[2 * i], o->textureCoords->uvs[2 * i + 1], 0.0f};
        }
    }

    // Faces; faces of fewer than three corners are left out.
    int faceCount = 0;
    // Has to use the same condition as the loop that fills the faces, because this count sets the
    // size of the array.
    for (int f = 0; f < o->faces.count; ++f) faceCount += o->faces.data[o->faces.offsets[f]] >= 3;
    if (ReadModelSetupFaces(model, mesh, faceCount, 4) < 0) {
        return LogWrite("Load XFile : 面情報を格納するメモリ領域の確保に失敗しました\n");
    }
    // If the list does not cover every face, for instance one entry for a mesh of 12 faces, its
    // entries are not used and the faces all take material 0.
    bool perFaceMaterial = list != nullptr && list->faceIndexCount == o->faces.count;
    int out = 0;
    for (int f = 0; f < o->faces.count; ++f) {
        const std::uint32_t* run = o->faces.data + o->faces.offsets[f];
        int n = static_cast<int>(run[0]);
        if (n < 3) continue;
        // The faces were set up for four corners; the first larger polygon raises the capacity.
        if (n > mesh->faceIndexCapacity && ReadModelSetupFaces(model, mesh, faceCount, n) < 0) {
            return LogWrite("Load XFile : 面情報を格納するメモリ領域の再確保に失敗しました\n");
        }
        // Taken after the possible new setup above, so that the reference belongs to the current
        // array. out counts the faces kept, f the faces in the file; they drift apart once a face
        // has been left out.
        ReadModelFace& face = mesh->faces[out++];
        face.vertexCount = n;
        const std::uint32_t* normalRun = nullptr;
        if (normals != nullptr) {
            // Indexed by f, because the normal faces include those that the mesh loop leaves out.
            normalRun = normals->faces.data + normals->faces.offsets[f];
            if (static_cast<int>(normalRun[0]) != n) {
                LogPrintf("Load XFile : メッシュ %s の %d 番目の面の頂点数( %d )と法線の面の頂点数( %d )が違いました\n",
                          o->name, f, n, static_cast<int>(normalRun[0]));
                return -1;
            }
        }
        for (int c = 0; c < n; ++c) {
            std::uint32_t index = run[1 + c];
            // Besides the positions, this protects the colour step below, which uses the stored
            // index on an array of vectorCount entries.
            if (index >= static_cast<std::uint32_t>(o->vectorCount)) {
                LogPrintf("Load XFile : メッシュ %s の面の頂点インデックス( %u )が頂点の数( %d )を超えています\n",
                          o->name, index, o->vectorCount);
                return -1;
            }
            face.positionIndex[c] = index;
            face.uvIndex[0][c] = index;
            if (normalRun != nullptr) {
                std::uint32_t normal = normalRun[1 + c];
                if (normal >= static_cast<std::uint32_t>(normals->vectorCount)) {
                    LogPrintf("Load XFile : メッシュ %s の法線インデックス( %u )が法線の数( %d )を超えています\n",
                              o->name, normal, normals->vectorCount);
                    return -1;
                }
                face.normalIndex[c] = normal;
            }
        }
        face.materialIndex = perFaceMaterial ? static_cast<std::int32_t>(list->faceMaterials[f]) : 0;
    }

    // Vertex colours: entry n is white for vertices the file gives none.
    XObject* colors = o->vertexColors;
    if (colors != nullptr) {
        int n = colors->colorCount;
        mesh->colorCount = n;
        // One entry more than colorCount is reserved, and the extra one at index n is the white
        // default.
        mesh->colors =
            static_cast<ColorF*>(MemListAlloc((n + 1) * static_cast<int>(sizeof(ColorF)), &model->allocations));
        if (mesh->colors == nullptr) return LogWrite("Load XFile : 頂点カラーを格納するメモリの確保に失敗しました\n");
        mesh->colors[n] = ColorF{1.0f, 1.0f, 1.0f, 1.0f};
        // Maps a vertex to its colour entry. With 4 vertices and 2 colours, for vertices 0 and 3,
        // it becomes [0, 2, 2, 1], where 2 is the white entry. The extra 4 bytes keep the size
        // above 0 for a mesh without vertices.
        auto* byPosition = static_cast<std::int32_t*>(MemListAlloc(o->vectorCount * 4 + 4, &x->mem));
        if (byPosition == nullptr) return LogWrite("Load XFile : 頂点カラーを格納するメモリの確保に失敗しました\n");
        for (int i = 0; i < o->vectorCount; ++i) byPosition[i] = n;
        for (int k = 0; k < n; ++k) {
            mesh->colors[k] = colors->colors[k].color;
            // A colour for a vertex that does not exist stays in the array but is used by no
            // corner. If a vertex is given twice, the later entry wins.
            if (colors->colors[k].index < static_cast<std::uint32_t>(o->vectorCount))
                byPosition[colors->colors[k].index] = k;
        }
        for (int f = 0; f < mesh->faceCount; ++f) {
            ReadModelFace& face = mesh->faces[f];
            for (int c = 0; c < face.vertexCount; ++c) {
                face.colorIndex[c] = static_cast<std::uint32_t>(byPosition[face.positionIndex[c]]);
            }
        }
        MemListFree(&x->mem, byPosition);
    }
    return 0;
}

int BuildAnimationSet(ReadModel* model, XObject* o) {
    ReadModelAnimSet* set = ReadModelAddAnimSet(model, o->name);
    if (set == nullptr) return LogWrite("Load XFile : アニメーションセットオブジェクトの追加に失敗しました\n");
    set->startTime = 0.0f;
    set->length = o->length;
    for (int i = 0; i < o->animationCount; ++i) {
        XObject* a = o->animations[i];
        // An animation without a frame has nothing to move and is skipped.
        if (a->animFrame == nullptr) continue;
        ReadModelAnim* anim = ReadModelAddAnim(model, set);
        if (anim == nullptr) return LogWrite("Load XFile : アニメーションオブジェクトの追加に失敗しました\n");
        anim->targetFrameName = ReadModelAddString(model, a->animFrame->name);
        if (anim->targetFrameName == nullptr) {
            LogPrintf("Load XFile : 文字列 %s を格納するメモリ領域の確保に失敗しました\n", a->animFrame->name);
            return -1;
        }
        // The index is -1 if the target is the top frame, which was not built; the name is stored
        // in either case.
        anim->targetFrameIndex = a->animFrame->readFrame != nullptr ? a->animFrame->readFrame->index : -1;
        anim->length = a->length;
        for (int k = 0; k < a->animKeyCount; ++k) {
            XObject* key = a->animKeys[k];
            ReadModelAnimKeySet* keys = ReadModelAddAnimKeySet(model, anim);
            if (keys == nullptr) {
                return LogWrite("Load XFile : アニメーションキーセットオブジェクトの追加に失敗しました\n");
            }
            keys->length = key->length;
            keys->keyCount = key->keyCount;
            int needed = 0;
            // needed is the least number of floats a key must bring, and the copy below picks its
            // layout by it.
            switch (key->keyType) {
            case 0:
                keys->kind = KEYKIND_QUATERNION_X;
                keys->type = KEYTYPE_ROTATE;
                needed = 4;
                break;
            case 1:
                keys->kind = KEYKIND_VECTOR;
                keys->type = KEYTYPE_SCALE;
                needed = 3;
                break;
            case 2:
                keys->kind = KEYKIND_VECTOR;
                keys->type = KEYTYPE_TRANSLATE;
                needed = 3;
                break;
            case 3:
            case 4:
                keys->kind = KEYKIND_MATRIX4X3;
                keys->type = KEYTYPE_MATRIX4X4;
                needed = 16;
                break;
            default: break;
            }
            int valueSize = ReadModelKeyValueSize(keys->kind);
            // Computed in 64 bits with 4 bytes added for the time of each key. The limit on this
            // sum also covers the two int products used for the allocations.
            long long bytes = static_cast<long long>(key->keyCount) * (valueSize + 4);
            // Values and times are separate arrays: the key preparation
            // replaces and frees each of them on its own.
            void* valueArray = nullptr;
            void* timeArray = nullptr;
            if (bytes <= INT_MAX / 2) {
                valueArray = MemListAlloc(key->keyCount * valueSize, &model->allocations);
                timeArray = MemListAlloc(key->keyCount * 4, &model->allocations);
            }
            if (valueArray == nullptr || timeArray == nullptr)
                return LogWrite("Load XFile : アニメーションキーを格納するメモリ領域の確保に失敗しました\n");
            model->keyDataBytes += static_cast<int>(bytes);
            keys->values = valueArray;
            keys->times = static_cast<float*>(timeArray);
            auto* values = static_cast<float*>(keys->values);
            for (int n = 0; n < key->keyCount; ++n) {
                const XKey& src = key->keys[n];
                keys->times[n] = static_cast<float>(src.time);
                // Values beyond the needed number are ignored, but too few would make the copy run
                // into the next key's values.
                if (src.valueCount < needed) {
                    LogPrintf("Load XFile : アニメーションキーの値の数( %d )が足りません( %d 個必要です )\n",
                              src.valueCount, needed);
                    return -1;
                }
                const float* v = key->keyValues + src.valueStart;
                // valueSize is in bytes, so a quarter of it is the step from key to key in floats.
                float* dst = values + static_cast<size_t>(n) * (valueSize / 4);
                if (key->keyType == 0) {
                    // The file puts the real part first and the model puts it last: the identity
                    // rotation 1 0 0 0 is stored as 0 0 0 1.
                    dst[0] = v[1];
                    dst[1] = v[2];
                    dst[2] = v[3];
                    dst[3] = v[0];
                } else if (needed == 3) {
                    dst[0] = v[0];
                    dst[1] = v[1];
                    dst[2] = v[2];
                } else if (needed == 16) {
                    // The fourth column is dropped, so 16 values become 12. The translation,
                    // values 12 to 14 of the file, lands at 9 to 11.
                    for (int r = 0; r < 4; ++r) {
                        for (int c = 0; c < 3; ++c) dst[r * 3 + c] = v[r * 4 + c];
                    }
                }
            }
        }
    }
    return 0;
}

int Build(XParse* x, ReadModel* model) {
    // Materials and frames come first, because meshes point at both and animations need the frame
    // indexes.
    if (BuildMaterials(x, model) < 0) return -1;
    if (BuildFrames(x, model) < 0) return -1;
    XObject* top = x->first;
    for (XObject* o = x->first; o != nullptr; o = o->nextInList) {
        if (o->slot == XT_FRAME) {
            for (int i = 0; i < o->meshObjectCount; ++i) {
                XObject* mesh = o->meshes[i];
                // A mesh that a frame lists is made under that frame, not again at the top.
                if (o == top && mesh->heldByFrame) continue;
                // For the top frame both this and readFrame are null, so its meshes get a new root
                // frame below. In other frames a mesh without its own frame goes to readFrame.
                ReadModelFrame* frame = o != top && o->meshFrames != nullptr ? o->meshFrames[i] : nullptr;
                if (frame == nullptr) frame = o->readFrame;
                if (frame == nullptr) {
                    frame = ReadModelAddFrame(model, mesh->name[0] != '\0' ? mesh->name : "Mesh", nullptr);
                    if (frame == nullptr) return LogWrite("Load XFile : フレームオブジェクトの追加に失敗しました\n");
                }
                if (BuildMesh(x, model, mesh, frame) < 0) return -1;
            }
        } else if (o->slot == XT_ANIMATIONSET) {
            if (BuildAnimationSet(model, o) < 0) return -1;
        }
    }
    return 0;
}

char* HeapCopy(const char* text) {
    // A missing path or name is stored as an empty string, so null as a result means lack of
    // memory.
    if (text == nullptr) text = "";
    int length = static_cast<int>(std::strlen(text));
    char* copy = static_cast<char*>(MEM_ALLOC(length + 1));
    if (copy != nullptr) std::memcpy(copy, text, static_cast<size_t>(length) + 1);
    return copy;
}

// The objects are heap blocks and are freed one by one; their names and arrays go with the chain.
// Nothing in the finished ReadModel may point at either.
void FreeParse(XParse* x) {
    XObject* o = x->first;
    while (o != nullptr) {
        XObject* next = o->nextInList;
        MemFree(o);
        o = next;
    }
    x->first = x->last = nullptr;
    MemListFreeAll(&x->mem);
}

}  // namespace

// Checks the header, runs the passes one after the other and leaves the model either complete or
// terminated. The header has 16 bytes: the mark "xof " at 0, the form at 8 and the float width at
// 12.
int MV1LoadXToReadModel(const ReadModelFileInfo* info, ReadModel* model) {
    InitReadModel(model);
    // Data without the mark are turned down without a log line, unlike an X file in a form that is
    // not handled.
    if (info->data == nullptr || info->size < 4 || std::memcmp(info->data, "xof ", 4) != 0) return -1;
    bool text = info->size >= 12 && std::memcmp(info->data + 8, "txt ", 4) == 0;
    bool binary = info->size >= 12 && std::memcmp(info->data + 8, "bin ", 4) == 0;
    if (!text && !binary) {
        return LogWrite("対応している xファイル形式はテキスト形式と非圧縮バイナリ形式のみです\n");
    }

    model->filePath = HeapCopy(info->filePath);
    model->name = HeapCopy(info->name);
    if (model->filePath == nullptr || model->name == nullptr) {
        TerminateReadModel(model);
        LogPrintf("Load XFile : 文字列 %s を格納するメモリ領域の確保に失敗しました\n", info->filePath);
        return -1;
    }

    XParse x{};
    x.data = info->data;
    x.size = info->size;
    // The objects begin behind the header. A file cut off inside it starts at its end and gives a
    // model without objects.
    x.pos = info->size < 16 ? info->size : 16;
    x.binary = binary ? 1 : 0;
    // Anything other than "0064" is read as 32-bit floats. The flag matters for the binary form
    // only, since text numbers have no width.
    x.float64 = info->size >= 16 && std::memcmp(info->data + 12, "0064", 4) == 0 ? 1 : 0;

    int result = -1;
    // The top frame is made before parsing, which makes it the first object in the list; Link and
    // the build functions identify it by that position.
    XObject* top = NewObject(&x, XT_FRAME, "XTopFrame", 9);
    if (top == nullptr) {
        LogWrite("Load XFile : オブジェクトのメモリ領域の確保に失敗しました");
        LogPrintf("Load XFile : オブジェクト %s ( %s ) の追加に失敗しました", "XTopFrame", SlotName(XT_FRAME));
    } else {
        x.stack[0] = top;
        x.depth = 1;
        int parsed = x.binary ? ParseBinary(&x) : ParseText(&x);
        // A depth other than 1 means that the data ended while an object was still open.
        if (parsed == 0 && x.depth != 1) parsed = LogWrite("予期しない EOF です\n");
        // Each pass depends on the one before it, and the chain stops at the first that fails.
        if (parsed == 0 && ResolveReferences(&x) == 0 && Link(&x) == 0 && Build(&x, model) == 0) result = 0;
    }
    // Runs on success and on failure alike, and only after Build, which still reads the parsed
    // objects.
    FreeParse(&x);
    if (result < 0) TerminateReadModel(model);
    return result;
}

// The loader is passed as a callback, so the conversion from the ReadModel to the final form is
// left to ReadModelLoadThroughForm.
int MV1LoadX(const ReadModelFileInfo* info) { return ReadModelLoadThroughForm(info, MV1LoadXToReadModel); }
