// JPEG reader over libjpeg with a data source of our own over the stream and
// an error exit that jumps back to the reader. The code between setjmp and
// longjmp keeps only plain data, so no destructor is skipped.
#include <csetjmp>
#include <cstdio>
#include <cstring>

extern "C" {
#include <jerror.h>
#include <jpeglib.h>
}

#include "image/image.h"
#include "platform/kernel/kernel.h"

namespace {

constexpr int kJpegBufferSize = 4096;

// pub must stay the first member: libjpeg keeps only a pointer to it in cinfo->src, and the
// callbacks cast that pointer back to JpegSource.
struct JpegSource {
    jpeg_source_mgr pub;
    const StreamDataOps* ops;
    StreamValue data;
    JOCTET* buffer;
    int64_t left;  // bytes of the stream not yet read
    // True until the first buffer is filled; it tells an empty stream, an error, from one that
    // ends early, a warning.
    boolean startOfFile;
};

// As with JpegSource, pub comes first so that cinfo->err can be cast back to reach the jump
// buffer.
struct JpegError {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

// libjpeg requires that this never returns. The jump goes to the setjmp in ReadJpegImage, which
// does the cleaning up.
void JpegErrorExit(j_common_ptr cinfo) {
    (*cinfo->err->output_message)(cinfo);
    JpegError* err = reinterpret_cast<JpegError*>(cinfo->err);
    std::longjmp(err->jump, 1);
}

// libjpeg's messages go to the platform's debug output.
void JpegOutputMessage(j_common_ptr cinfo) {
    char text[JMSG_LENGTH_MAX + 2];
    (*cinfo->err->format_message)(cinfo, text);
    std::strcat(text, "\n");
    K_OutputDebugStringA(text);
}

void JpegInitSource(j_decompress_ptr cinfo) {
    JpegSource* src = reinterpret_cast<JpegSource*>(cinfo->src);
    src->startOfFile = TRUE;
}

// Refills the buffer with up to 4096 bytes, never beyond the length measured by ReadJpegImage. It
// always returns TRUE, so the decoder is never suspended waiting for data.
boolean JpegFillInputBuffer(j_decompress_ptr cinfo) {
    JpegSource* src = reinterpret_cast<JpegSource*>(cinfo->src);
    int n = src->left < kJpegBufferSize ? static_cast<int>(src->left) : kJpegBufferSize;
    int got = n > 0 ? src->ops->read(src->buffer, 1, n, src->data) : 0;
    if (got <= 0) {
        // ERREXIT leaves through JpegErrorExit. For a stream that ends later, decoding goes on
        // after the warning, so a truncated picture can still be returned as a success.
        if (src->startOfFile) ERREXIT(cinfo, JERR_INPUT_EMPTY);
        WARNMS(cinfo, JWRN_JPEG_EOF);
        // An end-of-image marker stands in for the missing data.
        src->buffer[0] = 0xFF;
        src->buffer[1] = JPEG_EOI;
        got = 2;
        src->left = 0;
    } else {
        src->left -= got;
    }
    src->pub.next_input_byte = src->buffer;
    src->pub.bytes_in_buffer = static_cast<size_t>(got);
    src->startOfFile = FALSE;
    return TRUE;
}

void JpegSkipInputData(j_decompress_ptr cinfo, long count) {
    JpegSource* src = reinterpret_cast<JpegSource*>(cinfo->src);
    if (count <= 0) return;
    // Skips across refills: with 100 bytes buffered and count 5000, 4900 remain, then 804 after a
    // full buffer of 4096, and the next buffer is advanced by 804. Past the end of the stream each
    // refill still supplies the 2 marker bytes, so the loop ends.
    while (count > static_cast<long>(src->pub.bytes_in_buffer)) {
        count -= static_cast<long>(src->pub.bytes_in_buffer);
        JpegFillInputBuffer(cinfo);
    }
    src->pub.next_input_byte += count;
    src->pub.bytes_in_buffer -= static_cast<size_t>(count);
}

// Nothing to release: the source and its buffer live in the decompressor's permanent pool.
void JpegTermSource(j_decompress_ptr) {}

}  // namespace

int ReadJpegImage(const StreamDataOps* ops, StreamValue data, RasterImage* image) {
    jpeg_decompress_struct cinfo;
    JpegError jerr;
    // Volatile because it is set after setjmp and read after a longjmp; an ordinary local would
    // have an indeterminate value there.
    uint8_t* volatile out = nullptr;

    // Measures the bytes from the current position to the end, then returns to that position, so
    // the picture may start in the middle of a stream.
    int start = ops->tell(data);
    if (ops->seek(data, 0, 2) != 0) return -1;
    int end = ops->tell(data);
    if (ops->seek(data, start, 0) != 0) return -1;

    std::memset(&cinfo, 0, sizeof(cinfo));
    // The error handlers and the jump target must be in place before jpeg_create_decompress, which
    // can itself raise an error.
    cinfo.err = jpeg_std_error(&jerr.pub);
    jerr.pub.error_exit = JpegErrorExit;
    jerr.pub.output_message = JpegOutputMessage;
    if (setjmp(jerr.jump)) {
        jpeg_destroy_decompress(&cinfo);
        if (out) MemFree(out);
        return -1;
    }
    jpeg_create_decompress(&cinfo);

    JpegSource* src = static_cast<JpegSource*>(
        (*cinfo.mem->alloc_small)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_PERMANENT, sizeof(JpegSource)));
    src->buffer = static_cast<JOCTET*>(
        (*cinfo.mem->alloc_small)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_PERMANENT, kJpegBufferSize));
    src->ops = ops;
    src->data = data;
    src->left = end > start ? end - start : 0;
    src->startOfFile = TRUE;
    src->pub.init_source = JpegInitSource;
    src->pub.fill_input_buffer = JpegFillInputBuffer;
    src->pub.skip_input_data = JpegSkipInputData;
    src->pub.resync_to_restart = jpeg_resync_to_restart;
    src->pub.term_source = JpegTermSource;
    // An empty buffer makes libjpeg call JpegFillInputBuffer for the first byte.
    src->pub.bytes_in_buffer = 0;
    src->pub.next_input_byte = nullptr;
    cinfo.src = &src->pub;

    jpeg_read_header(&cinfo, TRUE);
    // Refuse sizes whose output buffer would be unreasonable before decoding.
    if (static_cast<int64_t>(cinfo.image_width) * cinfo.image_height * 3 > IMAGE_MAX_BYTES) {
        // The test counts 3 bytes a pixel, also for grey pictures: 10000 x 9000 gives 270000000,
        // above the limit of 268435456, and is refused.
        jpeg_destroy_decompress(&cinfo);
        return -1;
    }
#ifdef JCS_EXTENSIONS
    // libjpeg-turbo writes B, G, R itself, straight into the image rows.
    if (cinfo.out_color_space == JCS_RGB) cinfo.out_color_space = JCS_EXT_BGR;
#endif
    // The output size and component count read below are settled by this call.
    jpeg_start_decompress(&cinfo);
    const int comps = cinfo.output_components;
    const int width = static_cast<int>(cinfo.output_width);
    const int height = static_cast<int>(cinfo.output_height);
    // Only grey and three-channel output have a matching pixel format here; four-component output
    // such as CMYK is refused.
    if (comps != 1 && comps != 3) {
        jpeg_destroy_decompress(&cinfo);
        return -1;
    }
    const int64_t rowBytes = static_cast<int64_t>(width) * comps;
    const int64_t size = rowBytes * height;
    if (size <= 0 || size > IMAGE_MAX_BYTES) {
        jpeg_destroy_decompress(&cinfo);
        return -1;
    }
    // The size check above keeps this cast to int in range. Rows are packed without padding, so
    // the pitch is exactly width * comps.
    out = static_cast<uint8_t*>(MEM_ALLOC(static_cast<int>(size)));
    if (out == nullptr) {
        jpeg_destroy_decompress(&cinfo);
        return -1;
    }
    // False when the library already delivers B, G, R through JCS_EXT_BGR.
    const bool swap = comps == 3 && cinfo.out_color_space == JCS_RGB;
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out + static_cast<int64_t>(cinfo.output_scanline) * rowBytes;
        if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) {
            jpeg_destroy_decompress(&cinfo);
            MemFree(out);
            return -1;
        }
        if (swap) {
            // Scan lines come as R, G, B; the image stores B, G, R.
            for (int x = 0; x < width; ++x) {
                uint8_t t = row[x * 3];
                row[x * 3] = row[x * 3 + 2];
                row[x * 3 + 2] = t;
            }
        }
    }
    // This call can still raise an error, so the image is filled in only afterwards; until then
    // the setjmp branch frees the pixels.
    jpeg_finish_decompress(&cinfo);
    image->Width = width;
    image->Height = height;
    image->Pitch = static_cast<int32_t>(rowBytes);
    if (comps == 1) MakeGreyFormat(&image->Format);
    else MakeRgb24Format(&image->Format);
    image->Pixels = out;
    // Frees the pool with the source and its buffer. The pixels are a separate block and now
    // belong to the image.
    jpeg_destroy_decompress(&cinfo);
    return 0;
}
