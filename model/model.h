// The model system's interface: the load entry, model bases and models,
// their transforms, drawing, MV1 files, textures and animation playback.
// The form the readers fill and the readers themselves are in read_model.h.
#pragma once

#include <cstdint>

#include "math/math3d.h"

// ================================================================ basic types
struct ColorF {
    float r, g, b, a;
};

// Key value kinds (shared by the form and the base) and the bytes of one value.
enum ReadModelKeyKind : std::uint8_t {
    KEYKIND_QUATERNION_X = 0,  // x, y, z, w (from X files)
    KEYKIND_VECTOR = 1,
    KEYKIND_MATRIX4X3 = 2,
    KEYKIND_MATRIX3X3 = 3,
    KEYKIND_INT = 4,
    KEYKIND_FLOAT = 5,
    KEYKIND_INT2 = 6,
    KEYKIND_QUATERNION = 7,
};
// Key types: what the values drive.
enum ReadModelKeyType : std::uint8_t {
    KEYTYPE_ROTATE = 0,
    KEYTYPE_ROTATE_X = 1,
    KEYTYPE_ROTATE_Y = 2,
    KEYTYPE_ROTATE_Z = 3,
    KEYTYPE_SCALE = 5,
    KEYTYPE_SCALE_X = 6,
    KEYTYPE_SCALE_Y = 7,
    KEYTYPE_SCALE_Z = 8,
    KEYTYPE_TRANSLATE = 10,
    KEYTYPE_TRANSLATE_X = 11,
    KEYTYPE_TRANSLATE_Y = 12,
    KEYTYPE_TRANSLATE_Z = 13,
    KEYTYPE_MATRIX4X4 = 15,
    KEYTYPE_MATRIX3X3 = 17,
    KEYTYPE_SHAPE = 18,
    KEYTYPE_CAMERA = 20,
};
// Bytes of one value of a kind (0 for an unknown kind).
int ReadModelKeyValueSize(int kind);

// The reader form (read_model.h), named here where the model system's own
// calls take it.
struct ReadModel;
struct ReadModelMesh;
struct ReadModelAnimKeySet;
struct ReadModelFileInfo;
struct ReadModelFileFunctions;

// ================================================================ load entry
// Splits a model path: directory (before the last '\', '/' or ':', the drive
// kept for "C:" and "C:\"; empty without a separator), the file name after
// it and the name (file name cut at its first '.'). Double-byte aware.
// Each buffer holds at least 1024 bytes. Returns 1 when a separator was found.
int MV1SplitModelPath(const char* path, char* directory, char* fileName, char* name);

// Steps 2 to 7 of loading a model: splits the path, reads the whole file
// through the stream table and offers it to the readers in order. Returns
// the model base handle the first accepting reader made, or -1 (logged).
// The file image is freed before it returns.
int MV1LoadModelBaseFromFile(const char* path);

// ############################################################################
// ================================================================ model bases, models and transforms
// (the conversion of a ReadModel into a model base, the base and model
// tables, the placement of models and their frame matrices, and the key set
// preparation). Everything of one base lives in two blocks: the base block
// (header, strings and the record tables) and the vertex data block.

class K_IDirect3DDevice9;
class K_IDirect3DVertexBuffer9;
class K_IDirect3DIndexBuffer9;

struct MV1ModelBase;
struct MV1Model;
struct MV1FrameBase;
struct MV1MeshBase;

constexpr int kMV1PaletteBones = 54;                     // bones of one type 1 or 2 triangle list
constexpr int kMV1ListIndexLimit = 65500;                // a triangle list holds fewer indexes
constexpr int kMV1ListTriangleLimit = 21833;             // = (65500 - 1) / 3
constexpr float kMV1DefaultSmoothingAngle = 1.5620697f;  // 89.5 degrees

// Triangle-list types: rigid, 1-4 bones, 5-8 bones, more (processor skinned).
enum MV1TriangleListType { MV1_TLIST_NORMAL = 0, MV1_TLIST_SKIN4 = 1, MV1_TLIST_SKIN8 = 2, MV1_TLIST_SKINFREE = 3 };

// Mesh vertex: frame-wide position and normal index, colours as B, G, R, A
// bytes, the position's flag byte, then one (u, v) pair per coordinate set.
struct MV1MeshVertex {
    std::int32_t positionIndex;
    std::int32_t normalIndex;
    std::uint8_t diffuse[4];
    std::uint8_t specular[4];
    std::uint32_t flags;
    float uv[1][2];  // uvSetCount pairs
};
constexpr int MV1MeshVertexSize(int uvSets) { return 20 + 8 * uvSets; }

// Frame normal table entry: the normal, tangent and binormal (left zero).
struct MV1NormalEntry {
    Vec3 normal;
    Vec3 tangent;
    Vec3 binormal;
};
// A bone pair after a position in a skinned frame's position table.
struct MV1PositionWeight {
    std::int32_t bone;  // place in the frame's skin-bone list, -1 ends the pairs
    float weight;
};

// Vertex bytes of the triangle lists in the vertex data block.
struct MV1ListVertexNormal {  // type 0, 32 bytes
    float position[4];
    float normal[4];
};
struct MV1ListVertexSkin4 {  // type 1, 48 bytes: palette places and weights
    float position[4];
    std::uint8_t bone[4];
    float weight[4];
    Vec3 normal;
};
struct MV1ListVertexSkin8 {  // type 2, 64 bytes
    Vec3 position;
    std::uint8_t bone[8];
    float weight[8];
    Vec3 normal;
};
// Type 3: position (4 floats), normal (3 floats), then (frame bone, weight)
// pairs; the size is (bones * 8 + 47) rounded down to 16.
constexpr int MV1ListVertexFreeSize(int bones) { return (bones * 8 + 47) & ~15; }

struct MV1TextureBase {
    char* name;
    char* colorFilePath;
    char* alphaFilePath;
    void* colorImage;  // file bytes, kept to re-create the graphic
    std::int32_t colorImageSize;
    void* alphaImage;
    std::int32_t alphaImageSize;
    std::int32_t addressU;
    std::int32_t addressV;
    std::int32_t filter;
    std::int32_t bumpMap;
    float bumpScale;
    std::int32_t reserved;
    std::int32_t rotate180;
    std::int32_t graphHandle;  // -1: none
    std::int32_t width;
    std::int32_t height;
    std::int32_t translucent;
    char* colorFullPath;  // own copies of the paths the images were read from
    char* alphaFullPath;  // (null: no alpha image)
};

// One texture layer of a material: the texture index and the reserved word.
struct MV1MaterialLayer {
    std::int32_t texture;
    std::int32_t reserved;
};

struct MV1MaterialBase {
    char* name;
    std::int32_t type;
    ColorF ambient;
    ColorF diffuse;
    ColorF specular;
    ColorF emissive;
    float power;
    std::int32_t diffuseLayerCount;
    MV1MaterialLayer* diffuseLayers;
    std::int32_t specularLayerCount;
    MV1MaterialLayer* specularLayers;
    std::int32_t normalLayerCount;
    MV1MaterialLayer* normalLayers;
    std::int32_t diffuseRampTexture;  // texture index, or the reader's ramp index
    std::int32_t specularRampTexture;
    std::int32_t diffuseRampBlend;
    std::int32_t specularRampBlend;
    float outlineWidth;
    float outlineDotWidth;
    std::int32_t outlineColor[4];
    std::int32_t blendMode;
    std::int32_t blendParam;
};

// The place of a triangle list in the shared device buffers of its base.
struct MV1DeviceBuffer {
    MV1DeviceBuffer* next;  // chain of one group
    std::int32_t type;
    std::int32_t vertexStride;
    std::int32_t vertexCount;
    std::int32_t indexCount;
    K_IDirect3DVertexBuffer9* vertexBuffer;
    K_IDirect3DIndexBuffer9* indexBuffer;
};

struct MV1TriangleListBase {
    MV1MeshBase* mesh;
    std::int32_t type;
    std::int32_t vertexSize;
    std::int32_t vertexCount;
    std::int32_t* meshVertexIndexes;             // per list vertex, its mesh vertex
    std::int32_t maxBoneCount;                   // type 3
    std::int32_t bonePalette[kMV1PaletteBones];  // places in the frame's skin-bone list, -1 empty
    std::int32_t paletteCount;
    std::int32_t indexCount;
    std::uint16_t* indexes;
    std::intptr_t vertexDataOffset;  // offset of its vertex bytes in the vertex data block
    std::uint8_t* vertexData;
    MV1DeviceBuffer* deviceBuffer;
    std::int32_t baseVertex;
    std::int32_t firstIndex;
};

struct MV1MeshBase {
    MV1FrameBase* frame;
    MV1MaterialBase* material;
    std::int32_t uvSetCount;
    std::int32_t vertexStride;
    std::int32_t vertexCount;
    std::uint8_t* vertices;  // MV1MeshVertex records of vertexStride bytes
    std::int32_t triangleCount;
    std::int32_t triangleListCount;
    MV1TriangleListBase* triangleLists;
    std::uint8_t visible;      // draw flag 1
    std::uint8_t backCulling;  // draw flag 2
    std::uint8_t translucentVertices;
    std::uint8_t shapeTarget;
};

struct MV1SkinBoneUse {
    std::int32_t frame;  // index of the frame whose positions the bone moves
    std::int32_t place;  // the bone's place in that frame's skin-bone list
};

struct MV1SkinBoneBase {
    Mat4 offsetMatrix;  // the 4 x 3 part is used
    std::int32_t boneFrame;
    std::int32_t identityRotation;
    std::int32_t positionCount;
    std::int32_t useCount;
    MV1SkinBoneUse* uses;
};

struct MV1ShapeVertexBase {
    std::int32_t vertex;  // vertex number in the mesh
    Vec3 position;
    Vec3 normal;
};
struct MV1ShapeMeshBase {
    MV1MeshBase* mesh;
    std::int32_t vertexCount;
    MV1ShapeVertexBase* vertices;
};
struct MV1ShapeBase {
    char* name;
    MV1FrameBase* frame;
    std::int32_t meshCount;
    MV1ShapeMeshBase* meshes;
};

struct MV1FrameBase {
    std::int32_t index;
    char* name;
    MV1FrameBase* parent;
    MV1FrameBase* firstChild;
    MV1FrameBase* lastChild;
    MV1FrameBase* nextSibling;
    MV1FrameBase* prevSibling;
    std::int32_t meshCount;       // model meshes of the frame
    std::int32_t totalMeshCount;  // model meshes of the frame and its subtree
    std::int32_t totalChildCount;
    Vec3 translation;
    Vec3 scale;
    std::int32_t rotationOrder;
    Vec3 rotation;
    Vec4 quaternion;
    std::int32_t transformKind;  // 0 identity, 1 translation only, 2 full
    Mat4 localMatrix;
    Mat4 bindWorldMatrix;
    Mat4 bindWorldInverse;
    std::int32_t visible;
    float smoothingAngle;
    std::int32_t smoothingAngleSet;  // the model's frameSmoothingAngles
    std::int32_t maxBoneWeights;
    std::int32_t positionStride;  // 12 + 8 * maxBoneWeights
    MV1MeshBase* meshes;
    std::int32_t positionCount;
    std::uint8_t* positions;  // positionStride bytes each
    std::int32_t normalCount;
    MV1NormalEntry* normals;
    std::int32_t skinBoneCount;     // the frame's skin-bone list
    std::int32_t* skinBones;        // skin-bone record indexes
    std::int32_t useSkinBoneCount;  // records whose bone frame this is
    std::int32_t firstUseSkinBone;
    std::int32_t shapeCount;
    MV1ShapeBase* shapes;
    std::int32_t hasSkinnedMeshes;
    std::int32_t hasBounds;
    Vec3 boundsMin;  // frame space
    Vec3 boundsMax;
};

struct MV1AnimKeySetBase {
    std::uint8_t kind;
    std::uint8_t type;
    std::uint8_t explicitTimes;
    std::int32_t targetIndex;
    float length;
    std::int32_t keyCount;
    float timeStep;
    float startTime;
    float* times;
    void* values;
};
struct MV1AnimSetBase;
struct MV1AnimBase {
    MV1AnimSetBase* animSet;
    MV1FrameBase* targetFrame;
    std::int32_t targetFrameIndex;
    float length;
    std::int32_t rotationOption;
    std::int32_t keySetCount;
    MV1AnimKeySetBase* keySets;
};
struct MV1AnimSetBase {
    char* name;
    std::int32_t index;
    float startTime;
    float length;
    std::int32_t option;
    std::int32_t keepVectorKeys;
    std::int32_t animCount;
    MV1AnimBase* anims;
};

struct MV1ModelBase {
    char* name;
    char* filePath;
    char* directory;
    std::int32_t handle;
    std::int32_t blockSize;

    std::int32_t refCount;
    MV1Model* firstModel;
    MV1Model* lastModel;
    std::int32_t modelCount;

    std::int32_t frameCount;
    MV1FrameBase* frames;
    std::int32_t rootFrameCount;
    MV1FrameBase* firstRootFrame;
    MV1FrameBase* lastRootFrame;
    std::int32_t materialCount;
    MV1MaterialBase* materials;
    std::int32_t textureCount;
    MV1TextureBase* textures;
    std::int32_t meshCount;
    MV1MeshBase* meshes;
    std::int32_t triangleListCount;
    MV1TriangleListBase* triangleLists;
    std::int32_t skinBoneCount;
    MV1SkinBoneBase* skinBones;
    std::int32_t shapeCount;
    MV1ShapeBase* shapes;
    std::int32_t lightCount;
    void* lights;
    std::int32_t animSetCount;
    MV1AnimSetBase* animSets;
    std::int32_t animCount;
    MV1AnimBase* anims;
    std::int32_t keySetCount;
    MV1AnimKeySetBase* keySets;
    char* stringArea;
    std::int32_t stringAreaSize;
    std::int32_t stringAreaUsed;

    std::int32_t positionCount;
    std::int32_t normalCount;
    std::int32_t triangleCount;
    std::int32_t listVertexCount[4];  // per triangle-list type
    std::int32_t listIndexCount[4];
    std::int32_t listCount[4];
    std::int32_t freeSkinVertexBytes;  // processor-skinned vertices of a model

    void* vertexData;  // the second block
    std::int32_t vertexDataSize;

    std::int32_t buffersSetUp;
    MV1DeviceBuffer* deviceBuffers[4];  // one chain per type

    std::int32_t hasShapes;
    std::int32_t boundsSet;
    Vec3 boundsMin;
    Vec3 boundsMax;
};

// Per-model state records.
struct MV1FrameState {
    char tag[4];  // "FRM_"
    std::int32_t modelHandle;
    MV1Model* model;
    MV1FrameBase* base;
    MV1FrameState* parent;
    MV1FrameState* firstChild;
    MV1FrameState* nextSibling;
    std::int32_t childNumber;
    Mat4 localMatrix;
    Mat4 worldMatrix;
    std::uint32_t* changeWord;
    std::uint32_t changeBit;
    std::int32_t visible;
    std::int32_t skinMatrixCount;
    std::int32_t shapeCount;
    float* shapeWeights;
    std::int32_t shapeChanged;  // a shape weight of the frame moved since the last refresh
};
struct MV1TriangleListState;
struct MV1MeshState {
    MV1FrameState* frame;
    MV1MeshBase* base;
    MV1MaterialBase* material;  // the model's copy
    std::int32_t visible;
    ColorF colorFactor;
    float opacity;
    std::int32_t blendMode;   // -1: the material's
    std::int32_t blendParam;  // -1: the material's
    MV1TriangleListState* firstList;
    // Shape targets: the model's own vertex copy, per mesh vertex its
    // position and normal (kMV1ShapeVertexFloats floats); null otherwise.
    float* shapeVertices;
};
struct MV1TriangleListState {
    MV1MeshState* mesh;
    MV1TriangleListBase* base;
    std::uint8_t* skinWork;  // place of its vertices in the work area of its type
    K_IDirect3DVertexBuffer9* dynamicBuffer;
};
struct MV1TextureState {
    MV1TextureBase* base;
    std::int32_t graphHandle;
    std::int32_t width;
    std::int32_t height;
    std::int32_t addressU;
    std::int32_t addressV;
    std::int32_t ownGraph;  // 1: the model made the graphic itself
};

struct MV1Model {
    std::int32_t check;
    MV1Model* next;
    MV1Model* prev;
    std::int32_t baseHandle;
    MV1ModelBase* base;
    std::int32_t handle;
    std::int32_t blockSize;
    // Bit 0 of word 0: the model's own transform; bit i + 1: frame i.
    std::uint32_t* changeBits;
    std::int32_t changeWordCount;
    std::uint32_t* meshChangeBits;
    Vec3 position;
    std::int32_t rotationMode;
    Vec3 rotation;
    Vec3 scale;
    std::uint8_t matrixValid;
    Mat4 worldMatrix;
    MV1FrameState* frames;
    MV1MeshState* meshes;
    MV1TriangleListState* lists;
    MV1MaterialBase* materials;
    MV1TextureState* textures;
    Mat4* skinMatrices;  // one per skin bone (4 x 3 part used)
    std::uint8_t* skinWork[4];
    std::int32_t visible;
    std::int32_t refreshVertices;
    std::int32_t depthTest;
    std::int32_t depthWrite;
    std::int32_t depthFunc;
    std::int32_t depthBias;
    std::int32_t wireframe;
    std::int32_t mipFilter;
    struct MV1ModelAnim* anim;  // attached animation sets (anim.cpp), null while none was attached
};

// Model system settings and tables.
struct MV1HandleSlots {
    std::intptr_t* slots;  // 0 free, 1 reserved, else the record's address
    std::int32_t capacity;
    std::int32_t count;
    std::int32_t next;
};
struct MV1SystemState {
    std::int32_t initialised;
    float defaultSmoothingAngle;
    std::int32_t recalculateNormals;
    std::int32_t optimiseVertices;
    MV1HandleSlots bases;
    MV1HandleSlots models;
    void* thirdTable;
    std::int32_t serial;
};
extern MV1SystemState g_MV1;
extern float g_MV1SinTable[65536];

// Start (last step of InitLibrary) and stop (early in EndLibrary); both 0.
int StartModelSystem();
int EndModelSystem();

// No graphics (off at start): the model system runs without the graphics
// module, as the MV1 converter, the fuzz targets and the benchmarks run it.
// It counts as running on Direct3D, makes no device buffers, and textures
// are not made into graphics (handle -1, their file paths kept).
void MV1SetNoGraphics(int on);
// 1 when the model system can start: without graphics, or on a usable
// Direct3D device.
int MV1UsesDirect3D();
// Texture images read (on at start): off, models load as they do without
// graphics as far as their textures go (handle -1, file paths kept) while
// keeping their device buffers; the load benchmark measures the rest of a
// load so.
void MV1SetLoadTextures(int on);
// The texture's graphic made by MV1LoadTexture: 0 when made, or when
// textures are not read (no graphics, or MV1SetLoadTextures(0)); -1 when the
// loader failed.
int MV1LoadTextureGraphic(MV1TextureBase* texture, const char* directory, const char16_t* directoryW,
                          const ReadModelFileFunctions* fileFunctions);
// The device the model system draws with, or null (no graphics, or none made).
K_IDirect3DDevice9* MV1Device();
// Deletes a texture's graphic unless the system runs without graphics.
void MV1DeleteTextureGraph(int graph);

int MV1AddModelBase();
int MV1DeleteModelBase(int baseHandle);
int MV1CreateModelHandle();
int MV1InitModelFromBase(int modelHandle, int baseHandle);
int MV1DeleteModel(int modelHandle);
int MV1SetupVertexBufferBase(int baseHandle, int flag);
// The base or model record of a handle, or null.
MV1ModelBase* MV1GetModelBase(int baseHandle);
MV1Model* MV1GetModel(int modelHandle);
// Enters a filled base block in its reserved slot.
int MV1EnterModelBase(int baseHandle, MV1ModelBase* base);

// Steps of the conversion, open for the tests.
int MV1TriangulateMesh(ReadModel* model, ReadModelMesh* mesh);
int MV1GenerateNormals(ReadModel* model, ReadModelMesh* mesh);
int MV1OptimiseMeshPositions(ReadModel* model, ReadModelMesh* mesh);
// Euler angles (order code, 0 to 5) of a frame's local matrix: rotation
// matrix, and the parts of the frame written into translation, scale,
// rotation and order.
void MV1DeriveFrameParts(const Mat4& local, Vec3* translation, Vec3* scale, Vec3* rotation, std::int32_t* order);
// Rotation in the order code (X . Y . Z for 0, see the ReadModelFrame table).
Mat4 MV1RotationMatrix(int order, Vec3 angles);

// Key set preparation of a whole form, and the reduction of one key set.
int MV1PrepareAnimKeySets(ReadModel* model);
int MV1ReduceAnimKeySet(ReadModel* model, ReadModelAnimKeySet* keys, int singleKeyOnly);

// Transforms: the frame kinds and bind pose of a base (end of the
// conversion), the update walk of a model, and the model world matrix.
void MV1SetupFrameMatrices(MV1ModelBase* base);
void MV1RefreshMatrices(MV1Model* model);
// The box around every drawn vertex of the model as it is posed now (skinned,
// animated, shaped), in the model's own space (before its placement).
void MV1ModelBox(MV1Model* model, Vec3* lo, Vec3* hi);
// Vertex i of a triangle list skinned with the model's skin matrices: world
// space for skinned lists, frame space for rigid ones; shaped is the model's
// vertex copy of the mesh or null.
void MV1SkinListVertex(const MV1Model* model, const MV1TriangleListBase* list, int i, const float* shaped, float sp[3],
                       float sn[3]);
// Brings the model's vertex copies of shaped meshes up to its shape weights.
void MV1RefreshShapes(MV1Model* model);
// True while an animation set is attached to the model.
bool MV1ModelHasAnimAttached(const MV1Model* model);
Mat4 MV1ModelWorldMatrix(const MV1Model* model);

// ================================================================ drawing (draw.cpp)
// Device vertex of the fixed-function path, in the shared buffers of type 0
// lists and in the processor-skinned vertices: position, normal, diffuse and
// specular colour (the mesh vertex's B, G, R, A bytes, as a D3DCOLOR), then
// one (u, v) pair per coordinate set.
constexpr std::uint32_t kMV1DrawFvf = 0xD2;  // XYZ | NORMAL | DIFFUSE | SPECULAR
constexpr std::uint32_t MV1DrawFvf(int uvSets) { return kMV1DrawFvf | (static_cast<std::uint32_t>(uvSets) << 8); }
constexpr int MV1DrawVertexSize(int uvSets) { return 32 + 8 * uvSets; }
struct MV1TriangleListBase;
// Bytes of one vertex of the list in the shared device buffers: the drawing
// layout for type 0, the list's own layout for the skinned types.
int MV1DeviceVertexStride(const MV1TriangleListBase* list);
// Writes the list's vertices in that layout (vertexCount * stride bytes).
void MV1WriteDeviceVertices(const MV1TriangleListBase* list, void* out);
// The built-in replacement image: an 8 x 8 opaque white TGA, run-length coded.
extern const std::uint8_t g_MV1WhiteTga[84];
// Draws the model at its placement; 0 (also when hidden), -1 for a bad handle.
int MV1DrawModel(int modelHandle);
// Deletes the plain white texture made for untextured materials and the
// built-in toon ramps (model system stop).
void MV1ReleaseDrawResources();

// ---------------------------------------------------------------- shapes and toon ramps (draw.cpp)
// Floats per vertex of a model's shaped-mesh copy: position, normal.
constexpr int kMV1ShapeVertexFloats = 6;
// Sets the weight of shape shapeIndex (its place in the base's shape table)
// of a model; the shaped meshes are recomputed at the next draw when the
// weight changed. 0, or -1 for a bad handle or index. Weights start at 0.
int MV1SetShapeWeight(int modelHandle, int shapeIndex, float weight);
// The weight of a shape, or -1.0f for a bad handle or index.
float MV1GetShapeWeight(int modelHandle, int shapeIndex);
// Built-in ramps for ramp texture indexes below 0: -1 the ramp image
// g_MV1ToonRampTga, -2 a 256 x 8 grey ramp (grey level = x).
constexpr int kMV1ToonRampBuiltIn = -1;
constexpr int kMV1ToonRampGrey = -2;

// ================================================================ MV1 binary files (mv1_read.cpp, mv1_write.cpp)
// An MV1 file is "MV11" followed by one LZ block; the decoded image holds a
// header of counts and the record tables of one model base (the layout is
// described at the top of mv1_write.cpp). Little-endian, offsets only.
constexpr std::uint32_t kMV1ImageVersion = 1;

// The tables of the decoded image, in the order of its section table.
enum MV1ImageSection {
    MV1SEC_STRINGS,
    MV1SEC_FRAMES,
    MV1SEC_FRAME_SKIN_BONES,
    MV1SEC_MATERIALS,
    MV1SEC_LAYERS,
    MV1SEC_TEXTURES,
    MV1SEC_MESHES,
    MV1SEC_TRIANGLE_LISTS,
    MV1SEC_SKIN_BONES,
    MV1SEC_SKIN_BONE_USES,
    MV1SEC_SHAPES,
    MV1SEC_SHAPE_MESHES,
    MV1SEC_ANIM_SETS,
    MV1SEC_ANIMS,
    MV1SEC_KEY_SETS,
    MV1SEC_KEY_DATA,
    MV1SEC_VERTEX_DATA,
    MV1SEC_COUNT
};

// Room the strings section may take: each named field (a frame's,
// material's, shape's and animation set's name, a texture's name and its two
// file paths) holds on average at most kMV1NameBytes bytes with its
// terminator. The writer refuses a base over it, so the reader can refuse a
// larger strings section from the header's counts alone.
constexpr std::uint64_t kMV1NameBytes = 1024;
constexpr std::uint64_t MV1StringBytesLimit(std::uint64_t frames, std::uint64_t materials, std::uint64_t textures,
                                            std::uint64_t shapes, std::uint64_t animSets) {
    return (frames + materials + 3 * textures + shapes + animSets) * kMV1NameBytes;
}

// What the header of an MV1 file says (MV1ReadMV1Info).
struct MV1ImageInfo {
    std::uint32_t version;
    std::int32_t fileBytes;             // the whole file
    std::int32_t decodedBytes;          // the decoded image
    std::uint32_t flags;                // bit 0: the base has shapes
    std::int32_t counts[MV1SEC_COUNT];  // records (bytes for strings, key and vertex data)
};
// Name of a section for messages and the info listing ("frames", ...).
const char* MV1ImageSectionName(int section);

// The MV1 binary reader proper: decodes
// the LZ block, builds the model base straight from the image and loads the
// textures it names (paths relative to the model file). A base handle, or
// -1 after logging and freeing everything.
int MV1LoadMV1Image(const ReadModelFileInfo* info);
// Header of an MV1 file image: 0, or -1 when it is not one or is damaged.
int MV1ReadMV1Info(const void* data, int size, MV1ImageInfo* info);

// Serialises a base into a whole MV1 file image ("MV11" and the LZ block),
// in a block of the memory manager that the caller frees with MemFree.
// With outputDirectory the relative texture paths, which are relative to
// the base's directory, are rewritten relative to outputDirectory (the
// directory the file will live in). 0, or -1 when memory runs out or the
// names take more than MV1StringBytesLimit.
int MV1WriteMV1Image(const MV1ModelBase* base, const char* outputDirectory, void** data, int* size);
// Writes a base to an MV1 file at path (texture paths made relative to the
// file's directory). 0, or -1 (logged).
int MV1SaveMV1File(int baseHandle, const char* path);

// ================================================================ load entry and textures (load_model.cpp,
// texture.cpp) The public load call: a model handle on a new model base, or -1 (logged).
int MV1LoadModel(const char* path);

// The texture loader: reads the texture's colour image (and its alpha image:
// the named one or the colour file with "_a" before its extension) from the
// disk or through fileFunctions, joined to directory (null: the paths as
// they stand), turns bump maps into normal maps, scales sides that are not
// powers of two, turns the images when rotate180 is set and makes the
// graphic. An unreadable file is replaced by g_MV1WhiteTga. Fills
// graphHandle, width, height, translucent, the file images and the full
// paths; 0, or -1 after freeing what it made.
int MV1LoadTexture(MV1TextureBase* texture, const char* directory, const char16_t* directoryW,
                   const ReadModelFileFunctions* fileFunctions);
// The built-in toon ramp image for a ramp index of -1: a 16 x 2 TGA, the
// left half grey (0xA0), the right half white.
extern const std::uint8_t g_MV1ToonRampTga[172];

// ================================================================ model queries (model_query.cpp)
// The public read-only calls on a model (MV1GetBoundingBox, the counts,
// names and sizes of its frames, meshes, materials, textures and animation
// sets) and MV1SetWireFrameDrawFlag. They are declared with the other public
// calls in krlib/KrLib.h; model_query.cpp defines them over the records above.

// ================================================================ device loss and mode changes (restore.cpp)
// The model system keeps its bases and models when the graphics device is
// rebuilt; these are its calls in g_ScreenModeHooks and g_GraphicsHooks,
// installed by StartModelSystem and removed by EndModelSystem.
//
// Drops every base's shared vertex and index buffers and every model's own
// buffers; the records stay. During a stop and start of the graphics system
// (g_ScreenMode.restarting) the texture graphics go too, since the stop
// deletes every graphic. 0.
int MV1ReleaseDeviceObjects();
// The buffers again (MV1SetupVertexBufferBase and the per-model buffers)
// and the texture graphics refilled from their kept file images, or made
// again from them when they are gone. 0, or -1 when something could not be
// made again (the rest is still restored).
int MV1RestoreModels();
// Deletes every model and every base (the device they live on goes away). 0.
int MV1DeleteAllModels();
struct RasterImage;
// The kept file images of a texture decoded and prepared as the loader
// prepared them (bump map, power-of-two sides, turn). 0, or -1 with both
// images empty.
int MV1PrepareKeptTextureImages(const MV1TextureBase* texture, RasterImage* colourImage, RasterImage* alphaImage,
                                int* hasAlpha);

// ================================================================ animation playback (anim.cpp)
// A model plays animation sets of its base by attaching them. Each attach
// has a time in the set's key units; setting it samples every key set of the
// set and writes the animated frames' local matrices into the model's frame
// states (translation, scale, rotation and matrix keys, interpolated
// linearly, rotations the short way) and the weights of animated shapes.
// Parts a set does not animate keep the frame's base values. When several
// attached sets drive the same part of a frame, the one attached later wins.
struct MV1AnimAttach {
    const MV1AnimSetBase* set;  // null: a free attach slot
    float time;
};
struct MV1ModelAnim {
    std::int32_t attachCapacity;
    MV1AnimAttach* attaches;
    std::uint8_t* frameDriven;  // per base frame: 1 while an attached set drives it
    std::uint8_t* shapeDriven;  // per base shape: 1 while an attached set drives its weight
};
// Attach slots of one model at most.
constexpr int kMV1AnimAttachLimit = 256;

// The transform kind the update walk takes for a frame: 2 (the local matrix
// of the model's frame state) while an attached set drives the frame, else
// the base frame's kind.
inline int MV1AnimFrameKind(const MV1Model* model, const MV1FrameBase& frame) {
    return model->anim != nullptr && model->anim->frameDriven[frame.index] ? 2 : frame.transformKind;
}
// Frees what a model's attachments hold (the model is being deleted).
void MV1ReleaseModelAnims(MV1Model* model);
// The value of a key set at time (clamped to its first and last key), in
// the layout of its kind: floats, quaternions normalised. The number of
// floats written (at most 12), or 0 for an empty key set or unknown kind.
int MV1SampleAnimKeySet(const MV1AnimKeySetBase* keys, float time, float* out);
// Rotation matrix of a quaternion (x, y, z, w), row-vector convention.
Mat4 MV1QuaternionMatrix(Vec4 q);
