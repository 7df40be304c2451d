// Shared fixture of the model tests: a scratch folder that is the current
// directory, with the library's log opened in it, and the model system cut
// off from graphics.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/core.h"
#include "model/model.h"
#include "model/read_model.h"
#include "platform/kernel/kernel.h"
#include "tests/support/test_support.h"

namespace modeltest {

class ModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[1024] = {};
        K_GetCurrentDirectoryA(sizeof folder, folder);
        SetLogFolder(folder);
        OpenLogFile();
        blocksBefore_ = MemGetStats().blockCount;
        // No graphics here: the model system runs without device or textures.
        MV1SetNoGraphics(1);
    }
    void TearDown() override {
        MV1SetNoGraphics(0);
        SetLogFolder("");
    }

    std::string Log() const { return krtest::ReadLogUtf8(dir_.path()); }
    std::vector<std::string> LogLines() const { return krtest::LogLinesWithoutTime(dir_.path()); }
    // Blocks of the tracked allocator made since SetUp and still alive.
    int LiveBlocks() const { return MemGetStats().blockCount - blocksBefore_; }
    const std::string& dir() const { return dir_.path(); }

private:
    krtest::ScratchDir dir_;
    int blocksBefore_ = 0;
};

// The file image as MV1LoadModel hands it to a reader: one zero byte after it.
struct FileImage {
    explicit FileImage(std::string bytes) : data(std::move(bytes)) {
        info.data = reinterpret_cast<const std::uint8_t*>(data.c_str());
        info.size = static_cast<std::int32_t>(data.size());
        info.filePath = "test.x";
        info.name = "test";
        info.directory = "";
        info.fileFunctions = nullptr;
    }
    std::string data;
    ReadModelFileInfo info{};
};

// A reader's form of a file image, kept as long as the object lives, with
// its frames and materials found by name.
struct FormLoad {
    using Reader = int (*)(const ReadModelFileInfo* info, ReadModel* model);
    FormLoad(std::string bytes, Reader reader, const char* filePath) : image(std::move(bytes)) {
        image.info.filePath = filePath;
        result = reader(&image.info, &model);
    }
    ~FormLoad() { TerminateReadModel(&model); }
    FormLoad(const FormLoad&) = delete;
    FormLoad& operator=(const FormLoad&) = delete;

    ReadModelFrame* Frame(const std::string& name) const {
        for (ReadModelFrame* f = model.firstFrame; f != nullptr; f = f->next)
            if (name == f->name) return f;
        return nullptr;
    }
    ReadModelMaterial* Material(const std::string& name) const {
        for (ReadModelMaterial* m = model.firstMaterial; m != nullptr; m = m->next)
            if (name == m->name) return m;
        return nullptr;
    }
    std::vector<std::string> FrameNames() const {
        std::vector<std::string> names;
        for (ReadModelFrame* f = model.firstFrame; f != nullptr; f = f->next) names.push_back(f->name);
        return names;
    }

    FileImage image;
    ReadModel model{};
    int result = -1;
};

// Files served from memory through the model module's file functions, as a
// program that keeps its data in memory hands them over. A path is matched
// by its file name (what follows its last '\', '/' or ':'); every path
// asked for is recorded. The bytes stay with the object, so release is not
// needed.
class MemoryFiles {
public:
    MemoryFiles() : functions_{&Read, nullptr, reinterpret_cast<std::intptr_t>(this)} {}
    MemoryFiles(const MemoryFiles&) = delete;
    MemoryFiles& operator=(const MemoryFiles&) = delete;

    void Add(const std::string& name, std::string bytes) { files_[name] = std::move(bytes); }
    const ReadModelFileFunctions* functions() const { return &functions_; }
    const std::vector<std::string>& asked() const { return asked_; }

private:
    static int Read(const char* path, void** data, int* size, std::intptr_t user) {
        auto* self = reinterpret_cast<MemoryFiles*>(user);
        const std::string p = path;
        self->asked_.push_back(p);
        const size_t cut = p.find_last_of("\\/:");
        auto it = self->files_.find(cut == std::string::npos ? p : p.substr(cut + 1));
        if (it == self->files_.end()) return -1;
        *data = it->second.data();
        *size = static_cast<int>(it->second.size());
        return 0;
    }

    std::map<std::string, std::string> files_;
    std::vector<std::string> asked_;
    ReadModelFileFunctions functions_;
};

}  // namespace modeltest
