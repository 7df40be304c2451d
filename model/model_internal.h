// Helpers shared by the model folder's own files (not part of the module
// interface): the path normalisation that the load entry and the texture
// records both need, the file-exists test through the stream table, and the
// release of a base's device buffers that deletion and device loss share.
#pragma once

constexpr int kModelPathMax = 1024;

// Absolute form of path against current ('\' separators, "." and ".."
// folded, drive and network roots kept). out holds kModelPathMax bytes.
void ModelMakeFullPath(const char* path, char* out, const char* current);
// path relative to base (both made absolute against current first); an
// absolute path when the roots differ. out holds kModelPathMax bytes.
void ModelMakeRelativePath(const char* path, const char* base, char* out, const char* current);
// The part after the last '\', '/' or ':' (double-byte aware).
const char* ModelPathFileName(const char* path);
// directory with a final separator ('/' added unless it ends in one; "" stays
// ""), cut to fit out's size bytes.
void ModelDirectoryWithSeparator(const char* directory, char* out, int size);
// The current directory ("" when it cannot be read); buffer of kModelPathMax.
void ModelCurrentDirectory(char* out);
// 1 when a file opens under path through the stream table (closed again).
int ModelFileOpens(const char* path);
// Releases the base's shared vertex and index buffers (the device objects
// its triangle lists draw from); they are made again on the next draw.
struct MV1ModelBase;
void ReleaseDeviceBuffers(MV1ModelBase* base);
