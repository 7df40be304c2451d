// Loading a model file: the path split, the whole-file read through the
// stream table and the readers tried in order.
#include <cstring>

#include "core/core.h"
#include "file/file.h"
#include "model/model.h"
#include "model/model_internal.h"
#include "model/read_model.h"
#include "platform/kernel/kernel.h"

namespace {

// The readers in the order they are offered a file, with the names the
// failure line gives them.
constexpr struct {
    ModelReaderFunction read;
    const char* name;
} kModelReaders[] = {
    {MV1LoadMV1, "MV1"}, {MV1LoadMQO, "MQO"}, {MV1LoadX, "X"}, {MV1LoadPMD, "PMD"}, {MV1LoadVMD, "VMD"},
};

}  // namespace

// ================================================================ MV1 binary signature

int MV1IsMV1BinaryImage(const ReadModelFileInfo* info) {
    return info->size >= 4 && std::memcmp(info->data, "MV11", 4) == 0 ? 1 : 0;
}

int MV1LoadMV1(const ReadModelFileInfo* info) {
    if (!MV1IsMV1BinaryImage(info)) return -1;
    return MV1LoadMV1Image(info);
}

// ================================================================ path split
int MV1SplitModelPath(const char* path, char* directory, char* fileName, char* name) {
    int last = -1;
    for (int i = 0; path[i] != '\0';) {
        if (IsLeadByte(path + i, g_CharSet) && path[i + 1] != '\0') {
            i += 2;
            continue;
        }
        if (path[i] == '\\' || path[i] == '/' || path[i] == ':') last = i;
        ++i;
    }
    directory[0] = '\0';
    const char* file = path;
    if (last >= 0) {
        int end = last;
        if (path[last] == ':') end = last + 1;
        else if (last > 0 && path[last - 1] == ':') end = last + 1;
        if (end > kModelPathMax - 1) end = kModelPathMax - 1;
        std::memcpy(directory, path, static_cast<size_t>(end));
        directory[end] = '\0';
        file = path + last + 1;
    }
    StrCopyN(fileName, file, kModelPathMax - 1);
    // The name is the file name cut at its first '.'.
    int n = 0;
    while (fileName[n] != '\0' && n < kModelPathMax - 1) {
        if (IsLeadByte(fileName + n, g_CharSet) && fileName[n + 1] != '\0') {
            name[n] = fileName[n];
            name[n + 1] = fileName[n + 1];
            n += 2;
            continue;
        }
        if (fileName[n] == '.') break;
        name[n] = fileName[n];
        ++n;
    }
    name[n] = '\0';
    return last >= 0 ? 1 : 0;
}

// ================================================================ load
namespace {

int LoadModelBase(const char* path) {
    char directory[kModelPathMax];
    char fileName[kModelPathMax];
    char name[kModelPathMax];
    char absolute[kModelPathMax];
    MV1SplitModelPath(path, directory, fileName, name);
    // An empty directory stands for the current one.
    ModelMakeFullPath(directory[0] != '\0' ? directory : nullptr, absolute, nullptr);

    StreamValue stream = StreamOpen(path, 0, 1, 0);
    if (stream == 0) {
        LogPrintf("モデルファイル %s が読み込めませんでした", path);
        return -1;
    }
    StreamSeek(stream, 0, 2);
    int size = StreamTell(stream);
    StreamSeek(stream, 0, 0);
    auto* image = size >= 0 && size < 0x7FFFFFF0 ? static_cast<std::uint8_t*>(MEM_ALLOC(size + 1)) : nullptr;
    if (image == nullptr) {
        LogPrintf("モデルファイル %s のデータを格納するメモリ領域の確保に失敗しました", path);
        StreamClose(stream);
        return -1;
    }
    int got = size > 0 ? StreamRead(image, 1, size, stream) : 0;
    if (got < 0) got = 0;
    if (got < size) std::memset(image + got, 0, static_cast<size_t>(size - got));
    image[size] = 0;
    StreamClose(stream);

    ReadModelFileInfo info{};
    info.data = image;
    info.size = size;
    info.filePath = path;
    info.name = name;
    info.directory = absolute;
    info.fileFunctions = nullptr;

    int base = -1;
    for (const auto& reader : kModelReaders) {
        base = reader.read(&info);
        if (base >= 0) break;
    }
    MemFree(image);
    if (base < 0) {
        // The readers' own lines say why each refused; this one names the file.
        char tried[64] = "";
        for (const auto& reader : kModelReaders) {
            if (tried[0] != '\0') StrCat(tried, " ");
            StrCat(tried, reader.name);
        }
        LogPrintf("モデルファイル %s はどの形式でも読み込めませんでした( 試した形式 : %s )", path, tried);
    }
    return base;
}

}  // namespace

int MV1LoadModelBaseFromFile(const char* path) {
    // The files do not change during a load: the opens of the model and of
    // every texture name tried share one look at the changes the file
    // system reported.
    K_BeginNameChecks();
    int base = LoadModelBase(path);
    K_EndNameChecks();
    return base;
}

// ================================================================ the public load call
int MV1LoadModel(const char* path) {
    ApiCallScope scope;
    PublicText name(path);
    path = name.text();
    if (!g_MV1.initialised || path == nullptr) return -1;
    int base = MV1LoadModelBaseFromFile(path);
    if (base < 0) return -1;
    // Without device buffers the model is drawn from the base's own arrays.
    MV1SetupVertexBufferBase(base, 1);

    int model = MV1CreateModelHandle();
    if (model < 0) {
        LogPrintf("モデルファイル %s のモデルハンドルの作成に失敗しました", path);
        MV1DeleteModelBase(base);
        return -1;
    }
    if (MV1InitModelFromBase(model, base) < 0) {
        LogPrintf("モデルファイル %s のモデル基本データからモデルデータへの変換に失敗しました", path);
        MV1DeleteModelBase(base);
        MV1DeleteModel(model);
        return -1;
    }
    return model;
}
