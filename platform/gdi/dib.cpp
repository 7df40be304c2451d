// Device contexts, the generic object calls and DIB sections with the
// conversion of device-independent bitmaps into them.
#include <cstdint>
#include <cstring>

#include "platform/gdi/gdi.h"
#include "platform/kernel/kernel.h"

namespace {

// Keeps 24- and 32-bit bitmaps in heap memory and copies pictures of other pixel depths into them.
// A bitmap is handled outside through its embedded object head, whose kind picks a slot in a
// device context and whose destroy pointer frees it. The blit finds its target only through that
// slot, so a bitmap has to be created and selected into a context before pixels can be sent to it.
// Contexts merely point at selected objects; deleting a context leaves them alive.
struct DibSection {
    // Has to stay the first member: the code casts between K_GdiObject* and DibSection*, which
    // works only while both share one address.
    K_GdiObject head;
    int32_t width;
    int32_t height;  // as given: negative for top-down
    int32_t bitCount;
    int32_t rowBytes;
    uint8_t* bits;
};

// Reached through head.destroy from K_DeleteObject. The pixels go first because their pointer is
// read from the record freed next.
void DestroyDibSection(K_GdiObject* object) {
    DibSection* dib = reinterpret_cast<DibSection*>(object);
    K_HeapFree(dib->bits);
    K_HeapFree(dib);
}

// The remainder keeps the index inside the selected array for whatever kind a caller passes, but
// two kinds may land in one slot, so a reader that needs a certain kind must check it again.
int KindSlot(uint32_t kind) { return static_cast<int>(kind % K_GDI_OBJECT_KINDS); }

// Reads little-endian byte by byte, so p needs no alignment. The top byte is widened to unsigned
// before the shift to keep it out of the sign bit of an int.
uint32_t Load32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16)) | (static_cast<uint32_t>(p[3]) << 24);
}

// A channel of the given mask scaled to 0..255 with rounding.
struct Channel {
    uint32_t mask;
    int shift;
    uint32_t max;
};
Channel MakeChannel(uint32_t mask) {
    Channel c{mask, 0, 0};
    // An empty mask has no lowest set bit, so the search below would never end. Leaving max at 0
    // makes Scale return 0 for such a channel.
    if (mask == 0) return c;
    while (((mask >> c.shift) & 1u) == 0) ++c.shift;
    // The largest value the channel can hold: mask 0x7C00 gives shift 10 and max 31.
    c.max = mask >> c.shift;
    return c;
}
uint8_t Scale(const Channel& c, uint32_t v) {
    if (c.max == 0) return 0;
    uint64_t x = (v & c.mask) >> c.shift;
    // Adding half of max rounds to nearest: with max 31, a value of 16 gives (4080 + 15) / 31 =
    // 132, and 31 gives exactly 255. The 64-bit x leaves room for masks up to 32 bits wide.
    return static_cast<uint8_t>((x * 255 + c.max / 2) / c.max);
}

}  // namespace

// ---------------------------------------------------------------- device contexts

K_HDC K_CreateCompatibleDC(K_HDC) {
    K_DeviceContext* dc = static_cast<K_DeviceContext*>(K_HeapAlloc(sizeof(K_DeviceContext)));
    if (dc == nullptr) return nullptr;
    // Zeroing empties the selection slots, so the first K_SelectObject for a slot returns null as
    // the previous object.
    std::memset(dc, 0, sizeof(*dc));
    dc->memoryDc = 1;
    return dc;
}

K_BOOL K_DeleteDC(K_HDC dc) {
    if (dc == nullptr) return 0;
    K_HeapFree(dc);
    return 1;
}

K_HGDIOBJ K_SelectObject(K_HDC dc, K_HGDIOBJ object) {
    if (dc == nullptr || object == nullptr) return nullptr;
    int slot = KindSlot(object->kind);
    K_GdiObject* previous = dc->selected[slot];
    dc->selected[slot] = object;
    return previous;
}

K_HGDIOBJ K_GetCurrentObject(K_HDC dc, uint32_t kind) {
    if (dc == nullptr) return nullptr;
    return dc->selected[KindSlot(kind)];
}

K_BOOL K_DeleteObject(K_HGDIOBJ object) {
    // An object without a destroy function can't be deleted, and the caller gets 0.
    if (object == nullptr || object->destroy == nullptr) return 0;
    object->destroy(object);
    return 1;
}

// ---------------------------------------------------------------- DIB sections

K_HBITMAP K_CreateDIBSection(K_HDC, const K_BITMAPINFO* info, uint32_t, void** bits, void*, uint32_t) {
    // Cleared before the checks so that a failed call leaves the caller with null rather than a
    // stale pointer.
    if (bits) *bits = nullptr;
    if (info == nullptr) return nullptr;
    const K_BITMAPINFOHEADER& h = info->header;
    if ((h.bitCount != 24 && h.bitCount != 32) || h.compression != K_BI_RGB) return nullptr;
    if (h.width <= 0 || h.height == 0 || h.height == INT32_MIN) return nullptr;
    int64_t rows = h.height < 0 ? -static_cast<int64_t>(h.height) : h.height;
    // Rows are padded to a multiple of four bytes: 3 pixels of 24 bits are 72 bits, which round up
    // to 96 bits, or 12 bytes.
    int64_t rowBytes = ((static_cast<int64_t>(h.width) * h.bitCount + 31) / 32) * 4;
    int64_t size = rowBytes * rows;
    if (size > 0x7FFFFFFF) return nullptr;
    DibSection* dib = static_cast<DibSection*>(K_HeapAlloc(sizeof(DibSection)));
    if (dib == nullptr) return nullptr;
    dib->bits = static_cast<uint8_t*>(K_HeapAlloc(static_cast<size_t>(size)));
    if (dib->bits == nullptr) {
        K_HeapFree(dib);
        return nullptr;
    }
    std::memset(dib->bits, 0, static_cast<size_t>(size));
    dib->head.kind = K_OBJ_BITMAP;
    dib->head.destroy = DestroyDibSection;
    dib->width = h.width;
    dib->height = h.height;
    dib->bitCount = h.bitCount;
    dib->rowBytes = static_cast<int32_t>(rowBytes);
    // The caller writes straight into the section's own memory; the pointer lasts until the bitmap
    // is deleted and must not be freed separately.
    if (bits) *bits = dib->bits;
    return &dib->head;
}

int K_GetObjectA(K_HGDIOBJ object, int size, void* out) {
    if (object == nullptr || object->kind != K_OBJ_BITMAP || out == nullptr ||
        size < static_cast<int>(sizeof(K_BITMAP)))
        return 0;
    const DibSection* dib = reinterpret_cast<const DibSection*>(object);
    K_BITMAP bm{};
    bm.type = 0;
    bm.width = dib->width;
    // The height is reported without its direction sign. Negating is defined because creation
    // refuses INT32_MIN.
    bm.height = dib->height < 0 ? -dib->height : dib->height;
    bm.widthBytes = dib->rowBytes;
    bm.planes = 1;
    bm.bitsPixel = static_cast<uint16_t>(dib->bitCount);
    bm.bits = dib->bits;
    std::memcpy(out, &bm, sizeof(bm));
    return static_cast<int>(sizeof(bm));
}

int K_SetDIBitsToDevice(K_HDC dc, int xDest, int yDest, uint32_t width, uint32_t height, int xSrc, int ySrc,
                        uint32_t startScan, uint32_t scanLines, const void* bits, const K_BITMAPINFO* info, uint32_t) {
    if (dc == nullptr || bits == nullptr || info == nullptr || startScan != 0) return 0;
    K_GdiObject* target = dc->selected[KindSlot(K_OBJ_BITMAP)];
    // Slots are shared by remainder, so the kind is confirmed before the cast to DibSection.
    if (target == nullptr || target->kind != K_OBJ_BITMAP) return 0;
    DibSection* dst = reinterpret_cast<DibSection*>(target);

    const K_BITMAPINFOHEADER& h = info->header;
    if (h.width <= 0 || h.height == 0 || h.height == INT32_MIN) return 0;
    const int bc = h.bitCount;
    Channel red{}, green{}, blue{};
    if (h.compression == K_BI_RGB) {
        if (bc != 1 && bc != 2 && bc != 4 && bc != 8 && bc != 16 && bc != 24 && bc != 32) return 0;
        // Uncompressed 16-bit pixels hold five bits per channel. For depths up to 8 these masks go
        // unused, since the colours come from the table.
        red = MakeChannel(bc == 16 ? 0x7C00 : 0xFF0000);
        green = MakeChannel(bc == 16 ? 0x3E0 : 0xFF00);
        blue = MakeChannel(bc == 16 ? 0x1F : 0xFF);
    } else if (h.compression == K_BI_BITFIELDS) {
        if (bc != 16 && bc != 32) return 0;
        // With bitfields the colour table's place holds three 32-bit masks, in the order red,
        // green, blue.
        const uint8_t* m = reinterpret_cast<const uint8_t*>(info->colors);
        red = MakeChannel(Load32(m));
        green = MakeChannel(Load32(m + 4));
        blue = MakeChannel(Load32(m + 8));
    } else {
        return 0;
    }
    const int64_t rows = h.height < 0 ? -static_cast<int64_t>(h.height) : h.height;
    // Together with the startScan check this demands the whole picture in one call, so rows can be
    // addressed from either end of bits.
    if (static_cast<int64_t>(scanLines) < rows) return 0;
    const int64_t srcRowBytes = ((static_cast<int64_t>(h.width) * bc + 31) / 32) * 4;
    const bool srcTopDown = h.height < 0;
    const int64_t dstRows = dst->height < 0 ? -static_cast<int64_t>(dst->height) : dst->height;
    const bool dstTopDown = dst->height < 0;
    const int dstBytes = dst->bitCount / 8;

    // Clip the rectangle to both bitmaps.
    int64_t w = width, hgt = height;
    int64_t sx = xSrc, sy = ySrc, dx = xDest, dy = yDest;
    // Cutting a negative origin on one side moves the other side equally, keeping pixels aligned:
    // xDest -5 with xSrc 0 and width 20 becomes dx 0, sx 5, w 15. The source goes first, as its
    // shift of dx may already bring the destination inside.
    if (sx < 0) {
        w += sx;
        dx -= sx;
        sx = 0;
    }
    if (sy < 0) {
        hgt += sy;
        dy -= sy;
        sy = 0;
    }
    if (dx < 0) {
        w += dx;
        sx -= dx;
        dx = 0;
    }
    if (dy < 0) {
        hgt += dy;
        sy -= dy;
        dy = 0;
    }
    if (w > h.width - sx) w = h.width - sx;
    if (hgt > rows - sy) hgt = rows - sy;
    if (w > dst->width - dx) w = dst->width - dx;
    if (hgt > dstRows - dy) hgt = dstRows - dy;
    // The cuts above can drive either size below zero when the rectangles don't meet.
    if (w <= 0 || hgt <= 0) return 0;

    const uint8_t* src = static_cast<const uint8_t*>(bits);
    for (int64_t y = 0; y < hgt; ++y) {
        int64_t srow = sy + y;
        // Here srow counts from the top of the picture. A bottom-up source stores its last row
        // first, so with 4 rows, srow 0 is read from stored row 3. The destination is turned the
        // same way by its own sign, so the two directions may differ.
        const uint8_t* s = src + (srcTopDown ? srow : rows - 1 - srow) * srcRowBytes;
        int64_t drow = dy + y;
        uint8_t* d = dst->bits + (dstTopDown ? drow : dstRows - 1 - drow) * dst->rowBytes + dx * dstBytes;
        for (int64_t x = 0; x < w; ++x, d += dstBytes) {
            int64_t px = sx + x;
            uint8_t r, g, b;
            if (bc <= 8) {
                int64_t bit = px * bc;
                // The leftmost pixel sits in the highest bits of a byte: at 4 bits, pixel 0 is
                // shifted by 4 and pixel 1 by 0; at 1 bit, pixel 10 is in byte 1, shifted by 5.
                int index = (s[bit >> 3] >> (8 - bc - (bit & 7))) & ((1 << bc) - 1);
                const K_RGBQUAD& q = info->colors[index];
                r = q.red;
                g = q.green;
                b = q.blue;
            } else {
                uint32_t v;
                const uint8_t* p = s + px * (bc / 8);
                if (bc == 16) v = static_cast<uint32_t>(p[0] | (p[1] << 8));
                else if (bc == 24) v = static_cast<uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16));
                else v = Load32(p);
                r = Scale(red, v);
                g = Scale(green, v);
                b = Scale(blue, v);
            }
            d[0] = b;
            d[1] = g;
            d[2] = r;
            // A 24-bit pixel has no fourth byte; writing one there would touch the next pixel or
            // run past the row.
            if (dstBytes == 4) d[3] = 0;
        }
    }
    // The result is the number of rows left after clipping, not the height asked for.
    return static_cast<int>(hgt);
}
