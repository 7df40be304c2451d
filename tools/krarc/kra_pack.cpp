// The KRA writer, lister and extractor behind the krarc command.
//
// Layout written: header, data area (files in directory order, each stored
// as is or as an LZ block when that is smaller), then the table block: the
// name table, the file table (each directory's entries together, in
// breadth-first order of the directories) and the directory table (root
// first). The whole image is scrambled with the key at the end.
#include "tools/krarc/kra_pack.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "core/core.h"
#include "file/file.h"
#include "platform/kernel/kernel.h"
#include "tools/tool_support.h"

namespace fs = std::filesystem;

namespace krarc {

namespace {

// Stands for "no value" in three places: the parent and own entry of the root directory, and the
// stored size of a file kept as is or of a directory.
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kAttrReadOnly = 0x01;
constexpr uint32_t kAttrDirectory = 0x10;
constexpr uint32_t kAttrArchive = 0x20;
// Bounds the recursion of ScanChildren and Walk, so a directory chain that never ends stops with
// an error instead of exhausting the stack.
constexpr int kMaxDepth = 128;
// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kUnixEpochInFileTime = 116444736000000000LL;

// Every failure in the packing and reading code goes through this exception; RunKrarc prints its
// text and returns 1.
[[noreturn]] void Fail(const std::string& message) { throw std::runtime_error(message); }

// Stores the low byte first, so 0x1234 becomes 34 12, and drops the bits above 16. Like the other
// Put functions it writes in place: the vector must already reach past the last byte written.
void Put16(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    v[at] = static_cast<uint8_t>(x);
    v[at + 1] = static_cast<uint8_t>(x >> 8);
}
void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}
void Put64(std::vector<uint8_t>& v, size_t at, uint64_t x) {
    Put32(v, at, static_cast<uint32_t>(x));
    Put32(v, at + 4, static_cast<uint32_t>(x >> 32));
}

// Counts 100 ns steps from 1601, so 1970-01-01 gives exactly kUnixEpochInFileTime. A negative
// result becomes 0, which SetWriteTime reads as "no time".
uint64_t ToFileTime(fs::file_time_type t) {
    auto sys = std::chrono::file_clock::to_sys(t);
    int64_t ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count() / 100;
    ticks += kUnixEpochInFileTime;
    return ticks < 0 ? 0 : static_cast<uint64_t>(ticks);
}

// The file system's time of a Windows file time; false for a time before
// 1900 or from 2200 on, which no file of an archive has and which the file
// clock (nanoseconds around its own epoch) may not hold.
bool FromFileTime(uint64_t fileTime, fs::file_time_type* out) {
    constexpr int64_t kFirstSecond = -2208988800LL;  // 1900-01-01, from 1970
    constexpr int64_t kEndSecond = 7258118400LL;     // 2200-01-01
    // The range is tested on whole seconds, before the multiplication below, because up to 2200
    // the nanoseconds still fit 64 signed bits. For example 116444736015000000 gives second 1 and
    // a rest of 5000000 steps, together 1.5 s after 1970.
    int64_t seconds = static_cast<int64_t>(fileTime / 10000000u) - kUnixEpochInFileTime / 10000000;
    if (seconds < kFirstSecond || seconds >= kEndSecond) return false;
    int64_t ns = seconds * 1000000000LL + static_cast<int64_t>(fileTime % 10000000u) * 100;
    std::chrono::sys_time<std::chrono::nanoseconds> sys{std::chrono::nanoseconds(ns)};
    *out = std::chrono::file_clock::from_sys(sys);
    return true;
}

// Sets a file's time from the archive; a time of 0 or one the file system
// cannot hold leaves the time of the extraction.
void SetWriteTime(const fs::path& path, uint64_t fileTime) {
    fs::file_time_type t;
    // Taking the error code keeps last_write_time from throwing: a time that cannot be set does
    // not fail the extraction.
    std::error_code ec;
    if (fileTime != 0 && FromFileTime(fileTime, &t)) fs::last_write_time(path, t, ec);
}

std::string ReadWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) Fail("cannot read " + path.string());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) Fail("cannot read " + path.string());
    return bytes;
}

// One file or directory on its way into an archive. MakeNode fills the name, attributes, time and
// key; PackDirectory adds the offsets once the order of all directories is fixed. The root has no
// name or key of its own.
struct Node {
    std::string name;  // in the archive's code page
    fs::path path;
    bool isDirectory = false;
    uint32_t attributes = 0;
    uint64_t writeTime = 0;
    // The form of the name used for ordering: siblings are sorted by key.name, and no two of them
    // may share it.
    KraNameKey key{};
    // PackDirectory keeps pointers into these vectors, so they must not grow or be sorted again
    // after ScanChildren has returned.
    std::vector<Node> children;
    // Counted from the start of the name table, where AppendName put the record.
    uint32_t nameOffset = 0;
    uint32_t dirOffset = 0;     // directories: their KraDirEntry
    uint32_t firstEntry = 0;    // directories: offset of their first entry
    uint32_t ownEntry = kNone;  // offset of the node's own entry
};

// Only a version 4 header records a code page, so names for older versions get their keys with
// character code 0.
int CharCodeFor(const PackOptions& o) { return o.version == 4 ? KraCharCodeFromCodePage(o.codePage) : 0; }

// Builds the node without its children; ScanChildren fills those in after sorting. depth is 1 for
// entries directly inside the packed directory.
Node MakeNode(const fs::directory_entry& entry, const PackOptions& options, int depth) {
    if (depth > kMaxDepth) Fail("directories nested too deep at " + entry.path().string());
    Node n;
    n.path = entry.path();
    n.name = Utf8ToCodePage(entry.path().filename().string(), options.codePage);
    int used = MakeKraNameKey(n.name.c_str(), CharCodeFor(options), &n.key);
    if (used < 0) Fail("name too long: " + entry.path().string());
    // The key builder reports how many bytes of the name it took. Stopping early means it met a
    // byte that ends a name component, and such a name could not be found again under its full
    // spelling.
    if (static_cast<size_t>(used) != n.name.size())
        Fail("name holds a path separator or a zero byte: " + entry.path().string());
    std::error_code ec;
    n.writeTime = ToFileTime(entry.last_write_time(ec));
    fs::perms p = entry.status(ec).permissions();
    // The owner's write permission alone decides the read-only attribute: a directory without it
    // gets 0x11, a file without it 0x21.
    bool readOnly = (p & fs::perms::owner_write) == fs::perms::none;
    if (entry.is_directory(ec)) {
        n.isDirectory = true;
        n.attributes = kAttrDirectory | (readOnly ? kAttrReadOnly : 0);
    } else {
        n.attributes = kAttrArchive | (readOnly ? kAttrReadOnly : 0);
    }
    return n;
}

// Reads one directory completely, sorts it and rejects clashing names before going down into its
// subdirectories. The order within the archive therefore does not depend on the order in which the
// file system lists entries.
void ScanChildren(Node& dir, const PackOptions& options, int depth) {
    std::vector<fs::directory_entry> entries;
    for (const auto& e : fs::directory_iterator(dir.path)) {
        std::error_code ec;
        // Both tests follow symbolic links, so a link to a file or directory is packed as what it
        // points to. Anything else, including an entry whose type cannot be read, is reported and
        // left out.
        if (e.is_directory(ec) || e.is_regular_file(ec)) entries.push_back(e);
        else std::fprintf(stderr, "krarc: skipping %s (not a file or directory)\n", e.path().string().c_str());
    }
    for (const auto& e : entries) dir.children.push_back(MakeNode(e, options, depth));
    std::sort(dir.children.begin(), dir.children.end(),
              [](const Node& a, const Node& b) { return std::memcmp(a.key.name, b.key.name, sizeof(a.key.name)) < 0; });
    // After the sort equal keys are neighbours, so comparing each entry with the one before it
    // finds every clash, such as Readme.txt beside README.TXT. An empty directory skips the loop.
    for (size_t i = 1; i < dir.children.size(); ++i)
        if (std::memcmp(dir.children[i - 1].key.name, dir.children[i].key.name, sizeof(dir.children[i].key.name)) == 0)
            Fail("names differ only in case: " + dir.children[i - 1].path.string() + " and " +
                 dir.children[i].path.string());
    for (auto& c : dir.children)
        if (c.isDirectory) ScanChildren(c, options, depth + 1);
}

// Appends one record: the length in units of 4 bytes, the checksum, the key form of the name and
// then the name as spelled. A length of 3 gives 4 + 12 + 12 = 28 bytes.
void AppendName(std::vector<uint8_t>& names, Node& n) {
    n.nameOffset = static_cast<uint32_t>(names.size());
    size_t bytes = n.key.length * 4u;
    size_t at = names.size();
    // The new bytes are zero, which pads the spelled name up to its field. The copy below relies
    // on the key's length covering the whole name.
    names.resize(at + 4 + 2 * bytes, 0);
    Put16(names, at, n.key.length);
    Put16(names, at + 2, n.key.checksum);
    std::memcpy(names.data() + at + 4, n.key.name, bytes);
    std::memcpy(names.data() + at + 4 + bytes, n.name.data(), n.name.size());
}

// Where a file's data went. The offset counts from the start of the data area, not of the image,
// and stored is kNone for a file kept as is.
struct FileData {
    uint32_t offset;
    uint32_t size;
    uint32_t stored;
};

}  // namespace

// ================================================================ code pages
std::string Utf8ToCodePage(const std::string& utf8, uint32_t codePage) {
    // A conversion result of 0 is treated as failure below, so an empty string is answered here.
    if (utf8.empty()) return {};
    // The first call only measures and the second fills the buffer. The length is passed
    // explicitly, so no terminating zero is counted or written.
    int wide = K_MultiByteToWideChar(K_CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (wide <= 0) Fail("name is not valid UTF-8: " + utf8);
    std::u16string w(static_cast<size_t>(wide), u'\0');
    K_MultiByteToWideChar(K_CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), wide);
    K_BOOL usedDefault = 0;
    int bytes = K_WideCharToMultiByte(codePage, 0, w.data(), wide, nullptr, 0, nullptr, &usedDefault);
    if (bytes <= 0) Fail("name cannot be written in code page " + std::to_string(codePage) + ": " + utf8);
    std::string out(static_cast<size_t>(bytes), '\0');
    K_WideCharToMultiByte(codePage, 0, w.data(), wide, out.data(), bytes, nullptr, &usedDefault);
    // Checked after the real conversion: a set flag means that a character missing from the code
    // page was replaced by a default one, and the archive would hold a different name.
    if (usedDefault) Fail("name cannot be written in code page " + std::to_string(codePage) + ": " + utf8);
    // Some characters map to a look-alike (U+301C to U+FF5E in code page
    // 932): such a name would come back renamed.
    std::string back = CodePageToUtf8(out, codePage);
    if (back != utf8)
        Fail("name does not survive code page " + std::to_string(codePage) + ": " + utf8 + " would come back as " +
             back);
    return out;
}

// The way back from Utf8ToCodePage, which calls it for its round-trip check; names read from an
// archive also pass through it before they are shown or used as paths.
std::string CodePageToUtf8(const std::string& text, uint32_t codePage) {
    if (text.empty()) return {};
    int wide = K_MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (wide <= 0) Fail("archive name is not valid in code page " + std::to_string(codePage));
    std::u16string w(static_cast<size_t>(wide), u'\0');
    K_MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), w.data(), wide);
    int bytes = K_WideCharToMultiByte(K_CP_UTF8, 0, w.data(), wide, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) Fail("archive name cannot be converted to UTF-8");
    std::string out(static_cast<size_t>(bytes), '\0');
    K_WideCharToMultiByte(K_CP_UTF8, 0, w.data(), wide, out.data(), bytes, nullptr, nullptr);
    return out;
}

// ================================================================ packing
std::vector<uint8_t> PackDirectory(const fs::path& dir, const PackOptions& options) {
    // ParseCommand limits the version too, but this function also has to hold for a caller that
    // fills PackOptions itself.
    if (options.version < 0 || options.version > 4) Fail("version must be 0 to 4");
    if (options.version == 4 && KraCharCodeFromCodePage(options.codePage) == 0)
        Fail("code page must be 932, 949, 950 or 936");
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) Fail("not a directory: " + dir.string());

    Node root;
    root.path = dir;
    root.isDirectory = true;
    ScanChildren(root, options, 1);

    // Directories breadth first: their records and entry blocks follow this order.
    std::vector<Node*> dirs{&root};
    // Runs parallel to dirs: parentOf[i] is the directory that holds dirs[i], and the root has
    // none.
    std::vector<Node*> parentOf{nullptr};
    // The list grows while it is walked, so the size is read again on each turn and elements are
    // reached by index. A root with a and b, where a holds x, gives root, a, b, x.
    for (size_t i = 0; i < dirs.size(); ++i)
        for (auto& c : dirs[i]->children)
            if (c.isDirectory) {
                dirs.push_back(&c);
                parentOf.push_back(dirs[i]);
            }

    const int entrySize = KraFileEntrySize(options.version);
    const uint32_t headerSize = options.version == 4 ? kKraHeaderSizeV4 : kKraHeaderSizeV3;

    // Name table and entry offsets.
    std::vector<uint8_t> names;
    uint32_t entryCount = 0;
    // Numbers the entries directory by directory, so each directory's entries form one run given
    // by its first offset and its count. If the root has three children, its run starts at 0 and
    // the next directory's at 3 * entrySize. An empty directory shares its start with the one
    // after it.
    for (size_t i = 0; i < dirs.size(); ++i) {
        dirs[i]->dirOffset = static_cast<uint32_t>(i * kKraDirEntrySize);
        dirs[i]->firstEntry = entryCount * entrySize;
        for (auto& c : dirs[i]->children) {
            c.ownEntry = entryCount * entrySize;
            ++entryCount;
            AppendName(names, c);
        }
    }

    // Data area.
    std::vector<uint8_t> image(headerSize, 0);
    // Holds the files in the order of this walk. The file table loop further down makes the same
    // walk and pairs them by position, so the two loops must keep the same order and skip only
    // directories.
    std::vector<std::pair<Node*, FileData>> files;
    for (Node* d : dirs)
        for (auto& c : d->children) {
            if (c.isDirectory) continue;
            std::string bytes = ReadWhole(c.path);
            // Tests the unpacked size, which is the most this file can add. It also keeps the size
            // within the int that EncodeLz takes.
            if (bytes.size() > 0x7FFFFFFFu - image.size()) Fail("archive would exceed 2 GB");
            // The header is subtracted, so the first file has offset 0 in every version. An empty
            // file adds no bytes and shares its offset with the next file.
            FileData fd{static_cast<uint32_t>(image.size() - headerSize), static_cast<uint32_t>(bytes.size()), kNone};
            bool packed = false;
            if (options.compress && options.version >= 2 && bytes.size() > 9) {
                // A block must come out smaller than the file: the encoder
                // stops as soon as it reaches the file's size, and the file
                // is stored as it is.
                int capacity = static_cast<int>(bytes.size()) - 1;
                std::vector<uint8_t> block(static_cast<size_t>(capacity));
                int n = EncodeLz(bytes.data(), static_cast<int>(bytes.size()), block.data(), capacity);
                // Without a positive result there is no usable block: packed stays false, stored
                // stays kNone and the original bytes are appended below.
                if (n > 0) {
                    image.insert(image.end(), block.begin(), block.begin() + n);
                    fd.stored = static_cast<uint32_t>(n);
                    packed = true;
                }
            }
            if (!packed) image.insert(image.end(), bytes.begin(), bytes.end());
            files.push_back({&c, fd});
        }

    // Table block: names, file table, directory table.
    uint32_t fileTableOffset = static_cast<uint32_t>(names.size());
    // This offset and the one above count from the start of the table block, while tableOffset,
    // set later, counts from the start of the image.
    uint32_t dirTableOffset = fileTableOffset + entryCount * entrySize;
    uint32_t tableSize = dirTableOffset + static_cast<uint32_t>(dirs.size()) * kKraDirEntrySize;
    std::vector<uint8_t> table(tableSize, 0);
    std::memcpy(table.data(), names.data(), names.size());
    size_t fileIndex = 0;
    for (Node* d : dirs)
        for (auto& c : d->children) {
            size_t at = fileTableOffset + c.ownEntry;
            Put32(table, at, c.nameOffset);
            Put32(table, at + 4, c.attributes);
            // All three time fields of the entry get the write time, the only time a Node keeps.
            Put64(table, at + 8, c.writeTime);
            Put64(table, at + 16, c.writeTime);
            Put64(table, at + 24, c.writeTime);
            uint32_t stored = kNone;
            if (c.isDirectory) {
                // For a directory the offset field points to its record in the directory table
                // instead of to data, and its size is 0.
                Put32(table, at + 32, c.dirOffset);
                Put32(table, at + 36, 0);
            } else {
                const FileData& fd = files[fileIndex++].second;
                Put32(table, at + 32, fd.offset);
                Put32(table, at + 36, fd.size);
                stored = fd.stored;
            }
            // The shorter entry layout ends at byte 40 and has no field for the stored size;
            // writing it there would run into the next entry.
            if (entrySize > 40) Put32(table, at + 40, stored);
        }
    // Each record links a directory to its own entry, its parent's record and its run of children.
    // The root has kNone for both its own entry and its parent.
    for (size_t i = 0; i < dirs.size(); ++i) {
        size_t at = dirTableOffset + i * kKraDirEntrySize;
        Put32(table, at, dirs[i]->ownEntry);
        Put32(table, at + 4, parentOf[i] != nullptr ? parentOf[i]->dirOffset : kNone);
        Put32(table, at + 8, static_cast<uint32_t>(dirs[i]->children.size()));
        Put32(table, at + 12, dirs[i]->firstEntry);
    }

    // The finished size must fit a signed int, because both the scrambling here and
    // OpenKraFromMemory on reading take it as one.
    if (table.size() > 0x7FFFFFFFu - image.size()) Fail("archive would exceed 2 GB");
    // Taken before the insertion below, while the end of the image is still the place where the
    // table block starts.
    uint32_t tableOffset = static_cast<uint32_t>(image.size());
    image.insert(image.end(), table.begin(), table.end());

    // The header was reserved as zeros and is filled in last, since its sizes and offsets are only
    // known now.
    image[0] = 'K';
    image[1] = 'R';
    Put16(image, 2, static_cast<uint32_t>(options.version));
    Put32(image, 4, tableSize);
    Put32(image, 8, headerSize);
    Put32(image, 12, tableOffset);
    Put32(image, 16, fileTableOffset);
    Put32(image, 20, dirTableOffset);
    // Only the version 4 header has room for this field; in the shorter header these bytes already
    // belong to the data area.
    if (options.version == 4) Put32(image, 24, options.codePage);

    uint8_t key[kKraKeySize];
    // An empty key is passed as null, just as OpenedArchive does when reading. The two must stay
    // alike, or archives packed without a key would not open.
    DeriveKraKey(options.key.empty() ? nullptr : options.key.c_str(), key);
    // Runs over the complete image, header included, so nothing may be written into it afterwards.
    ScrambleKraBytes(static_cast<int>(image.size()), image.data(), 0, key);
    return image;
}

// The image is built in full before the output is opened, so a pack that fails leaves an existing
// archive at that path untouched.
void PackToFile(const fs::path& dir, const fs::path& out, const PackOptions& options) {
    std::vector<uint8_t> image = PackDirectory(dir, options);
    std::ofstream o(out, std::ios::binary | std::ios::trunc);
    if (!o) Fail("cannot write " + out.string());
    o.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    if (!o) Fail("cannot write " + out.string());
}

// ================================================================ reading back
namespace {

// An archive opened in memory, closed on every way out.
struct OpenedArchive {
    // Kept as a member so that the bytes handed to OpenKraFromMemory outlive the CloseKra call in
    // the destructor.
    std::string image;
    KraArchive archive{};
    // Throws when the archive cannot be read or opened. The object is then never complete and its
    // destructor does not run, so CloseKra is called only for an archive that opened.
    OpenedArchive(const fs::path& path, const std::string& key) {
        if (std::string why = tool::InputProblem(path.string()); !why.empty()) Fail(why);
        image = ReadWhole(path);
        if (image.size() > 0x7FFFFFFFu) Fail("archive larger than 2 GB: " + path.string());
        if (OpenKraFromMemory(&archive, image.data(), static_cast<int>(image.size()),
                              key.empty() ? nullptr : key.c_str()) != 0)
            Fail(path.string() + ": " + KraOpenProblem());
    }
    ~OpenedArchive() { CloseKra(&archive); }
    // A copy would call CloseKra a second time for the same archive.
    OpenedArchive(const OpenedArchive&) = delete;
    OpenedArchive& operator=(const OpenedArchive&) = delete;
};

// What Walk hands to a visitor for each file or directory. Lookups in the archive use archivePath;
// messages and paths on disk use utf8Path.
struct Visit {
    std::string archivePath;  // code page, '\' separated, "" for the root
    std::string utf8Path;     // '/' separated
    FileFindInfo info;
    KraFileEntry entry;
};

// ExtractArchive joins these names to its target directory, where a name such as ".." or one
// containing a slash would lead to another place. Listing and verifying go through the same test,
// so they fail on such an archive as well.
std::string SafeComponent(const std::string& name, uint32_t codePage) {
    std::string u = CodePageToUtf8(name, codePage);
    if (u.empty() || u == "." || u == ".." || u.find('/') != std::string::npos || u.find('\0') != std::string::npos)
        Fail("archive holds an unsafe name: " + u);
    return u;
}

template <typename F>
void Walk(KraArchive& a, const std::string& dirPath, const std::string& utf8Dir, uint32_t codePage, int depth,
          F&& visit) {
    if (depth > kMaxDepth) Fail("archive directories nested too deep (damaged archive?)");
    KraSearch search;
    FileFindInfo info;
    std::string pattern = dirPath + "*";
    // The directory is listed to its end before any visitor or recursive call runs, so no other
    // lookup or search starts in the middle of this one.
    std::vector<Visit> found;
    if (KraFindFirst(&search, &a, pattern.c_str(), &info) != 0)
        Fail("cannot list directory " + (utf8Dir.empty() ? std::string("/") : utf8Dir));
    do {
        // These two must be dropped first: SafeComponent would reject them, and following them
        // would walk the same directories again.
        if (std::strcmp(info.name, ".") == 0 || std::strcmp(info.name, "..") == 0) continue;
        Visit v;
        v.info = info;
        v.archivePath = dirPath + info.name;
        v.utf8Path = utf8Dir + SafeComponent(info.name, codePage);
        if (!v.info.isDirectory && KraFindFileEntry(v.archivePath.c_str(), &a, &v.entry) != 0)
            Fail("cannot look up " + v.utf8Path);
        if (v.info.isDirectory) {
            // No file entry is looked up for a directory, so a blank one is set and visitors do
            // not read uninitialised fields.
            std::memset(&v.entry, 0, sizeof(v.entry));
            v.entry.storedSize = kNone;
        }
        found.push_back(v);
    } while (KraFindNext(&search, &info) == 0);
    for (auto& v : found) {
        // A directory is visited before its contents, and ExtractArchive relies on this to have
        // each directory in place before it writes files there. The visitor is passed on by
        // reference, so one set of captured state serves the whole tree.
        visit(v);
        if (v.info.isDirectory) Walk(a, v.archivePath + "\\", v.utf8Path + "/", codePage, depth + 1, visit);
    }
}

// The whole data of a file entry.
std::string ReadEntry(KraArchive& a, const Visit& v) {
    KraFile file;
    if (KraFileOpen(&file, &a, v.archivePath.c_str()) != 0)
        Fail(v.utf8Path + ": its stored data do not decode to its size");
    std::string bytes(v.entry.dataSize, '\0');
    // An empty file has nothing to read, so the count is simply 0 and matches its size.
    int got = bytes.empty() ? 0 : KraFileRead(&file, bytes.data(), static_cast<int>(bytes.size()));
    // Closed before the count is checked, so a short read does not leave the file open when Fail
    // throws.
    KraFileClose(&file);
    if (got != static_cast<int>(bytes.size())) Fail("short read of " + v.utf8Path);
    return bytes;
}

// A version 4 archive with a known code page decides for itself, whatever the caller asked for;
// the fallback counts only for older versions or an unknown value.
uint32_t CodePageOf(const KraArchive& a, uint32_t fallback) {
    return a.header.version == 4 && KraCharCodeFromCodePage(a.header.codePage) != 0 ? a.header.codePage : fallback;
}

}  // namespace

// Returns entries in the order of Walk, each directory followed at once by its contents. A
// storedSize of kNone tells the caller that the file is kept as is.
std::vector<ListedEntry> ListArchive(const fs::path& archive, const std::string& key, uint32_t codePage) {
    OpenedArchive opened(archive, key);
    std::vector<ListedEntry> out;
    Walk(opened.archive, "", "", CodePageOf(opened.archive, codePage), 1, [&](const Visit& v) {
        ListedEntry e;
        e.path = v.utf8Path;
        e.isDirectory = v.info.isDirectory != 0;
        e.size = static_cast<uint32_t>(v.info.sizeLow);
        e.storedSize = e.isDirectory ? kNone : v.entry.storedSize;
        out.push_back(e);
    });
    return out;
}

void ExtractArchive(const fs::path& archive, const fs::path& dir, const std::string& key, uint32_t codePage,
                    bool overwrite) {
    OpenedArchive opened(archive, key);
    const uint32_t names = CodePageOf(opened.archive, codePage);
    // Every file decodes and has its place before anything is written, so a
    // damaged archive or a file in the way leaves no partial tree behind.
    Walk(opened.archive, "", "", names, 1, [&](const Visit& v) {
        fs::path target = dir / fs::path(v.utf8Path);
        std::error_code ec;
        // Looks at the entry itself without following links, so a symbolic link where a directory
        // belongs counts as being in the way. A target that does not exist yet passes.
        auto status = fs::symlink_status(target, ec);
        if (v.info.isDirectory) {
            // A real directory already there is accepted and merged into, even without overwrite.
            if (fs::exists(status) && !fs::is_directory(status))
                Fail(target.string() + " is in the way of a directory of the archive");
            return;
        }
        if (fs::is_directory(status)) Fail(target.string() + " is a directory in the way of a file of the archive");
        if (fs::exists(status) && !overwrite) Fail(target.string() + " exists (--force writes over it)");
        // The bytes are thrown away; only the exception for undecodable data matters here. The
        // second walk decodes each file again, which costs time but avoids holding the whole
        // archive unpacked.
        ReadEntry(opened.archive, v);
    });
    fs::create_directories(dir);
    std::vector<std::pair<fs::path, uint64_t>> dirTimes;
    Walk(opened.archive, "", "", names, 1, [&](const Visit& v) {
        fs::path target = dir / fs::path(v.utf8Path);
        if (v.info.isDirectory) {
            fs::create_directories(target);
            dirTimes.push_back({target, v.entry.writeTime});
            return;
        }
        std::string bytes = ReadEntry(opened.archive, v);
        std::ofstream o(target, std::ios::binary | std::ios::trunc);
        if (!o) Fail("cannot write " + target.string());
        o.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Closed explicitly so that an error in writing out the last buffered bytes shows in the
        // check below, and so that no later write changes the time set after it.
        o.close();
        if (!o) Fail("cannot write " + target.string());
        SetWriteTime(target, v.entry.writeTime);
    });
    // Directory times last, since writing their files changes them.
    for (auto it = dirTimes.rbegin(); it != dirTimes.rend(); ++it) SetWriteTime(it->first, it->second);
}

// The first failure throws, so a summary is returned only when every entry could be read. Bytes
// are counted unpacked, and the root is not among the directories.
VerifySummary VerifyArchive(const fs::path& archive, const std::string& key, uint32_t codePage) {
    OpenedArchive opened(archive, key);  // checks every table
    VerifySummary summary;
    Walk(opened.archive, "", "", CodePageOf(opened.archive, codePage), 1, [&](const Visit& v) {
        if (v.info.isDirectory) {
            ++summary.directories;
            return;
        }
        summary.bytes += ReadEntry(opened.archive, v).size();
        ++summary.files;
    });
    return summary;
}

// ================================================================ command line
namespace {

const char kUsage[] =
    "usage: krarc pack DIR OUT.KRA [--version 0..4] [--key TEXT] [--no-compress] [--code-page N]\n"
    "       krarc list ARCHIVE [--key TEXT] [--code-page N]\n"
    "       krarc extract ARCHIVE DIR [--force] [--key TEXT] [--code-page N]\n"
    "       krarc verify ARCHIVE [--key TEXT] [--code-page N]\n"
    "Every command also takes --log FILE (the library's log). extract writes over\n"
    "existing files only with --force. --code-page: 932, 949, 950 or 936.\n";

struct Command {
    std::string name;
    std::vector<std::string> positional;
    PackOptions options;
    bool force = false;
    std::string log;
};

// The command line, or a tool::UsageError naming what is wrong; false for --help.
bool ParseCommand(int argc, char** argv, Command* c) {
    tool::Arguments args(argc, argv);
    if (args.Empty()) throw tool::UsageError("no command given");
    // The three arrays are parallel and indexed by which; the tests for --no-compress and --force
    // below use the same numbers, 0 for pack and 2 for extract.
    const size_t wanted[] = {2, 1, 2, 1};
    const char* names[] = {"pack", "list", "extract", "verify"};
    const char* shapes[] = {"DIR OUT.KRA", "ARCHIVE", "ARCHIVE DIR", "ARCHIVE"};
    int which = -1;
    while (!args.Done()) {
        const std::string a = args.Next();
        // Asking for help wins over a missing or surplus archive argument, because the count is
        // only checked after the loop.
        if (tool::IsHelp(a)) return false;
        // The first argument has to be the command, so an option placed before it is reported as
        // an unknown command.
        if (c->name.empty()) {
            for (int i = 0; i < 4; ++i)
                if (a == names[i]) which = i;
            if (which < 0) throw tool::UsageError(a + ": unknown command (pack, list, extract or verify)");
            c->name = a;
        } else if (a == "--version") {
            c->options.version = tool::IntValue(a, args.Value(a), 0, 4);
        } else if (a == "--key") {
            c->options.key = args.Value(a);
        } else if (a == "--no-compress" && which == 0) {
            // With any other command the option does not match here and ends in the "not an
            // option" error below.
            c->options.compress = false;
        } else if (a == "--force" && which == 2) {
            c->force = true;
        } else if (a == "--code-page") {
            const std::string& v = args.Value(a);
            c->options.codePage = static_cast<uint32_t>(tool::IntValue(a, v, 0, 65535));
            // The number is parsed over the full 16-bit range first, so a number that is merely
            // unsupported gets a message naming the four accepted values.
            if (KraCharCodeFromCodePage(c->options.codePage) == 0) tool::Expected(a, "932, 949, 950 or 936", v);
        } else if (a == "--log") {
            c->log = args.Value(a);
        } else if (tool::IsOption(a)) {
            throw tool::UsageError(a + ": not an option of krarc " + c->name);
        } else {
            c->positional.push_back(a);
        }
    }
    // The index is valid here: there was at least one argument, and the first either set which,
    // threw or returned for help.
    if (c->positional.size() != wanted[which])
        throw tool::UsageError(c->name + ": expected " + shapes[which] + ", got " +
                               std::to_string(c->positional.size()) + " argument" +
                               (c->positional.size() == 1 ? "" : "s"));
    return true;
}

// Returns 0 when the command succeeds and lets exceptions pass to RunKrarc. ParseCommand has
// already checked the command name and the number of arguments, so whatever is not matched below
// is extract.
int Run(const Command& c) {
    const std::vector<std::string>& p = c.positional;
    const PackOptions& o = c.options;
    if (c.name == "pack") {
        PackToFile(p[0], p[1], o);
        return 0;
    }
    if (c.name == "list") {
        uint64_t total = 0, stored = 0;
        for (const auto& e : ListArchive(p[0], o.key, o.codePage)) {
            if (e.isDirectory) {
                std::printf("%10s %10s  %s/\n", "dir", "-", e.path.c_str());
                continue;
            }
            total += e.size;
            // A file kept as is counts with its full size. A 1000-byte file stored plainly and
            // another packed to 400 give totals of 2000 and 1400.
            stored += e.storedSize == kNone ? e.size : e.storedSize;
            if (e.storedSize == kNone) std::printf("%10u %10s  %s\n", e.size, "stored", e.path.c_str());
            else std::printf("%10u %10u  %s\n", e.size, e.storedSize, e.path.c_str());
        }
        std::printf("%10llu %10llu  total\n", static_cast<unsigned long long>(total),
                    static_cast<unsigned long long>(stored));
        return 0;
    }
    if (c.name == "verify") {
        VerifySummary v = VerifyArchive(p[0], o.key, o.codePage);
        std::printf("%s: %llu files, %llu directories, %llu bytes: every table and file reads\n", p[0].c_str(),
                    static_cast<unsigned long long>(v.files), static_cast<unsigned long long>(v.directories),
                    static_cast<unsigned long long>(v.bytes));
        return 0;
    }
    ExtractArchive(p[0], p[1], o.key, o.codePage, c.force);
    return 0;
}

}  // namespace

int RunKrarc(int argc, char** argv) {
    Command command;
    // A code of 0 or more ends the program here with that result; a negative one means the command
    // line is complete and the command can run.
    if (int code = tool::ReadCommandLine("krarc", kUsage, [&] { return ParseCommand(argc, argv, &command); });
        code >= 0)
        return code;
    // The library's log only when asked for: krarc starts no library, and
    // the archive records log into whatever folder the caller set.
    std::optional<tool::ToolLog> log;
    if (!command.log.empty()) {
        // The optional is declared outside this block, so the log object lives until Run has
        // finished and any error has been printed.
        log.emplace();
        log->KeepAs(command.log);
        OpenLogFile();
    }
    try {
        // The handler below also catches what the standard library throws, such as a file system
        // error from listing or creating a directory.
        return Run(command);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "krarc: error: %s\n", e.what());
        return 1;
    }
}

}  // namespace krarc
