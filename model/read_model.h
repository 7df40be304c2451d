// The ReadModel form that every model reader fills, the functions that
// build it, and the readers.
//
// A reader parses its file image into a ReadModel, hands the form to
// ReadModelToModelBase and frees it with TerminateReadModel. Every record and
// array of a form lives on its MemList, so one call frees the whole form.
// The model module's interface to the rest of the library is model.h.
#pragma once

#include <cstdint>

#include "math/math3d.h"
#include "model/model.h"

// One block of a MemList chain: a header in front of the user bytes.
struct MemListBlock {
    void* user;          // address of the user bytes
    MemListBlock* next;  // the next (older) block
    std::int32_t total;  // user bytes on the chain up to and including this block
};
// The head of an allocation chain (null when empty).
using MemList = MemListBlock*;

// Zeroed user bytes on the chain (new blocks go to the head), or null.
void* MemListAlloc(int size, MemList* list);
// Frees the one block of that user pointer; nothing when it is not on the list.
void MemListFree(MemList* list, void* user);
// Frees every block; the head becomes null.
void MemListFreeAll(MemList* list);

// ================================================================ reader input
// Optional hook for reading texture files from somewhere else than the disk.
struct ReadModelFileFunctions {
    // Path in code page 932; fills the data pointer and byte count; -1 on failure.
    int (*read)(const char* path, void** data, int* size, std::intptr_t userData);
    // Called after the data has been copied; may be null.
    int (*release)(void* data, std::intptr_t userData);
    std::intptr_t userData;
};

// What MV1LoadModel hands to every reader.
struct ReadModelFileInfo {
    const std::uint8_t* data;                     // the file image, followed by one zero byte
    std::int32_t size;                            // file bytes without the zero
    const char* filePath;                         // the path as given
    const char* name;                             // file name without directory, cut at its first '.'
    const char* directory;                        // absolute directory of the file
    const ReadModelFileFunctions* fileFunctions;  // null from MV1LoadModel
};

// ================================================================ the ReadModel form
struct ReadModelFrame;
struct ReadModelMesh;
struct ReadModelMaterial;
struct ReadModelTexture;
struct ReadModelShape;
struct ReadModelAnimSet;
struct ReadModelAnim;
struct ReadModelAnimKeySet;

constexpr int kReadModelMaxMeshMaterials = 256;
constexpr int kReadModelMaxMeshSkinWeights = 4096;
constexpr int kReadModelMaxTextureLayers = 256;
constexpr int kReadModelMaxUvSets = 4;
// Default smoothing angle of a new frame (float bits 0x3FC2A975).
constexpr float kReadModelFrameSmoothingAngle = 1.5207964f;

struct ReadModelFrame {
    ReadModelFrame* prev;
    ReadModelFrame* next;
    std::int32_t index;  // changes while frames are added (pre-order list)
    char* name;
    std::int32_t totalMeshCount;   // filled by the conversion
    std::int32_t totalChildCount;  // filled by the conversion
    std::int32_t visible;
    Mat4 localMatrix;
    Vec3 translation;
    Vec3 scale;
    Vec3 rotation;
    std::int32_t rotationOrder;  // 0 XYZ, 1 XZY, 2 YZX, 3 YXZ, 4 ZXY, 5 ZYX
    Vec4 quaternion;             // x, y, z, w
    std::int32_t maxBoneWeights;
    float smoothingAngle;
    std::int32_t meshCount;
    ReadModelMesh* firstMesh;
    ReadModelMesh* lastMesh;
    std::int32_t shapeCount;
    ReadModelShape* firstShape;
    ReadModelShape* lastShape;
    ReadModelFrame* parent;
    ReadModelFrame* firstChild;
    ReadModelFrame* lastChild;
    ReadModelFrame* nextSibling;
    ReadModelFrame* prevSibling;
    void* modelFrame;  // set by the conversion
};

struct ReadModelFace {
    std::int32_t vertexCount;
    std::int32_t triangleCount;
    std::uint32_t* positionIndex;
    std::uint32_t* normalIndex;
    std::uint32_t* colorIndex;
    std::uint32_t* uvIndex[kReadModelMaxUvSets];
    std::int32_t materialIndex;
    Vec3 faceNormal;
};

// One texture coordinate: u, v and an unused third value.
struct ReadModelUv {
    float u, v, w;
};

struct ReadModelSkinWeightEntry {
    std::uint32_t positionIndex;
    float weight;
};

struct ReadModelSkinWeight {
    Mat4 offsetMatrix;
    std::int32_t boneFrameIndex;  // -1: no frame of that name
    std::int32_t weightCount;
    ReadModelSkinWeightEntry* weights;
};

struct ReadModelMesh {
    ReadModelMesh* prev;
    ReadModelMesh* next;
    std::int32_t index;
    std::int32_t faceCount;
    ReadModelFace* faces;
    void* faceIndexStorage;  // the block of the faces and their index lists
    std::int32_t faceIndexCapacity;
    std::int32_t positionCount;
    Vec3* positions;
    std::uint8_t* positionFlags;
    std::int32_t normalCount;
    Vec3* normals;  // null: the conversion generates them
    void* normalScratch;
    std::int32_t colorCount;
    ColorF* colors;  // null: the material's diffuse colour
    std::int32_t uvCount[kReadModelMaxUvSets];
    ReadModelUv* uvs[kReadModelMaxUvSets];
    std::int32_t materialCount;
    ReadModelMaterial* materials[kReadModelMaxMeshMaterials];
    std::int32_t skinWeightCount;
    ReadModelSkinWeight** skinWeights;  // grown with the records, up to kReadModelMaxMeshSkinWeights
    std::int32_t skinWeightCapacity;
    // (the conversion's workspace goes here)
    std::int32_t hasShapes;
    ReadModelFrame* frame;
    ReadModelMesh* nextInFrame;
    ReadModelMesh* prevInFrame;
};

struct ReadModelTexture {
    ReadModelTexture* prev;
    ReadModelTexture* next;
    std::int32_t index;
    char* name;
    std::int32_t addressU;
    std::int32_t addressV;
    std::int32_t filter;
    char* colorFilePath;
    char* alphaFilePath;
    std::int32_t bumpMap;
    float bumpScale;
    std::int32_t reserved;
    std::int32_t rotate180;
};

struct ReadModelMaterial {
    ReadModelMaterial* prev;
    ReadModelMaterial* next;
    std::int32_t index;
    char* name;
    std::int32_t type;
    std::int32_t diffuseTextureCount;
    ReadModelTexture* diffuseTextures[kReadModelMaxTextureLayers];
    std::int32_t specularTextureCount;
    ReadModelTexture* specularTextures[kReadModelMaxTextureLayers];
    std::int32_t normalTextureCount;
    ReadModelTexture* normalTextures[kReadModelMaxTextureLayers];
    ColorF ambient;
    ColorF diffuse;
    ColorF specular;
    ColorF emissive;
    float power;
    std::int32_t diffuseRampIndex;
    std::int32_t specularRampIndex;
    ReadModelTexture* diffuseRampTexture;
    ReadModelTexture* specularRampTexture;
    std::int32_t diffuseRampBlend;
    std::int32_t specularRampBlend;
    float outlineWidth;
    float outlineDotWidth;
    std::int32_t outlineColor[4];
    std::int32_t blendMode;
    std::int32_t blendParam;
};

struct ReadModelShapeVertex {
    std::uint32_t positionIndex;
    Vec3 position;
    Vec3 normal;
};

struct ReadModelShape {
    ReadModelShape* prev;
    ReadModelShape* next;
    std::int32_t index;
    char* name;
    ReadModelMesh* mesh;
    std::int32_t hasNormals;
    std::int32_t vertexCount;
    ReadModelShapeVertex* vertices;
    std::int32_t* positionTable;  // filled by the conversion
    ReadModelFrame* frame;
    ReadModelShape* nextInFrame;
    ReadModelShape* prevInFrame;
};

struct ReadModelAnimSet {
    ReadModelAnimSet* prev;
    ReadModelAnimSet* next;
    std::int32_t index;
    char* name;
    float startTime;  // 0 from every reader
    float length;     // the largest key time
    std::int32_t option;
    std::int32_t keepVectorKeys;  // non-zero: vector keys are not split by axis
    std::int32_t animCount;
    ReadModelAnim* firstAnim;
    ReadModelAnim* lastAnim;
};

struct ReadModelAnim {
    ReadModelAnimSet* animSet;
    ReadModelAnim* prev;
    ReadModelAnim* next;
    std::int32_t index;
    char* targetFrameName;
    std::int32_t targetFrameIndex;
    float length;
    std::int32_t rotationOption;
    std::int32_t keySetCount;
    ReadModelAnimKeySet* firstKeySet;
    ReadModelAnimKeySet* lastKeySet;
    ReadModelAnim* prevInSet;
    ReadModelAnim* nextInSet;
};

struct ReadModelAnimKeySet {
    ReadModelAnimKeySet* prev;
    ReadModelAnimKeySet* next;
    std::int32_t index;
    std::uint8_t kind;
    std::uint8_t type;
    std::uint8_t explicitTimes;  // 1: times holds one time per key
    std::int32_t targetIndex;
    float length;
    std::int32_t keyCount;
    float timeStep;
    union {
        float* times;     // explicitTimes 1
        float startTime;  // explicitTimes 0
    };
    void* values;
    ReadModelAnimKeySet* prevInAnim;
    ReadModelAnimKeySet* nextInAnim;
};

struct ReadModel {
    MemList allocations;
    char* filePath;  // plain heap copy
    char* name;      // plain heap copy
    std::int32_t reverseWinding;
    std::int32_t frameSmoothingAngles;
    std::int32_t keyDataBytes;
    std::int32_t doubleSidedTranslucent;
    std::int32_t conversionTotals[3];  // filled by the conversion

    std::int32_t frameCount;
    ReadModelFrame* firstFrame;
    ReadModelFrame* lastFrame;
    std::int32_t materialCount;
    ReadModelMaterial* firstMaterial;
    ReadModelMaterial* lastMaterial;
    std::int32_t textureCount;
    ReadModelTexture* firstTexture;
    ReadModelTexture* lastTexture;
    std::int32_t meshCount;
    ReadModelMesh* firstMesh;
    ReadModelMesh* lastMesh;
    std::int32_t shapeCount;
    ReadModelShape* firstShape;
    ReadModelShape* lastShape;
    std::int32_t animSetCount;
    ReadModelAnimSet* firstAnimSet;
    ReadModelAnimSet* lastAnimSet;
    std::int32_t animCount;
    ReadModelAnim* firstAnim;
    ReadModelAnim* lastAnim;
    std::int32_t keySetCount;
    ReadModelAnimKeySet* firstKeySet;
    ReadModelAnimKeySet* lastKeySet;
    std::int32_t moreConversionTotals[8];  // filled by the conversion

    std::int32_t stringBytes;
    std::int32_t skinWeightCount;
    struct ReadModelPathMemo* pathMemo;  // texture paths resolved during this load
    char* currentDirectory;              // taken by the first texture of this load
};

// ================================================================ building the form
int InitReadModel(ReadModel* model);
int TerminateReadModel(ReadModel* model);
char* ReadModelAddString(ReadModel* model, const char* text);
ReadModelFrame* ReadModelAddFrame(ReadModel* model, const char* name, ReadModelFrame* parent);
ReadModelMesh* ReadModelAddMesh(ReadModel* model, ReadModelFrame* frame);
int ReadModelSetupFaces(ReadModel* model, ReadModelMesh* mesh, int faceCount, int indexCapacity);
int ReadModelRemoveMesh(ReadModel* model, ReadModelFrame* frame, ReadModelMesh* mesh);
ReadModelMaterial* ReadModelAddMaterial(ReadModel* model, const char* name);
ReadModelMaterial* ReadModelGetMaterial(ReadModel* model, int index);
ReadModelTexture* ReadModelAddTexture(ReadModel* model, const char* name, const char* colorFilePath,
                                      const char* alphaFilePath, int bumpMap, float bumpScale, int reuse,
                                      int rotate180);
// A new skin weight record in the mesh's next slot; null when the mesh has
// all its slots or memory runs out.
ReadModelSkinWeight* ReadModelAddSkinWeight(ReadModel* model, ReadModelMesh* mesh);
ReadModelShape* ReadModelAddShape(ReadModel* model, const char* name, ReadModelFrame* frame);
ReadModelAnimSet* ReadModelAddAnimSet(ReadModel* model, const char* name);
ReadModelAnim* ReadModelAddAnim(ReadModel* model, ReadModelAnimSet* animSet);
ReadModelAnimKeySet* ReadModelAddAnimKeySet(ReadModel* model, ReadModelAnim* anim);

// Turns a filled form into a model base (convert.cpp): the handle, or -1.
int ReadModelToModelBase(ReadModel* model, const char* directory, const ReadModelFileFunctions* fileFunctions);

// ================================================================ readers
// Every reader takes the file info and returns a model base handle or -1;
// -1 without a message when the image is not in its format.
using ModelReaderFunction = int (*)(const ReadModelFileInfo* info);
// The form half of a reader: fills the form (0) or leaves it ended (-1).
using ReadModelFormFunction = int (*)(const ReadModelFileInfo* info, ReadModel* model);
// A reader made of its form half: the form is filled, converted with the
// file's directory and file functions, and ended whatever the outcome.
int ReadModelLoadThroughForm(const ReadModelFileInfo* info, ReadModelFormFunction fill);

// MV1 binary: 1 when the image starts with the "MV11" signature.
int MV1IsMV1BinaryImage(const ReadModelFileInfo* info);
// The MV1 binary reader: -1 at once, silently, for any other image, else
// MV1LoadMV1Image.
int MV1LoadMV1(const ReadModelFileInfo* info);

// X files (text and uncompressed binary, 32- or 64-bit floats).
int MV1LoadX(const ReadModelFileInfo* info);
// The first part of MV1LoadX: parses, links and builds the form. On 0 the
// caller owns the filled form and ends it with TerminateReadModel; on -1 the
// failure is logged and the form is already empty again.
int MV1LoadXToReadModel(const ReadModelFileInfo* info, ReadModel* model);

// Metasequoia documents (the text MQO format).
int MV1LoadMQO(const ReadModelFileInfo* info);
// The first part of MV1LoadMQO: parses the image into the form. Same
// contract as MV1LoadXToReadModel; -1 without a message when the image is
// not an MQO document.
int MV1LoadMQOToReadModel(const ReadModelFileInfo* info, ReadModel* model);

// ---------------------------------------------------------------- PMD and VMD
// Working record of one PMD bone, shared by the PMD reader and the IK pass
// of the VMD reader.
struct PmdBone {
    char name[21];        // the 20-byte field, terminated
    std::int32_t parent;  // bone number, -1 for a root bone
    std::uint16_t tail;
    std::uint8_t kind;
    std::uint16_t ikTarget;
    Vec3 position;          // model space, from the file
    ReadModelFrame* frame;  // the frame made for the bone
    std::int32_t isKnee;    // the name holds "ひざ"
    std::int32_t ikDriven;  // effector or chain bone of some IK chain
    Vec3 translation;       // current pose
    Vec4 rotation;          // current pose, quaternion x, y, z, w
    Mat4 localMatrix;
    Mat4 worldMatrix;
};

// One IK chain. Chain bone 0 is the one nearest the effector.
struct PmdIkChain {
    std::int32_t ikBone;
    std::int32_t effector;
    std::int32_t length;  // chain bones
    std::int32_t iterations;
    float limit;               // radians (file value x pi)
    std::int32_t* chainBones;  // length bone numbers
    std::int32_t hasKnee;      // the IK bone, the effector or a chain bone is a knee
    float totalLength;         // knee chains: the reach of the rest pose (set per motion)
};

// PMD models (version 1.0). The ToReadModel half parses the image, reads
// the motions named after the model beside it and leaves the filled form
// to the caller, with the same contract as MV1LoadXToReadModel.
int MV1LoadPMD(const ReadModelFileInfo* info);
int MV1LoadPMDToReadModel(const ReadModelFileInfo* info, ReadModel* model);

// VMD motions: adds the animation set setName made from the motion image.
// With bones (boneCount records) and IK chains the IK is solved and baked
// into the keys of the IK-driven bones. 0 / -1 (logged).
int ReadVmdMotion(const char* setName, PmdBone* bones, int setNumber, ReadModel* model, const std::uint8_t* data,
                  int dataSize, int boneCount, PmdIkChain* ikChains, int ikChainCount);
// The reader on its own: set "Anim000", no bones, so only the camera
// motion finds a frame to drive.
int MV1LoadVMD(const ReadModelFileInfo* info);
int MV1LoadVMDToReadModel(const ReadModelFileInfo* info, ReadModel* model);

// The pieces of the IK pass, open for the tests: the local and world
// matrices of every bone (parents first), the solve of one chain at one
// frame (returns the passes made), and the Euler angle conversions it uses.
void PmdComputeBoneMatrices(PmdBone* bones, int boneCount);
int PmdSolveIkChain(PmdBone* bones, int boneCount, const PmdIkChain* chain);
Vec3 PmdQuaternionToEuler(Vec4 q);
Vec4 PmdEulerToQuaternion(Vec3 angles);
