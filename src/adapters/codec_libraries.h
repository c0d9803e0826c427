// The system's decompression libraries, loaded when first needed through their stable C
// interface: libzstd.so.1, liblz4.so.1 and libbz2.so.1.0. The build needs none of their
// headers, and a machine with only the runtime packages reads every compressed bag. Each
// accessor gives nullptr when its library cannot be loaded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::adapters::codecs {

struct ZstdContext;  // ZSTD_DCtx
struct ZstdInBuffer {
  const void* src;
  size_t size;
  size_t pos;
};
struct ZstdOutBuffer {
  void* dst;
  size_t size;
  size_t pos;
};
inline constexpr unsigned long long kZstdContentSizeUnknown = 0ULL - 1;
inline constexpr unsigned long long kZstdContentSizeError = 0ULL - 2;
inline constexpr int kZstdErrorDstSizeTooSmall = 70;
inline constexpr int kZstdResetSessionOnly = 1;

struct Zstd {
  ZstdContext* (*create_context)();
  size_t (*free_context)(ZstdContext*);
  size_t (*decompress_stream)(ZstdContext*, ZstdOutBuffer*, ZstdInBuffer*);
  size_t (*decompress)(ZstdContext*, void*, size_t, const void*, size_t);
  size_t (*reset)(ZstdContext*, int directive);
  unsigned (*is_error)(size_t);
  const char* (*error_name)(size_t);
  int (*error_code)(size_t);
  unsigned long long (*frame_content_size)(const void*, size_t);
  size_t (*frame_compressed_size)(const void*, size_t);
  size_t (*stream_in_size)();
  size_t (*stream_out_size)();
  const char* (*version)();
};

struct Lz4Context;  // LZ4F_dctx
inline constexpr unsigned kLz4FrameVersion = 100;

struct Lz4 {
  size_t (*create_context)(Lz4Context**, unsigned version);
  size_t (*free_context)(Lz4Context*);
  size_t (*decompress)(Lz4Context*, void* dst, size_t* dst_size, const void* src, size_t* src_size,
                       const void* options);
  unsigned (*is_error)(size_t);
  const char* (*error_name)(size_t);
  const char* (*version)();
};

struct Bz2Stream {
  char* next_in;
  unsigned avail_in;
  unsigned total_in_lo32;
  unsigned total_in_hi32;
  char* next_out;
  unsigned avail_out;
  unsigned total_out_lo32;
  unsigned total_out_hi32;
  void* state;
  void* (*bzalloc)(void*, int, int);
  void (*bzfree)(void*, void*);
  void* opaque;
};
inline constexpr int kBz2Ok = 0;
inline constexpr int kBz2StreamEnd = 4;
inline constexpr int kBz2MemError = -3;
inline constexpr int kBz2DataError = -4;
inline constexpr int kBz2DataErrorMagic = -5;

struct Bz2 {
  int (*decompress_init)(Bz2Stream*, int verbosity, int small);
  int (*decompress)(Bz2Stream*);
  int (*decompress_end)(Bz2Stream*);
  const char* (*version)();
};

const Zstd* zstd();
const Lz4* lz4();
const Bz2* bz2();

// The one-line error of a codec whose library is missing, naming the package that brings it.
std::string missing_library(std::string_view codec);

struct CodecInfo {
  std::string_view name;  // "zstd", "lz4", "bz2"
  std::string version;    // empty when the library is missing
};
// Every codec, in a fixed order, with the version of its loaded library.
std::vector<CodecInfo> codec_versions();

}  // namespace vantorel::adapters::codecs
