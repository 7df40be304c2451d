// PNG and JPEG loading through LoadRasterImage against a direct libpng and
// libjpeg decode of the same bytes. The files are generated here (a smooth
// gradient with some noise, 1024 x 768 colour). Prints the ratio of each
// loader to its direct peer at the end.
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "image/image.h"

namespace {

constexpr int kWidth = 1024;
constexpr int kHeight = 768;

// The seed is a fixed constant, so each call gives the same pixels and the PNG and the JPEG hold
// the same picture. The divisors fit the gradients to a byte: y / 3 ends at 767 / 3 = 255 and (x +
// y) / 7 at 1790 / 7 = 255.
std::vector<uint8_t> MakeRgb() {
    std::vector<uint8_t> rgb(static_cast<size_t>(kWidth) * kHeight * 3);
    uint32_t seed = 12345;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            seed = seed * 1103515245u + 12345u;
            uint8_t* p = &rgb[(static_cast<size_t>(y) * kWidth + x) * 3];
            // The noise adds 0 to 7 to the red gradient, and the cast wraps what passes 255: at x
            // = 1023, 255 + 7 = 262 is stored as 6.
            p[0] = static_cast<uint8_t>(x / 4 + ((seed >> 16) & 7));
            p[1] = static_cast<uint8_t>(y / 3);
            p[2] = static_cast<uint8_t>((x + y) / 7);
        }
    }
    return rgb;
}

// libpng hands over the encoded stream piece by piece; appending keeps the pieces in file order.
void PngWrite(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}
// Nothing is buffered here, yet the function has to exist: given a null flush function, libpng may
// fall back to its stdio one, which would take the vector for a FILE.
void PngFlush(png_structp) {}

// Encoded once, at the first call, and then shared, so both PNG benchmarks read identical bytes.
// They call this before their timed loops, which keeps the encoding out of the times.
const std::vector<uint8_t>& PngFile() {
    static std::vector<uint8_t> file = [] {
        std::vector<uint8_t> rgb = MakeRgb(), out;
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        png_set_write_fn(png, &out, PngWrite, PngFlush);
        png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (int y = 0; y < kHeight; ++y) png_write_row(png, &rgb[static_cast<size_t>(y) * kWidth * 3]);
        png_write_end(png, info);
        png_destroy_write_struct(&png, &info);
        return out;
    }();
    return file;
}

const std::vector<uint8_t>& JpegFile() {
    static std::vector<uint8_t> file = [] {
        std::vector<uint8_t> rgb = MakeRgb();
        jpeg_compress_struct c;
        jpeg_error_mgr err;
        // The error manager has to be in place before jpeg_create_compress, which may already
        // report through it.
        c.err = jpeg_std_error(&err);
        jpeg_create_compress(&c);
        unsigned char* mem = nullptr;
        unsigned long size = 0;
        // With a null pointer and size 0, libjpeg allocates the output buffer itself and enlarges
        // it as needed; freeing it is left to the caller.
        jpeg_mem_dest(&c, &mem, &size);
        c.image_width = kWidth;
        c.image_height = kHeight;
        c.input_components = 3;
        c.in_color_space = JCS_RGB;
        // The defaults are chosen from in_color_space, so that must be set before, and the quality
        // after, or it would be overwritten.
        jpeg_set_defaults(&c);
        jpeg_set_quality(&c, 90, TRUE);
        jpeg_start_compress(&c, TRUE);
        while (c.next_scanline < c.image_height) {
            JSAMPROW row = &rgb[static_cast<size_t>(c.next_scanline) * kWidth * 3];
            jpeg_write_scanlines(&c, &row, 1);
        }
        // Finishing flushes the last bytes and sets mem and size to their final values, so the
        // copy below can't come earlier.
        jpeg_finish_compress(&c);
        std::vector<uint8_t> out(mem, mem + size);
        jpeg_destroy_compress(&c);
        std::free(mem);
        return out;
    }();
    return file;
}

void LoadThroughLibrary(benchmark::State& state, const std::vector<uint8_t>& file) {
    for (auto _ : state) {
        RasterImage image;
        std::memset(&image, 0, sizeof(image));
        if (LoadRasterImage(nullptr, file.data(), static_cast<int>(file.size()), 1, &image, 0) != 0) {
            // SkipWithError doesn't leave the loop by itself, hence the break.
            state.SkipWithError("load failed");
            break;
        }
        benchmark::DoNotOptimize(image.Pixels);
        ReleaseRasterImage(&image);
    }
    // Counts decoded bytes, 1024 * 768 * 3 = 2359296 per iteration, not file bytes, so the rates
    // of PNG and JPEG are comparable too.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kHeight * 3);
}

void BM_LoadPng(benchmark::State& state) { LoadThroughLibrary(state, PngFile()); }
void BM_LoadJpeg(benchmark::State& state) { LoadThroughLibrary(state, JpegFile()); }

struct MemReader {
    const uint8_t* data;
    size_t size;
    size_t pos;
};
void PngReadMem(png_structp png, png_bytep out, png_size_t length) {
    auto* r = static_cast<MemReader*>(png_get_io_ptr(png));
    // pos never passes size, so the subtraction can't wrap. png_error doesn't return, so a short
    // read never reaches the memcpy.
    if (length > r->size - r->pos) png_error(png, "Read Error");
    std::memcpy(out, r->data + r->pos, length);
    r->pos += length;
}

// The same transformations as the library's reader, into one buffer.
void BM_DirectPng(benchmark::State& state) {
    const std::vector<uint8_t>& file = PngFile();
    for (auto _ : state) {
        // A new reader for each iteration, since decoding moves pos to the end of the data.
        MemReader r{file.data(), file.size(), 0};
        png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        png_set_read_fn(png, &r, PngReadMem);
        png_read_info(png, info);
        png_set_strip_16(png);
        png_set_packing(png);
        png_set_bgr(png);
        // Must follow the transformations above: it makes png_get_rowbytes describe the converted
        // row, here 1024 * 3 = 3072 bytes.
        png_read_update_info(png, info);
        size_t rowBytes = png_get_rowbytes(png, info);
        std::vector<uint8_t> out(rowBytes * kHeight);
        std::vector<png_bytep> rows(kHeight);
        for (int y = 0; y < kHeight; ++y) rows[static_cast<size_t>(y)] = &out[static_cast<size_t>(y) * rowBytes];
        png_read_image(png, rows.data());
        png_read_end(png, info);
        png_destroy_read_struct(&png, &info, nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kHeight * 3);
}

void BM_DirectJpeg(benchmark::State& state) {
    const std::vector<uint8_t>& file = JpegFile();
    for (auto _ : state) {
        jpeg_decompress_struct d;
        jpeg_error_mgr err;
        d.err = jpeg_std_error(&err);
        jpeg_create_decompress(&d);
        jpeg_mem_src(&d, file.data(), static_cast<unsigned long>(file.size()));
        jpeg_read_header(&d, TRUE);
        jpeg_start_decompress(&d);
        // The output size is final only after jpeg_start_decompress. The buffer is allocated
        // inside the timed loop, so its cost is part of the direct time.
        std::vector<uint8_t> out(static_cast<size_t>(d.output_width) * d.output_height * 3);
        // jpeg_read_scanlines advances output_scanline; all rows must be read before
        // jpeg_finish_decompress, which otherwise raises an error.
        while (d.output_scanline < d.output_height) {
            JSAMPROW row = &out[static_cast<size_t>(d.output_scanline) * d.output_width * 3];
            jpeg_read_scanlines(&d, &row, 1);
        }
        jpeg_finish_decompress(&d);
        jpeg_destroy_decompress(&d);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kHeight * 3);
}

BENCHMARK(BM_LoadPng)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectPng)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadJpeg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectJpeg)->Unit(benchmark::kMillisecond);

// Keeps each run's time per iteration so that the ratios can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // A later run of the same name replaces the earlier time. The value is in the benchmark's
        // own unit, milliseconds for all four, so the unit cancels out in the ratio.
        for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatio(const char* name, const char* peer) const {
        auto a = times_.find(name), b = times_.find(peer);
        // A benchmark left out by a command line filter has no entry, and its ratio is then
        // silently not printed.
        if (a == times_.end() || b == times_.end() || b->second <= 0) return;
        std::printf("%s / %s = %.3f (target <= 1.10)\n", name, peer, a->second / b->second);
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The names must match the registered functions exactly, and the times exist only once the run
    // above has ended.
    reporter.PrintRatio("BM_LoadPng", "BM_DirectPng");
    reporter.PrintRatio("BM_LoadJpeg", "BM_DirectJpeg");
    benchmark::Shutdown();
    return 0;
}
