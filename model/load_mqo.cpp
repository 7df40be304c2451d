// Metasequoia (MQO text) reader. Two passes over the chunks: the Material
// chunk first, then every Object chunk becomes a frame with one mesh. MQO
// positions are world coordinates with Z flipped; each object's positions are
// brought into its own frame space, and mirror mode 1 is applied here.
#include <climits>
#include <cstring>

#include "core/core.h"
#include "model/model.h"
#include "model/model_internal.h"
#include "model/read_model.h"

namespace {

// The CR LF is part of the compared header, so the 22 bytes of kMqoHeaderLength are 20 bytes of
// title and two of line end; MV1LoadMQOToReadModel relies on that split.
constexpr char kMqoHeader[] = "Metasequoia Document\r\n";
constexpr int kMqoHeaderLength = 22;
// 43 is the 22 header bytes plus 21 for the format line with its line end. Both passes start here,
// so neither line is ever read as tokens.
constexpr int kMqoBodyStart = 43;  // after the header and the format line
// Degrees to radians: an angle of 90 in the file becomes about 1.5708.
constexpr float kDegree = 3.14159265358979f / 180.0f;

// ================================================================ tokens
enum TokKind : int {
    TK_END,     // the data have ended
    TK_ERROR,   // a character that starts no token, or an open string
    TK_STRING,  // p and len without the quotes
    TK_PUNCT,   // ( ) { }
    TK_NUMBER,
    TK_WORD,
};

// A view into the file's own bytes: p has no terminating zero and stays valid only as long as the
// file data do. Text that must end in a zero is copied first, by ReadInt, ReadFloat or TokenText.
struct Tok {
    int kind;
    const char* p;
    int len;
};

// One entry per depth number. A later object of the same depth overwrites frame and world, so a
// child that follows finds the nearest object above it.
struct DepthEntry {
    int depth;
    ReadModelFrame* frame;
    Mat4 world;
};

// The state of one load, shared by both passes. pos is the single read position that the token and
// skip functions move forward. Blocks on mem go away when the load ends, while what the result
// keeps is allocated from model.
struct MqoParse {
    const std::uint8_t* data;
    int size;
    int pos;
    MemList mem;  // the reader's own work blocks
    ReadModel* model;
    int materialCount;              // materials of the file
    ReadModelMaterial** materials;  // materialCount + 1: the last is "NoMaterial"
    std::uint8_t* used;             // per material: some face used it
    // Holds values for the object being read only. ParseObject puts the entries back to -1 before
    // the next object starts.
    int* slotOf;                    // per material: its slot in the current mesh, -1 none
    // Lives on mem and moves when it grows, so code keeps an index into it and not a pointer.
    DepthEntry* depths;             // the last object of each depth seen
    int depthCount;
    int depthCapacity;
};

bool IsLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
// A sign or a point may stand anywhere in the run, so "-1.5" is one token. An exponent is not part
// of it: "1e5" gives the number "1" and then the word "e5".
bool IsNumberChar(unsigned char c) { return IsDigit(c) || c == '-' || c == '.'; }

// True for the first byte of a two-byte character whose second byte is also inside the data.
// Callers may then step by 2 without passing size.
bool AtLead(const MqoParse* q, int pos) {
    return IsLeadByte(reinterpret_cast<const char*>(q->data + pos), g_CharSet) && pos + 1 < q->size;
}

// Skips white space, line ends included, and takes the longest token from there. On a character
// that starts no token the position stays put, so a caller that kept reading after TK_ERROR would
// get the same error for ever; loops have to stop on it.
Tok ReadToken(MqoParse* q) {
    while (q->pos < q->size) {
        unsigned char c = q->data[q->pos];
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
        ++q->pos;
    }
    if (q->pos >= q->size) return Tok{TK_END, nullptr, 0};
    const char* start = reinterpret_cast<const char*>(q->data + q->pos);
    unsigned char c = q->data[q->pos];
    if (c == '"') {
        int begin = ++q->pos;
        while (q->pos < q->size && q->data[q->pos] != '"') q->pos += AtLead(q, q->pos) ? 2 : 1;
        // No closing quote was found. The position is now at the end of the data, so the next read
        // gives TK_END.
        if (q->pos >= q->size) return Tok{TK_ERROR, start, 0};
        Tok t{TK_STRING, reinterpret_cast<const char*>(q->data + begin), q->pos - begin};
        // Steps over the closing quote, which is not counted in len.
        ++q->pos;
        return t;
    }
    if (c == '(' || c == ')' || c == '{' || c == '}') {
        ++q->pos;
        return Tok{TK_PUNCT, start, 1};
    }
    int begin = q->pos;
    if (IsNumberChar(c)) {
        while (q->pos < q->size && IsNumberChar(q->data[q->pos])) ++q->pos;
        return Tok{TK_NUMBER, start, q->pos - begin};
    }
    // A word starts with a letter but may go on with digits and underscores, so "mirror_axis" is
    // one word. Digits directly before letters split off: "3V" is the number 3 and the word V.
    if (IsLetter(c)) {
        while (q->pos < q->size && (IsLetter(q->data[q->pos]) || IsDigit(q->data[q->pos]) || q->data[q->pos] == '_')) {
            ++q->pos;
        }
        return Tok{TK_WORD, start, q->pos - begin};
    }
    return Tok{TK_ERROR, start, 0};
}

// Works by reading and then putting the position back, which is enough because ReadToken changes
// nothing else in the state.
Tok PeekToken(MqoParse* q) {
    int saved = q->pos;
    Tok t = ReadToken(q);
    q->pos = saved;
    return t;
}

// Length and bytes must both match, with case, so "mirror" does not match "mirror_axis".
bool IsWord(const Tok& t, const char* word) {
    int n = static_cast<int>(std::strlen(word));
    return t.kind == TK_WORD && t.len == n && std::memcmp(t.p, word, static_cast<size_t>(n)) == 0;
}

bool IsPunct(const Tok& t, char c) { return t.kind == TK_PUNCT && t.p[0] == c; }

// The token is consumed even when it does not match. Use PeekToken where the token may belong to
// something else.
bool NextIs(MqoParse* q, char c) { return IsPunct(ReadToken(q), c); }

// The next number as an integer (first run of digits); -1 when the next
// token is no number or the data have ended.
int ReadInt(MqoParse* q, int* out) {
    *out = -1;
    Tok t = ReadToken(q);
    // The token has been consumed and out keeps its -1. ParseMaterials counts on that value
    // instead of testing the result.
    if (t.kind != TK_NUMBER) return -1;
    char buffer[64];
    // Digits beyond the 63rd are cut off so that the text and its zero fit the buffer.
    int n = t.len < 63 ? t.len : 63;
    std::memcpy(buffer, t.p, static_cast<size_t>(n));
    buffer[n] = '\0';
    *out = TextToInt(buffer);
    return 0;
}

// Fails like ReadInt, with -1 in out, when the next token is no number.
int ReadFloat(MqoParse* q, float* out) {
    *out = -1.0f;
    Tok t = ReadToken(q);
    if (t.kind != TK_NUMBER) return -1;
    char buffer[256];
    // A number of 256 characters or more counts as read, with the value 0, and does not fail the
    // file.
    if (t.len >= static_cast<int>(sizeof buffer)) {
        *out = 0.0f;
        return 0;
    }
    std::memcpy(buffer, t.p, static_cast<size_t>(t.len));
    buffer[t.len] = '\0';
    *out = TextToFloat(buffer);
    return 0;
}

// The text of a string token on the work chain.
char* TokenText(MqoParse* q, const Tok& t) {
    // One more byte for the closing zero. The caller may give the block back early with
    // MemListFree; otherwise it goes with the whole list at the end of the load.
    char* text = static_cast<char*>(MemListAlloc(t.len + 1, &q->mem));
    if (text == nullptr) return nullptr;
    std::memcpy(text, t.p, static_cast<size_t>(t.len));
    text[t.len] = '\0';
    return text;
}

// Reads a string token into text; -1 when the next token is no string.
int ReadString(MqoParse* q, char** text) {
    *text = nullptr;
    Tok t = ReadToken(q);
    if (t.kind != TK_STRING) return -1;
    *text = TokenText(q, t);
    return *text != nullptr ? 0 : -1;
}

// Bytes left to read. Counts taken from the file are held against this before memory is allocated
// for them, so a short file cannot ask for a huge array.
int Remaining(const MqoParse* q) { return q->size - q->pos; }

// count elements of size bytes on list; null when memory runs out or the
// total is beyond what one block may hold.
void* AllocArray(MemList* list, long long count, int size) {
    // count is a long long, so the product is formed in 64 bits and the limit below sees the true
    // size. With elements of 16 bytes the largest count that passes is 67,108,863.
    long long bytes = count * size;
    if (count < 0 || bytes > INT_MAX / 2) return nullptr;
    return MemListAlloc(static_cast<int>(bytes), list);
}

// After an open brace: past its matching close brace; -1 when it never comes.
int SkipBlock(MqoParse* q) {
    // Starts at 1 for the brace the caller has already taken. For "a { b } }" the level goes 1, 2,
    // 1, 0 and reading resumes after the last brace.
    int level = 1;
    while (q->pos < q->size) {
        // In double-byte character sets such as Shift_JIS the second byte can have the value of a
        // brace, so both bytes are stepped over together.
        if (AtLead(q, q->pos)) {
            q->pos += 2;
            continue;
        }
        // Works on bytes and not on tokens, so characters that ReadToken would refuse do not stop
        // the skip.
        unsigned char c = q->data[q->pos++];
        if (c == '{') ++level;
        else if (c == '}' && --level == 0) return 0;
    }
    return -1;
}

// A chunk that is not read: up to its brace block and past it; -1 when the
// data end before the block closes.
int SkipChunk(MqoParse* q) {
    while (q->pos < q->size) {
        if (AtLead(q, q->pos)) {
            q->pos += 2;
            continue;
        }
        // Whatever stands between the chunk's word and its brace, such as a name or a count, is
        // passed over on the way.
        if (q->data[q->pos++] == '{') return SkipBlock(q);
    }
    return -1;
}

// Tokens after a "(" up to and including its ")"; -1 on a token error.
int SkipParenthesis(MqoParse* q) {
    // There is no nesting: the first ")" token ends it. A ")" inside quotes does not, since the
    // whole string is one token.
    for (;;) {
        Tok t = ReadToken(q);
        if (t.kind == TK_END || t.kind == TK_ERROR) return -1;
        if (IsPunct(t, ')')) return 0;
    }
}

// A null text becomes an empty string, so a null result can only mean that memory ran out. The
// block is not on the reader's work list and outlives it.
char* HeapCopy(const char* text) {
    if (text == nullptr) text = "";
    int length = static_cast<int>(std::strlen(text));
    char* copy = static_cast<char*>(MEM_ALLOC(length + 1));
    if (copy != nullptr) std::memcpy(copy, text, static_cast<size_t>(length) + 1);
    return copy;
}

// ================================================================ materials
// "(" values ")" of a material keyword: the values are read by the caller
// between the two calls.
int MaterialOpen(MqoParse* q, int i, const char* keyword) {
    // The number i in the messages is the material's place in the file, counted from 0.
    if (NextIs(q, '(')) return 0;
    LogPrintf("MQO Load Error : No.%d の Material の %s の後に ( がありませんでした\n", i, keyword);
    return -1;
}

// Logs and returns -1 in every case, so callers can return its result directly.
int MaterialClose(int i, const char* keyword) {
    LogPrintf("MQO Load Error : No.%d の Material の %s の数値の後に ) がありませんでした\n", i, keyword);
    return -1;
}

// Reads exactly count values. One too few fails in ReadFloat, one too many fails at the ")" test,
// and both give the same message. values may be partly filled on failure.
int MaterialFloats(MqoParse* q, int i, const char* keyword, float* values, int count) {
    if (MaterialOpen(q, i, keyword) < 0) return -1;
    for (int k = 0; k < count; ++k) {
        if (ReadFloat(q, &values[k]) < 0) return MaterialClose(i, keyword);
    }
    if (!NextIs(q, ')')) return MaterialClose(i, keyword);
    return 0;
}

// "(" "file" ")" of tex, aplane and bump; the failure of the string has its
// own line.
int MaterialString(MqoParse* q, int i, const char* keyword, char** file, const char* stringError) {
    if (MaterialOpen(q, i, keyword) < 0) return -1;
    if (ReadString(q, file) < 0) {
        // stringError is used as the format, so it must hold one %d for the material number and
        // nothing else that takes an argument.
        LogPrintf(stringError, i);
        return -1;
    }
    if (!NextIs(q, ')')) return MaterialClose(i, keyword);
    return 0;
}

// Reads the settings that follow a material's name, up to the end of that line. Settings are
// applied as they come, so dif and emi use the col read before them, or white when there was none.
int ParseMaterialLine(MqoParse* q, ReadModelMaterial* m, int i) {
    ReadModel* model = q->model;
    ColorF col{1.0f, 1.0f, 1.0f, 1.0f};
    for (;;) {
        // The entries of one material end with its line.
        while (q->pos < q->size && (q->data[q->pos] == ' ' || q->data[q->pos] == '\t')) ++q->pos;
        // Tested before ReadToken, which skips line ends and would otherwise run on into the name
        // of the next material.
        if (q->pos >= q->size || q->data[q->pos] == '\r') break;
        Tok t = ReadToken(q);
        if (t.kind != TK_WORD) {
            LogPrintf("MQO Load Error : No.%d の Material の読み込み中にエラーが発生しました\n", i);
            return -1;
        }
        float v[4];
        char* file = nullptr;
        if (IsWord(t, "col")) {
            if (MaterialFloats(q, i, "col", v, 4) < 0) return -1;
            col = ColorF{v[0], v[1], v[2], v[3]};
        } else if (IsWord(t, "dif")) {
            if (MaterialFloats(q, i, "dif", v, 1) < 0) return -1;
            // With col(0.5 1 1 0.8) and dif(0.8) the diffuse colour is 0.4, 0.8, 0.8. The alpha of
            // 1 is provisional and is replaced after the loop.
            m->diffuse = ColorF{v[0] * col.r, v[0] * col.g, v[0] * col.b, 1.0f};
        } else if (IsWord(t, "amb")) {
            if (MaterialFloats(q, i, "amb", v, 1) < 0) return -1;
            // The ambient and specular values are grey levels and are not multiplied by col.
            m->ambient = ColorF{v[0], v[0], v[0], 0.0f};
        } else if (IsWord(t, "emi")) {
            if (MaterialFloats(q, i, "emi", v, 1) < 0) return -1;
            m->emissive = ColorF{v[0] * col.r, v[0] * col.g, v[0] * col.b, 0.0f};
        } else if (IsWord(t, "spc")) {
            if (MaterialFloats(q, i, "spc", v, 1) < 0) return -1;
            m->specular = ColorF{v[0], v[0], v[0], 0.0f};
        } else if (IsWord(t, "power")) {
            if (MaterialFloats(q, i, "power", v, 1) < 0) return -1;
            // power(5) in the file becomes 20 in the model.
            m->power = 4.0f * v[0];
        } else if (IsWord(t, "tex")) {
            if (MaterialString(q, i, "tex", &file, "MQO Load Error : No.%d の tex の文字列読み込みに失敗しました\n") <
                0) {
                return -1;
            }
            ReadModelTexture* texture = ReadModelAddTexture(model, file, file, nullptr, 0, 0.1f, 1, 0);
            if (texture == nullptr) {
                LogPrintf("MQO Load Error : No.%d の テクスチャオブジェクトの作成に失敗しました\n", i);
                return -1;
            }
            m->diffuseTextures[0] = texture;
            m->diffuseTextureCount = 1;
        } else if (IsWord(t, "aplane")) {
            if (MaterialString(q, i, "aplane", &file,
                               "MQO Load Error : No.%d の aplane の文字列読み込みに失敗しました\n") < 0) {
                return -1;
            }
            // An aplane without an earlier tex still needs a texture to carry the alpha path, so
            // one is made from the aplane file. After a tex, the alpha path is added to that
            // texture.
            if (m->diffuseTextureCount == 0) {
                ReadModelTexture* texture = ReadModelAddTexture(model, file, "", nullptr, 0, 0.1f, 1, 0);
                if (texture == nullptr) {
                    LogPrintf("MQO Load Error : No.%d の テクスチャオブジェクトの作成に失敗しました\n", i);
                    return -1;
                }
                m->diffuseTextures[0] = texture;
                m->diffuseTextureCount = 1;
            }
            m->diffuseTextures[0]->alphaFilePath = ReadModelAddString(model, file);
            if (m->diffuseTextures[0]->alphaFilePath == nullptr) {
                LogPrintf("MQO Load Error : No.%d の aplane の文字列の保存に失敗しました\n", i);
                return -1;
            }
        } else if (IsWord(t, "bump")) {
            if (MaterialString(q, i, "bump", &file, "MQO Load Error : No.%d の bump の文字列読み込みに失敗しました\n") <
                0) {
                return -1;
            }
            ReadModelTexture* texture =
                ReadModelAddTexture(model, ModelPathFileName(file), file, nullptr, 1, 0.1f, 1, 0);
            if (texture == nullptr) {
                LogPrintf("MQO Load Error : No.%d の テクスチャオブジェクトの作成に失敗しました\n", i);
                return -1;
            }
            m->normalTextures[0] = texture;
            m->normalTextureCount = 1;
        } else if (IsPunct(PeekToken(q), '(')) {
            // Other settings and their values are passed over.
            ReadToken(q);
            if (SkipParenthesis(q) < 0) {
                LogPrintf("MQO Load Error : No.%d の Material の読み込み中にエラーが発生しました\n", i);
                return -1;
            }
        }
        // Drops the work copy once the setting is done. The error returns above leave it to
        // MemListFreeAll.
        if (file != nullptr) MemListFree(&q->mem, file);
    }
    // Done last because dif writes an alpha of 1 and because a material may have col without dif.
    // This alpha scales the vertex colours in ParseFaces and decides in FinishObject whether an
    // object can be seen at all.
    m->diffuse.a = col.a;
    return 0;
}

// The Material chunk, after its word.
int ParseMaterials(MqoParse* q) {
    int count;
    // The result needs no test: a failed read leaves -1 in count, which the next check refuses.
    ReadInt(q, &count);
    if (count < 0) {
        LogPrintf("MQO Load Error : マテリアルの数( %d )が不正です\n", count);
        return -1;
    }
    if (!NextIs(q, '{')) return LogWrite("MQO Load Error : Material 数の後に { がありません\n");
    for (int i = 0; i < count; ++i) {
        char* name;
        if (ReadString(q, &name) < 0) {
            LogPrintf("MQO Load Error : No.%d の Material 名の取得に失敗しました\n", i);
            return -1;
        }
        ReadModelMaterial* m = ReadModelAddMaterial(q->model, name);
        // Freed before the null test, so the success and failure paths both give the name back.
        MemListFree(&q->mem, name);
        if (m == nullptr) {
            LogPrintf("MQO Load Error : No.%d の Material オブジェクトの追加に失敗しました\n", i);
            return -1;
        }
        if (ParseMaterialLine(q, m, i) < 0) return -1;
        // Counts finished materials. The total is the upper limit for the M numbers of faces and
        // also the index of "NoMaterial".
        q->materialCount = i + 1;
    }
    if (!NextIs(q, '}')) return LogWrite("MQO Load Error : Material チャンクの終端に } がありません\n");
    return 0;
}

// Pass 1: the chunks up to the Material chunk.
int ReadMaterialPass(MqoParse* q) {
    // A file shorter than the body start begins at its end, so the first token is TK_END and the
    // position never passes size.
    q->pos = q->size < kMqoBodyStart ? q->size : kMqoBodyStart;
    for (;;) {
        Tok t = ReadToken(q);
        // A file with no Material chunk is accepted. materialCount stays 0 and every face falls
        // back to "NoMaterial".
        if (t.kind == TK_END || IsWord(t, "Eof")) return 0;
        if (t.kind == TK_ERROR) return LogWrite("MQO Load Error : 予期せぬ EOF です\n");
        // The first Material chunk ends this pass. Reading it ahead of the objects lets faces
        // check material numbers and use diffuse colours wherever the chunk stands in the file.
        if (IsWord(t, "Material")) return ParseMaterials(q);
        if (SkipChunk(q) < 0) return 0;  // cut short: the object pass names the fault
    }
}

// The materials of the file followed by "NoMaterial", and the tables of
// material use.
int SetupMaterialTables(MqoParse* q) {
    // Must be added after the file's own materials, so that their numbers stay equal to their
    // places in the list and this one comes at index materialCount.
    ReadModelMaterial* none = ReadModelAddMaterial(q->model, "NoMaterial");
    if (none == nullptr) return LogWrite("MQO Load Error : NoMaterial マテリアルオブジェクトの追加に失敗しました\n");
    none->diffuse = ColorF{1.0f, 1.0f, 1.0f, 1.0f};
    // Three materials in the file give four entries, with "NoMaterial" at index 3.
    int n = q->materialCount + 1;
    q->materials =
        static_cast<ReadModelMaterial**>(MemListAlloc(n * static_cast<int>(sizeof(ReadModelMaterial*)), &q->mem));
    q->used = static_cast<std::uint8_t*>(MemListAlloc(n, &q->mem));
    q->slotOf = static_cast<int*>(MemListAlloc(n * static_cast<int>(sizeof(int)), &q->mem));
    if (q->materials == nullptr || q->used == nullptr || q->slotOf == nullptr) {
        return LogWrite("MQO Load Error : マテリアルの使用情報を格納するメモリ領域の確保に失敗しました\n");
    }
    ReadModelMaterial* m = q->model->firstMaterial;
    // Copies the linked list into an array, so that a face's material number can be used as an
    // index.
    for (int i = 0; i < n && m != nullptr; ++i, m = m->next) q->materials[i] = m;
    for (int i = 0; i < n; ++i) q->slotOf[i] = -1;
    return 0;
}

// ================================================================ objects
struct MqoObject {
    // A work copy, freed at the end of ParseObject; the error messages print it until then.
    char* name;
    ReadModelFrame* frame;
    // Null once FinishObject has removed a mesh with nothing to show.
    ReadModelMesh* mesh;
    // An index and not a pointer, because DepthEntryOf may move the table.
    int depthEntry;
    Mat4 parentWorld;  // identity for a root
    // Only the value 1 produces copies.
    int mirror;
    // Bit 1 is X, bit 2 is Y and bit 4 is Z; Mirror ignores the other bits.
    int mirrorAxis;
};

int ObjectError(const MqoObject* o) {
    LogPrintf("MQO Load Error : Object %s チャンクの解析中にエラーが発生しました\n", o->name);
    return -1;
}

// format must hold exactly one %s, for the object's name. Returns -1 so that callers can return
// the call itself.
int ObjectLog(const MqoObject* o, const char* format) {
    LogPrintf(format, o->name);
    return -1;
}

int ReadFloats(MqoParse* q, float* values, int count) {
    for (int i = 0; i < count; ++i) {
        if (ReadFloat(q, &values[i]) < 0) return -1;
    }
    return 0;
}

// The place in the depth table for depth d (made when new); -1 without memory.
int DepthEntryOf(MqoParse* q, int depth) {
    // Searching first keeps one entry per depth, so a repeated depth reuses its place.
    for (int i = 0; i < q->depthCount; ++i) {
        if (q->depths[i].depth == depth) return i;
    }
    if (q->depthCount == q->depthCapacity) {
        // Room grows 16, 32, 64 and so on. The table moves when it grows, which ends the life of
        // any pointer that FindDepth gave out.
        int capacity = q->depthCapacity > 0 ? q->depthCapacity * 2 : 16;
        auto* grown = static_cast<DepthEntry*>(MemListAlloc(capacity * static_cast<int>(sizeof(DepthEntry)), &q->mem));
        if (grown == nullptr) return -1;
        if (q->depths != nullptr) {
            std::memcpy(grown, q->depths, sizeof(DepthEntry) * static_cast<size_t>(q->depthCount));
            MemListFree(&q->mem, q->depths);
        }
        q->depths = grown;
        q->depthCapacity = capacity;
    }
    // The frame stays null until ParseObject sets it, and FindDepth passes over such entries. The
    // world matrix is the identity until FinishObject stores the real one.
    q->depths[q->depthCount] = DepthEntry{depth, nullptr, IdentityMat4};
    return q->depthCount++;
}

const DepthEntry* FindDepth(const MqoParse* q, int depth) {
    for (int i = 0; i < q->depthCount; ++i) {
        if (q->depths[i].depth == depth && q->depths[i].frame != nullptr) return &q->depths[i];
    }
    return nullptr;
}

int ParseVertices(MqoParse* q, MqoObject* o) {
    ReadModelMesh* mesh = o->mesh;
    int n;
    if (ReadInt(q, &n) < 0) return ObjectError(o);
    // Three numbers of at least one byte each per vertex.
    if (n < 0 || static_cast<long long>(n) * 3 > Remaining(q)) {
        LogPrintf("MQO Load Error : Object %s チャンクの vertex の数( %d )が不正です\n", o->name, n);
        return -1;
    }
    // Taken from the model's allocations, since the positions must outlive the reader's work list.
    auto* positions = static_cast<Vec3*>(AllocArray(&q->model->allocations, n, sizeof(Vec3)));
    if (positions == nullptr) {
        return ObjectLog(o, "MQO Load Error : Object %s チャンクの頂点座標を保存するメモリ領域の確保に失敗しました\n");
    }
    if (!NextIs(q, '{')) return ObjectLog(o, "MQO Load Error : Object %s チャンクの vertex 後に { がありません\n");
    for (int i = 0; i < n; ++i) {
        float v[3];
        if (ReadFloats(q, v, 3) < 0) {
            return ObjectLog(o, "MQO Load Error : Object %s チャンクの vertex の終端に } がありません\n");
        }
        // The Z flip named at the top: 1 2 3 in the file is stored as (1, 2, -3). The positions
        // are still in world space until FinishObject.
        positions[i] = Vec3{v[0], v[1], -v[2]};
    }
    if (!NextIs(q, '}')) return ObjectLog(o, "MQO Load Error : Object %s チャンクの vertex の終端に } がありません\n");
    // The mesh gets the array only after the whole block has been read, so its count and positions
    // always belong together.
    mesh->positionCount = n;
    mesh->positions = positions;
    return 0;
}

// The mesh slot of material index (the file's number, or materialCount for
// "NoMaterial"); the first use in an object takes the next slot.
int MaterialSlot(MqoParse* q, MqoObject* o, int material) {
    ReadModelMesh* mesh = o->mesh;
    // Marks the material for the whole file, unlike slotOf, which is per object.
    // MV1LoadMQOToReadModel reads the marks after the last object.
    q->used[material] = 1;
    if (q->slotOf[material] < 0) {
        if (mesh->materialCount >= kReadModelMaxMeshMaterials) {
            LogPrintf("MQO Load Error : Object %s チャンクで使われているマテリアルの数が %d を超えています\n", o->name,
                      kReadModelMaxMeshMaterials);
            return -1;
        }
        // Slots follow first use: faces with materials 5, 2, 5 get slots 0, 1, 0, and the mesh
        // lists material 5 and then 2.
        q->slotOf[material] = mesh->materialCount;
        mesh->materials[mesh->materialCount++] = q->materials[material];
    }
    return q->slotOf[material];
}

// Reads the face list into the mesh, keeping only faces of 3 or 4 corners and writing one vertex
// colour for each kept corner. Corner indices are not checked here, because the vertex block may
// come later in the object; FinishObject checks them.
int ParseFaces(MqoParse* q, MqoObject* o) {
    ReadModel* model = q->model;
    ReadModelMesh* mesh = o->mesh;
    int n;
    if (ReadInt(q, &n) < 0)
        return ObjectLog(o, "MQO Load Error : Object %s チャンクの face の数の取得に失敗しました\n");
    // The shortest face is "0V()".
    if (n < 0 || static_cast<long long>(n) * 4 > Remaining(q)) {
        LogPrintf("MQO Load Error : Object %s チャンクの face の数( %d )が不正です\n", o->name, n);
        return -1;
    }
    // Starts with room for four corners per face; a face with more corners enlarges it below.
    if (ReadModelSetupFaces(model, mesh, n, 4) < 0) {
        return ObjectLog(o, "MQO Load Error : Object %s チャンクの面情報を保存するメモリ領域の確保に失敗しました\n");
    }
    // Four entries per face are enough, because larger polygons are read but never stored.
    auto* uvs = static_cast<ReadModelUv*>(AllocArray(&model->allocations, 4LL * n, sizeof(ReadModelUv)));
    if (uvs == nullptr) {
        return ObjectLog(o, "MQO Load Error : Object %s チャンクの uv座標を保存するメモリ領域の確保に失敗しました\n");
    }
    auto* colors = static_cast<ColorF*>(AllocArray(&model->allocations, 4LL * n, sizeof(ColorF)));
    if (colors == nullptr) {
        return ObjectLog(o,
                         "MQO Load Error : Object %s チャンクの 頂点カラーを保存するメモリ領域の確保に失敗しました\n");
    }
    for (int i = 0; i < 4 * n; ++i) colors[i] = ColorF{1.0f, 1.0f, 1.0f, 1.0f};
    mesh->uvs[0] = uvs;
    mesh->uvCount[0] = 0;
    mesh->colors = colors;
    mesh->colorCount = 0;
    if (!NextIs(q, '{')) return ObjectLog(o, "MQO Load Error : Object %s チャンクの face 後に { がありません\n");

    // kept is the next free place in the face array. It falls behind f when a face is dropped, and
    // the following face then overwrites that place.
    int kept = 0;
    int uvUsed = 0;
    int colorUsed = 0;
    for (int f = 0; f < n; ++f) {
        int k;
        if (ReadInt(q, &k) < 0)
            return ObjectLog(o, "MQO Load Error : Object %s チャンクの face の頂点数の取得に失敗しました\n");
        // The corners are written into the face before it is known to be dropped, so even a large
        // polygon needs the capacity. Six corners take at least 11 bytes, as in "0 1 2 3 4 5";
        // fewer bytes left means the count is wrong.
        if (k > mesh->faceIndexCapacity) {
            // Each corner index takes at least one digit and a separator.
            if (static_cast<long long>(k) * 2 > Remaining(q) + 1) {
                LogPrintf("MQO Load Error : Object %s チャンクの face の頂点数( %d )が不正です\n", o->name, k);
                return -1;
            }
            if (ReadModelSetupFaces(model, mesh, n, k) < 0) {
                return LogWrite("MQO Load : 面情報を格納するメモリの再確保に失敗しました\n");
            }
        }
        // Taken after the possible enlargement, which may replace the face array; a reference from
        // before it could point at the old one.
        ReadModelFace& face = mesh->faces[kept];
        if (!IsWord(ReadToken(q), "V")) {
            return ObjectLog(o, "MQO Load Error : Object %s チャンクの face の頂点数の数の後に V がありません\n");
        }
        if (!NextIs(q, '(')) return ObjectLog(o, "MQO Load Error : Object %s チャンクの face の V の ( がありません\n");
        for (int c = 0; c < k; ++c) {
            int index;
            if (ReadInt(q, &index) < 0) {
                LogPrintf("MQO Load Error : Object %s チャンクの face の %d番目の V の頂点インデックスが不正です\n",
                          o->name, c);
                return -1;
            }
            // A negative index turns into a very large unsigned number, which the range check in
            // FinishObject refuses.
            face.positionIndex[c] = static_cast<std::uint32_t>(index);
        }
        if (!NextIs(q, ')')) return ObjectLog(o, "MQO Load Error : Object %s チャンクの face の V の ) がありません\n");

        // Optional attributes of the face.
        bool keep = k == 3 || k == 4;
        // -1 means that the face has no M entry and so uses "NoMaterial".
        int material = -1;
        bool hasUv = false;
        bool hasColor = false;
        float uv[8] = {};
        std::uint32_t color[4] = {};
        for (;;) {
            // Only looked at, because a token that is no word belongs to what follows: the corner
            // count of the next face or the closing brace.
            Tok t = PeekToken(q);
            if (t.kind != TK_WORD) break;
            ReadToken(q);
            if (IsWord(t, "M")) {
                if (!NextIs(q, '('))
                    return ObjectLog(o, "MQO Load Error : Object %s チャンクの face の M の ( がありません\n");
                int m;
                if (ReadInt(q, &m) < 0 || !NextIs(q, ')')) {
                    return ObjectLog(o, "MQO Load Error : Object %s チャンクの face の M の ) がありません\n");
                }
                // The number is used as an index into materials, used and slotOf, so it has to be
                // refused here when out of range.
                if (m < 0 || m >= q->materialCount) {
                    LogPrintf("MQO Load Error : Object %s チャンクの face のマテリアル番号( %d )が不正です\n", o->name,
                              m);
                    return -1;
                }
                material = m;
            } else if (IsWord(t, "UV")) {
                if (!NextIs(q, '('))
                    return ObjectLog(o, "MQO Load Error : Object %s チャンクの face の UV の ( がありません\n");
                for (int c = 0; c < 2 * k; ++c) {
                    float v;
                    if (ReadFloat(q, &v) < 0) {
                        return ObjectLog(o, "MQO Load Error : Object %s チャンクの face の UV の ) がありません\n");
                    }
                    // All 2 * k numbers are consumed to reach the ")", but only the first eight
                    // are stored. A face with more than four corners is dropped anyway.
                    if (c < 8) uv[c] = v;
                }
                if (!NextIs(q, ')'))
                    return ObjectLog(o, "MQO Load Error : Object %s チャンクの face の UV の ) がありません\n");
                hasUv = true;
            } else if (IsWord(t, "COL")) {
                if (!NextIs(q, '('))
                    return ObjectLog(o, "MQO Load Error : Object %s チャンクの face の COL の ( がありません\n");
                for (int c = 0; c < k; ++c) {
                    int v;
                    if (ReadInt(q, &v) < 0) {
                        return ObjectLog(o, "MQO Load Error : Object %s チャンクの face の COL の ) がありません\n");
                    }
                    if (c < 4) color[c] = static_cast<std::uint32_t>(v);
                }
                if (!NextIs(q, ')'))
                    return ObjectLog(o, "MQO Load Error : Object %s チャンクの face の COL の ) がありません\n");
                hasColor = true;
            } else if (IsPunct(PeekToken(q), '(')) {
                // Other face attributes are passed over.
                ReadToken(q);
                if (SkipParenthesis(q) < 0) return ObjectError(o);
            }
        }

        // Runs before the test of keep, so a dropped face still marks its material as used and
        // takes a slot in the mesh.
        int slot = MaterialSlot(q, o, material >= 0 ? material : q->materialCount);
        if (slot < 0) return -1;
        if (!keep) continue;  // only triangles and quadrangles stay

        // The material's diffuse colour is multiplied into the vertex colours; a face without a
        // material multiplies by white.
        const ColorF factor = material >= 0 ? q->materials[material]->diffuse : ColorF{1.0f, 1.0f, 1.0f, 1.0f};
        face.vertexCount = k;
        face.triangleCount = 0;
        face.materialIndex = slot;
        for (int c = 0; c < k; ++c) {
            face.normalIndex[c] = 0;
            for (int s = 1; s < kReadModelMaxUvSets; ++s) face.uvIndex[s][c] = 0;
            // Without UV the corner refers to entry 0 and takes no entry of its own.
            face.uvIndex[0][c] = 0;
            if (hasUv) {
                uvs[uvUsed] = ReadModelUv{uv[2 * c], uv[2 * c + 1], 0.0f};
                face.uvIndex[0][c] = static_cast<std::uint32_t>(uvUsed++);
            }
            ColorF base{1.0f, 1.0f, 1.0f, 1.0f};
            if (hasColor) {
                // Red is in the lowest byte and alpha in the highest: 0x400080FF gives red 1.0,
                // green 0.502, blue 0 and alpha 0.251.
                std::uint32_t v = color[c];
                base = ColorF{static_cast<float>(v & 0xFF) / 255.0f, static_cast<float>((v >> 8) & 0xFF) / 255.0f,
                              static_cast<float>((v >> 16) & 0xFF) / 255.0f, static_cast<float>(v >> 24) / 255.0f};
            }
            colors[colorUsed] = ColorF{base.r * factor.r, base.g * factor.g, base.b * factor.b, base.a * factor.a};
            face.colorIndex[c] = static_cast<std::uint32_t>(colorUsed++);
        }
        ++kept;
    }
    if (!NextIs(q, '}')) return ObjectLog(o, "MQO Load Error : Object %s チャンクの face の終端に } がありません\n");
    // The array was made for n faces, but only the first kept ones are valid.
    mesh->faceCount = kept;
    mesh->uvCount[0] = uvUsed;
    if (uvUsed == 0) mesh->uvs[0] = nullptr;  // no face gave coordinates
    mesh->colorCount = colorUsed;
    return 0;
}

// Mirror mode 1: a copy of the positions and faces for every non-empty set
// of the mirror axes, joined where a vertex lies on all the mirror planes.
int Mirror(MqoParse* q, MqoObject* o) {
    // Needs indices already checked against positionCount, since they are used below as indices
    // into onPlane. Block 0 is the original, and each further block holds P positions and F faces.
    ReadModel* model = q->model;
    ReadModelMesh* mesh = o->mesh;
    int axes = o->mirrorAxis & 7;
    int axisCount = (axes & 1) + ((axes >> 1) & 1) + ((axes >> 2) & 1);
    if (axisCount == 0) return 0;
    // Two axes give 4 blocks: the original, one copy per axis and one mirrored in both.
    int blocks = 1 << axisCount;
    const int P = mesh->positionCount;
    const int F = mesh->faceCount;

    auto* onPlane = static_cast<std::uint8_t*>(MemListAlloc(P, &q->mem));
    if (onPlane == nullptr) {
        return ObjectLog(
            o,
            "MQO Load Error : Object %s チャンクのミラーリング頂点データ情報フラグ格納用メモリの確保に失敗しました\n");
    }
    // A new array for all the blocks. The old one is read until the end, since every copy is made
    // from the original positions.
    auto* positions =
        static_cast<Vec3*>(AllocArray(&model->allocations, static_cast<long long>(blocks) * P, sizeof(Vec3)));
    if (positions == nullptr) {
        MemListFree(&q->mem, onPlane);
        return ObjectLog(
            o, "MQO Load Error : Object %s チャンクのミラーリング頂点データ格納用メモリの確保に失敗しました\n");
    }
    for (int i = 0; i < P; ++i) {
        const Vec3& p = mesh->positions[i];
        positions[i] = p;
        // One bit per axis, with the same values as mirrorAxis, set where the coordinate is
        // exactly 0.
        onPlane[i] = static_cast<std::uint8_t>((p.x == 0.0f ? 1 : 0) | (p.y == 0.0f ? 2 : 0) | (p.z == 0.0f ? 4 : 0));
    }
    // Asks for more room only; the originals must still be in the first F places, as the loops
    // below copy from there.
    if (ReadModelSetupFaces(model, mesh, blocks * F, mesh->faceIndexCapacity) < 0) {
        MemListFree(&q->mem, onPlane);
        return ObjectLog(o,
                         "MQO Load Error : Object %s チャンクのミラーリング面データ格納用メモリの確保に失敗しました\n");
    }

    // Corner orders that turn a face round: a triangle 0 1 2 becomes 0 2 1 and a quadrangle is
    // read backwards.
    static const int kTriangle[3] = {0, 2, 1};
    static const int kQuad[4] = {3, 2, 1, 0};
    int block = 1;
    for (int s = 1; s < 8; ++s) {
        // Leaves out sets with an axis that was not chosen. With axes 5 (X and Z) the sets 1, 4
        // and 5 remain.
        if ((s & ~axes) != 0) continue;
        // One reflection turns the winding round and a second turns it back, so only an odd number
        // of axes needs the corners reversed.
        bool reverse = (((s & 1) + ((s >> 1) & 1) + ((s >> 2) & 1)) & 1) != 0;
        Vec3* out = positions + static_cast<size_t>(block) * P;
        for (int i = 0; i < P; ++i) {
            Vec3 p = mesh->positions[i];
            // A zero is left alone, so that no negative zero appears.
            if ((s & 1) && p.x != 0.0f) p.x = -p.x;
            if ((s & 2) && p.y != 0.0f) p.y = -p.y;
            if ((s & 4) && p.z != 0.0f) p.z = -p.z;
            out[i] = p;
        }
        for (int f = 0; f < F; ++f) {
            const ReadModelFace& src = mesh->faces[f];
            ReadModelFace& dst = mesh->faces[block * F + f];
            int k = src.vertexCount;
            dst.vertexCount = k;
            dst.triangleCount = src.triangleCount;
            dst.materialIndex = src.materialIndex;
            dst.faceNormal = src.faceNormal;
            for (int c = 0; c < k; ++c) {
                int from = c;
                if (reverse) from = k == 3 ? kTriangle[c] : k == 4 ? kQuad[c] : k - 1 - c;
                std::uint32_t index = src.positionIndex[from];
                // A vertex on every plane of this set does not move when mirrored, so the copy
                // uses the original vertex and the halves join without a seam. With P = 8 and
                // block 1, vertex 3 stays 3 when on the plane and becomes 11 otherwise.
                bool joined = (onPlane[index] & s) == s;
                dst.positionIndex[c] = joined ? index : index + static_cast<std::uint32_t>(block * P);
                // Normals, colours and texture coordinates are shared with the original; only the
                // order of the corners changes.
                dst.normalIndex[c] = src.normalIndex[from];
                dst.colorIndex[c] = src.colorIndex[from];
                for (int u = 0; u < kReadModelMaxUvSets; ++u) dst.uvIndex[u][c] = src.uvIndex[u][from];
            }
        }
        // Advances only for sets that were used, so the blocks lie without gaps and end at the
        // number allocated.
        ++block;
    }
    MemListFree(&q->mem, onPlane);
    mesh->positions = positions;
    // Includes the copies of joined vertices, which no mirrored face refers to.
    mesh->positionCount = blocks * P;
    return 0;
}

// The object's "}": the frame's matrices, the positions in frame space, the
// mirror copies.
int FinishObject(MqoParse* q, MqoObject* o) {
    ReadModel* model = q->model;
    ReadModelFrame* frame = o->frame;
    ReadModelMesh* mesh = o->mesh;
    // A mesh whose single material has alpha 0 can show nothing. Together with a mesh without
    // faces it is removed, but the frame stays and can still be a parent.
    bool onlyMaterialClear = mesh->materialCount == 1 && mesh->materials[0]->diffuse.a == 0.0f;
    if (mesh->faceCount == 0 || onlyMaterialClear) {
        ReadModelRemoveMesh(model, frame, mesh);
        o->mesh = mesh = nullptr;
    } else {
        // The check waits until here because only now are both blocks known, whichever came first.
        // It must come before Mirror, which uses the indices without a test.
        for (int f = 0; f < mesh->faceCount; ++f) {
            const ReadModelFace& face = mesh->faces[f];
            for (int c = 0; c < face.vertexCount; ++c) {
                if (face.positionIndex[c] >= static_cast<std::uint32_t>(mesh->positionCount)) {
                    LogPrintf(
                        "MQO Load Error : Object %s チャンクの face の頂点インデックス( %u )が頂点の数( %d "
                        ")を超えています\n",
                        o->name, face.positionIndex[c], mesh->positionCount);
                    return -1;
                }
            }
        }
    }

    // Scale first, then the turns about X, Y and Z, and the translation in the last row. Points
    // are therefore multiplied from the left, and changing the order changes the frame.
    Mat4 local = Mat4Scale(frame->scale.x, frame->scale.y, frame->scale.z);
    if (frame->rotation.x != 0.0f) local = Mat4Mul(local, Mat4RotateX(frame->rotation.x));
    if (frame->rotation.y != 0.0f) local = Mat4Mul(local, Mat4RotateY(frame->rotation.y));
    if (frame->rotation.z != 0.0f) local = Mat4Mul(local, Mat4RotateZ(frame->rotation.z));
    local.m[3][0] = frame->translation.x;
    local.m[3][1] = frame->translation.y;
    local.m[3][2] = frame->translation.z;
    frame->localMatrix = local;

    // The object's own transform comes first and the parent's after it. A root has no parent
    // matrix to apply.
    Mat4 world = frame->parent != nullptr ? Mat4Mul(local, o->parentWorld) : local;
    // Stored for the children, which come later in the file and copy it in ParseObject.
    q->depths[o->depthEntry].world = world;

    if (mesh != nullptr) {
        // The file gives world positions, so the inverse takes them into the frame. For a root
        // moved by 10 along X, a vertex at X = 12 is stored as 2.
        Mat4 inverse = Mat4Inverse(world);
        for (int i = 0; i < mesh->positionCount; ++i) mesh->positions[i] = TransformPoint(mesh->positions[i], inverse);
    }
    // The transform is now held by localMatrix, so the separate parts go back to neutral values.
    frame->translation = Vec3{0.0f, 0.0f, 0.0f};
    frame->scale = Vec3{1.0f, 1.0f, 1.0f};
    frame->rotation = Vec3{0.0f, 0.0f, 0.0f};

    // Runs after the move into frame space, so the mirror planes are those of the frame and not of
    // the world.
    if (mesh != nullptr && o->mirror == 1) return Mirror(q, o);
    return 0;
}

// An Object chunk, after its word.
int ParseObject(MqoParse* q) {
    ReadModel* model = q->model;
    MqoObject o{};
    o.parentWorld = IdentityMat4;
    if (ReadString(q, &o.name) < 0) return LogWrite("MQO Load Error : Object チャンクの名前の取得に失敗しました\n");
    if (!NextIs(q, '{')) return LogWrite("MQO Load Error : Object チャンク名の後に { がありません\n");

    // "depth d" as the first entry: the parent is the last object of depth d - 1.
    int depth = 0;
    ReadModelFrame* parent = nullptr;
    if (IsWord(PeekToken(q), "depth")) {
        ReadToken(q);
        if (ReadInt(q, &depth) < 0) return ObjectError(&o);
        if (depth > 0) {
            const DepthEntry* above = FindDepth(q, depth - 1);
            // The frame and matrix are copied out at once, since DepthEntryOf below may move the
            // table that above points into. If no object of that depth came before, this one
            // becomes a root.
            if (above != nullptr) {
                parent = above->frame;
                o.parentWorld = above->world;
            }
        }
    }
    o.frame = ReadModelAddFrame(model, o.name, parent);
    if (o.frame == nullptr) return LogWrite("MQO Load Error : フレームオブジェクトの追加に失敗しました\n");
    // The scale when the file gives none; zeros would make a matrix that has no inverse.
    o.frame->scale = Vec3{1.0f, 1.0f, 1.0f};
    o.frame->rotationOrder = 0;
    o.depthEntry = DepthEntryOf(q, depth);
    if (o.depthEntry < 0) return LogWrite("MQO Load Error : フレームオブジェクトの追加に失敗しました\n");
    // Replaces the previous object of this depth, so children that follow attach to this frame.
    q->depths[o.depthEntry].frame = o.frame;
    o.mesh = ReadModelAddMesh(model, o.frame);
    if (o.mesh == nullptr) return LogWrite("MQO Load Error : メッシュオブジェクトの追加に失敗しました\n");

    ReadModelFrame* frame = o.frame;
    for (;;) {
        Tok t = ReadToken(q);
        if (t.kind == TK_END || t.kind == TK_ERROR) return ObjectError(&o);
        if (IsPunct(t, '}')) break;
        if (IsPunct(t, '{')) {
            // The block of a setting that is not read.
            if (SkipBlock(q) < 0) return ObjectError(&o);
            continue;
        }
        // Numbers, strings and brackets that belong to unread settings fall through here one token
        // at a time.
        if (t.kind != TK_WORD) continue;
        float v[3];
        int n;
        if (IsWord(t, "visible")) {
            if (ReadInt(q, &n) < 0) return ObjectError(&o);
            // Only the value 15 counts as visible; any other number hides the frame.
            frame->visible = n == 15 ? 1 : 0;
        } else if (IsWord(t, "scale")) {
            if (ReadFloats(q, v, 3) < 0) return ObjectError(&o);
            frame->scale = Vec3{v[0], v[1], v[2]};
        } else if (IsWord(t, "rotation")) {
            if (ReadFloats(q, v, 3) < 0) return ObjectError(&o);
            // The file's first angle goes to Y and its second to X, both negated, while the third
            // stays on Z with its sign. "90 0 0" gives a Y rotation of about -1.5708.
            frame->rotation = Vec3{-v[1] * kDegree, -v[0] * kDegree, v[2] * kDegree};
        } else if (IsWord(t, "translation")) {
            if (ReadFloats(q, v, 3) < 0) return ObjectError(&o);
            // Z is flipped in the same way as for the vertices, so that frame and positions agree.
            frame->translation = Vec3{v[0], v[1], -v[2]};
        } else if (IsWord(t, "facet")) {
            if (ReadFloats(q, v, 1) < 0) return ObjectError(&o);
            frame->smoothingAngle = v[0] * kDegree;
        } else if (IsWord(t, "mirror")) {
            // Only noted here. The copies are made at the object's end, when axis, vertices and
            // faces are all known.
            if (ReadInt(q, &o.mirror) < 0) return ObjectError(&o);
        } else if (IsWord(t, "mirror_axis")) {
            if (ReadInt(q, &o.mirrorAxis) < 0) return ObjectError(&o);
        } else if (IsWord(t, "vertex")) {
            // The messages have been logged inside, so no second line is added.
            if (ParseVertices(q, &o) < 0) return -1;
        } else if (IsWord(t, "face")) {
            if (ParseFaces(q, &o) < 0) return -1;
        }
    }
    // The slot table is cleared through the slots this object took (a
    // material's index is its number in the file, "NoMaterial" comes last).
    for (int s = 0; s < o.mesh->materialCount; ++s) q->slotOf[o.mesh->materials[s]->index] = -1;
    // Must follow the clearing of the slot table, which needs the mesh's material list:
    // FinishObject may remove the mesh.
    int result = FinishObject(q, &o);
    MemListFree(&q->mem, o.name);
    return result;
}

// Pass 2: every Object chunk.
int ReadObjectPass(MqoParse* q) {
    // Goes back to the body start, since the first pass has moved the position.
    q->pos = q->size < kMqoBodyStart ? q->size : kMqoBodyStart;
    for (;;) {
        Tok t = ReadToken(q);
        if (t.kind == TK_END || IsWord(t, "Eof")) return 0;
        if (t.kind == TK_ERROR) return LogWrite("MQO Load Error : チャンク解析中に文字列解析エラーが発生しました\n");
        if (IsWord(t, "Object")) {
            if (ParseObject(q) < 0) return -1;
            continue;
        }
        // Passes over every other chunk, the Material chunk already read included. Unlike in the
        // first pass, a chunk cut short fails the load here.
        if (SkipChunk(q) < 0) return LogWrite("MQO Load Error : 予期せぬ EOF です\n");
    }
}

}  // namespace

// Fills model from an MQO file and returns 0, or returns -1 with the model's contents released.
// The passes run in a fixed order: materials, then the tables with "NoMaterial", then the objects
// that refer to both.
int MV1LoadMQOToReadModel(const ReadModelFileInfo* info, ReadModel* model) {
    InitReadModel(model);
    if (info->data == nullptr || info->size < kMqoHeaderLength ||
        std::memcmp(info->data, kMqoHeader, kMqoHeaderLength) != 0) {
        // The header with other line ends (LF alone, CR alone) is worth a word.
        const int title = kMqoHeaderLength - 2;
        // Compares the 20 title bytes alone. The size test also makes sure that the byte after
        // them can be read.
        if (info->data != nullptr && info->size > title && std::memcmp(info->data, kMqoHeader, title) == 0 &&
            (info->data[title] == '\n' || info->data[title] == '\r')) {
            LogWrite("MQO Load Error : ヘッダ Metasequoia Document の行末が CR LF ではありません\n");
        }
        // A file of another kind is refused without a message, so the next reader in the list can
        // try it.
        return -1;
    }
    model->filePath = HeapCopy(info->filePath);
    model->name = HeapCopy(info->name);
    if (model->filePath == nullptr || model->name == nullptr) {
        TerminateReadModel(model);
        return LogWrite("MQO Load Error : ファイルパスを保存するメモリ領域の確保に失敗しました\n");
    }
    model->frameSmoothingAngles = 1;

    // All zero at the start: no materials, no depth table and an empty work list, so
    // MemListFreeAll is valid after a failure at any stage.
    MqoParse q{};
    q.data = info->data;
    q.size = info->size;
    q.model = model;
    int result = -1;
    // Each step runs only if the one before it succeeded, because the object pass needs the tables
    // built from the materials.
    if (ReadMaterialPass(&q) == 0 && SetupMaterialTables(&q) == 0 && ReadObjectPass(&q) == 0) {
        // Images of materials that no face uses are never loaded.
        for (int i = 0; i <= q.materialCount; ++i) {
            // Sets only the count, so the texture entry stays in the model while this material no
            // longer refers to it.
            if (!q.used[i]) q.materials[i]->diffuseTextureCount = 0;
        }
        result = 0;
    }
    // Runs on success and failure alike, and only after the loop above, since used and materials
    // are on this list.
    MemListFreeAll(&q.mem);
    if (result < 0) TerminateReadModel(model);
    return result;
}

// Hands the parser on as a function, to be called with a ReadModel to fill.
int MV1LoadMQO(const ReadModelFileInfo* info) { return ReadModelLoadThroughForm(info, MV1LoadMQOToReadModel); }
