#include "adapters/codec_libraries.h"

#include <dlfcn.h>

#include <array>
#include <optional>

namespace vantorel::adapters::codecs {
namespace {

// Looks up each symbol of a table; false when the library or any symbol is missing. The
// handles stay open for the process: the tables point into them.
class Library {
 public:
  explicit Library(const char* file) : handle_(::dlopen(file, RTLD_NOW | RTLD_LOCAL)) {}
  bool loaded() const { return handle_ != nullptr; }

  template <class F>
  bool bind(F& slot, const char* symbol) {
    void* address = handle_ != nullptr ? ::dlsym(handle_, symbol) : nullptr;
    slot = reinterpret_cast<F>(address);
    return address != nullptr;
  }

 private:
  void* handle_;
};

std::optional<Zstd> load_zstd() {
  Library library("libzstd.so.1");
  Zstd api{};
  const bool all = library.bind(api.create_context, "ZSTD_createDCtx") &&
                   library.bind(api.free_context, "ZSTD_freeDCtx") &&
                   library.bind(api.decompress_stream, "ZSTD_decompressStream") &&
                   library.bind(api.decompress, "ZSTD_decompressDCtx") &&
                   library.bind(api.reset, "ZSTD_DCtx_reset") &&
                   library.bind(api.is_error, "ZSTD_isError") &&
                   library.bind(api.error_name, "ZSTD_getErrorName") &&
                   library.bind(api.error_code, "ZSTD_getErrorCode") &&
                   library.bind(api.frame_content_size, "ZSTD_getFrameContentSize") &&
                   library.bind(api.frame_compressed_size, "ZSTD_findFrameCompressedSize") &&
                   library.bind(api.stream_in_size, "ZSTD_DStreamInSize") &&
                   library.bind(api.stream_out_size, "ZSTD_DStreamOutSize") &&
                   library.bind(api.version, "ZSTD_versionString");
  if (!all) return std::nullopt;
  return api;
}

std::optional<Lz4> load_lz4() {
  Library library("liblz4.so.1");
  Lz4 api{};
  const bool all = library.bind(api.create_context, "LZ4F_createDecompressionContext") &&
                   library.bind(api.free_context, "LZ4F_freeDecompressionContext") &&
                   library.bind(api.decompress, "LZ4F_decompress") &&
                   library.bind(api.is_error, "LZ4F_isError") &&
                   library.bind(api.error_name, "LZ4F_getErrorName") &&
                   library.bind(api.version, "LZ4_versionString");
  if (!all) return std::nullopt;
  return api;
}

std::optional<Bz2> load_bz2() {
  Library library("libbz2.so.1.0");
  Bz2 api{};
  const bool all = library.bind(api.decompress_init, "BZ2_bzDecompressInit") &&
                   library.bind(api.decompress, "BZ2_bzDecompress") &&
                   library.bind(api.decompress_end, "BZ2_bzDecompressEnd") &&
                   library.bind(api.version, "BZ2_bzlibVersion");
  if (!all) return std::nullopt;
  return api;
}

struct Package {
  std::string_view codec;
  std::string_view library;
  std::string_view debian;
};
constexpr std::array kPackages{
    Package{"zstd", "libzstd.so.1", "libzstd1"},
    Package{"lz4", "liblz4.so.1", "liblz4-1"},
    Package{"bz2", "libbz2.so.1.0", "libbz2-1.0"},
};

// libbz2 follows its version with the release date: "1.0.8, 13-Jul-2019".
template <class T>
std::string version_of(const T* api) {
  if (api == nullptr) return {};
  const std::string_view version(api->version());
  return std::string(version.substr(0, version.find(',')));
}

}  // namespace

// Loaded once, by whichever thread asks first.
const Zstd* zstd() {
  static const std::optional<Zstd> api = load_zstd();
  return api ? &*api : nullptr;
}

const Lz4* lz4() {
  static const std::optional<Lz4> api = load_lz4();
  return api ? &*api : nullptr;
}

const Bz2* bz2() {
  static const std::optional<Bz2> api = load_bz2();
  return api ? &*api : nullptr;
}

std::string missing_library(std::string_view codec) {
  for (const Package& package : kPackages) {
    if (package.codec == codec) {
      return std::string(codec) + ": " + std::string(package.library) +
             " cannot be loaded; install it (Debian: apt-get install " +
             std::string(package.debian) + ")";
    }
  }
  return std::string(codec) + ": no library for this codec";
}

std::vector<CodecInfo> codec_versions() {
  return {{"zstd", version_of(zstd())}, {"lz4", version_of(lz4())}, {"bz2", version_of(bz2())}};
}

}  // namespace vantorel::adapters::codecs
