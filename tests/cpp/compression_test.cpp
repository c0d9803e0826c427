#include "adapters/compression.h"

#include "adapters/storage.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vantorel::adapters {
namespace {

// Frames written by the zstd, lz4 and bzip2 tools.
// "vantorel chunk " * 300, from a file (content size in the header).
constexpr std::string_view kZstdSized =
    "28b52ffd649410bd00007876616e746f72656c206368756e6b2001008221fdac033b1935eb";
// The same from a pipe (no content size).
constexpr std::string_view kZstdUnsized =
    "28b52ffd0458bd00007876616e746f72656c206368756e6b2001008221fdac033b1935eb";
// "vantorel chunk " * 20000, from a pipe: grows the output past its first guess.
constexpr std::string_view kZstdLarge =
    "28b52ffd0458bc00007876616e746f72656c206368756e6b200100eeff92cf3a4c0000086e0100fcff3910024d00"
    "00086f0100dc131d08018de42463";
constexpr std::string_view kLz4 =
    "04224d186440a72b000000ff0076616e746f72656c206368756e6b200f00ffffffffffffffffffffffffffffffff"
    "ff7e5068756e6b200000000081017591";
// bzip2 streams of "vantorel chunk " * 300 and * 20000.
constexpr std::string_view kBz2 =
    "425a68393141592653594c5b01cc0008c9918040002a4d970020007040340014aa8c6a6d1ea9a291a29185238291"
    "e148d148d948eca46148d948c2918523a29185236523f8bb9229c2848262d80e60";
constexpr std::string_view kBz2Large =
    "425a68393141592653590c748d2c0249ef918040002a4d97003000b80806800806800295518d4da3d53408546810"
    "a8c042a38042a3c042a3408546c10a8ec10a8c042a36085460215180854740854602151b042a3f8bb9229c284806"
    "3a469600";

std::vector<std::byte> from_hex(std::string_view hex) {
  std::vector<std::byte> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::byte>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

std::string repeated(size_t times) {
  std::string text;
  for (size_t i = 0; i < times; ++i) text += "vantorel chunk ";
  return text;
}

std::string as_text(const std::vector<std::byte>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

using Decompress = std::expected<void, Status> (*)(std::span<const std::byte>,
                                                   std::vector<std::byte>&, uint64_t, uint64_t);

TEST(CompressionTest, DecompressesWhateverTheSizeHint) {
  struct Case {
    const char* name;
    Decompress decompress;
    std::string_view hex;
    size_t repeats;
    uint64_t size_hint;
  };
  const Case cases[] = {
      {"zstd sized", zstd_decompress, kZstdSized, 300, 0},
      {"zstd unsized", zstd_decompress, kZstdUnsized, 300, 0},
      {"zstd exact hint", zstd_decompress, kZstdSized, 300, 4500},
      {"zstd hint too small", zstd_decompress, kZstdUnsized, 300, 10},
      {"zstd large", zstd_decompress, kZstdLarge, 20000, 0},
      {"lz4", lz4_decompress, kLz4, 300, 0},
      {"lz4 hint too small", lz4_decompress, kLz4, 300, 7},
      {"bz2", bz2_decompress, kBz2, 300, 0},
      {"bz2 large", bz2_decompress, kBz2Large, 20000, 0},
      {"bz2 hint too small", bz2_decompress, kBz2Large, 20000, 10},
  };
  std::vector<std::byte> out(3, std::byte{0x55});  // stale contents are replaced
  for (const Case& c : cases) {
    const auto result = c.decompress(from_hex(c.hex), out, c.size_hint, 1 << 20);
    ASSERT_TRUE(result) << c.name << ": " << result.error().message();
    EXPECT_EQ(as_text(out), repeated(c.repeats)) << c.name;
  }
}

TEST(CompressionTest, ConcatenatedFramesFormOneStream) {
  const std::pair<Decompress, std::string_view> codecs[] = {{zstd_decompress, kZstdSized},
                                                            {bz2_decompress, kBz2}};
  for (const auto& [decompress, hex] : codecs) {
    std::vector<std::byte> input = from_hex(hex);
    const std::vector<std::byte> second = from_hex(hex);
    input.insert(input.end(), second.begin(), second.end());
    std::vector<std::byte> out;
    ASSERT_TRUE(decompress(input, out, 0, 1 << 20)) << hex;
    EXPECT_EQ(as_text(out), repeated(600)) << hex;
  }
}

TEST(CompressionTest, BadInputIsAnErrorNeverAPartialResult) {
  struct Case {
    const char* name;
    Decompress decompress;
    std::vector<std::byte> input;
    uint64_t max_size;
    std::string_view reason_part;
  };
  std::vector<std::byte> zstd_cut = from_hex(kZstdLarge);
  zstd_cut.resize(zstd_cut.size() - 6);
  std::vector<std::byte> lz4_cut = from_hex(kLz4);
  lz4_cut.resize(lz4_cut.size() - 8);
  std::vector<std::byte> zstd_trailing = from_hex(kZstdSized);
  zstd_trailing.push_back(std::byte{0x01});
  std::vector<std::byte> bz2_cut = from_hex(kBz2Large);
  bz2_cut.resize(bz2_cut.size() - 10);
  std::vector<std::byte> bz2_flipped = from_hex(kBz2Large);
  bz2_flipped[40] ^= std::byte{0x10};
  std::vector<std::byte> bz2_trailing = from_hex(kBz2);
  bz2_trailing.push_back(std::byte{0x01});
  const Case cases[] = {
      {"zstd truncated", zstd_decompress, zstd_cut, 1 << 20, "zstd"},
      {"lz4 truncated", lz4_decompress, lz4_cut, 1 << 20, "lz4"},
      {"zstd empty", zstd_decompress, {}, 1 << 20, "zstd"},
      {"zstd garbage", zstd_decompress, from_hex("0102030405060708"), 1 << 20, "zstd"},
      {"lz4 garbage", lz4_decompress, from_hex("0102030405060708"), 1 << 20, "lz4"},
      {"zstd trailing byte", zstd_decompress, zstd_trailing, 1 << 20, "zstd"},
      {"zstd over the limit", zstd_decompress, from_hex(kZstdLarge), 100000, "exceeds 100000"},
      {"lz4 over the limit", lz4_decompress, from_hex(kLz4), 4499, "exceeds 4499"},
      {"bz2 truncated", bz2_decompress, bz2_cut, 1 << 20, "bz2: truncated"},
      {"bz2 corrupt", bz2_decompress, bz2_flipped, 1 << 20, "bz2: corrupt"},
      {"bz2 garbage", bz2_decompress, from_hex("0102030405060708"), 1 << 20, "bz2: not bz2"},
      {"bz2 trailing byte", bz2_decompress, bz2_trailing, 1 << 20, "bz2"},
      {"bz2 empty", bz2_decompress, {}, 1 << 20, "bz2: truncated"},
      {"bz2 over the limit", bz2_decompress, from_hex(kBz2), 4499, "exceeds 4499"},
  };
  for (const Case& c : cases) {
    std::vector<std::byte> out(5);
    const auto result = c.decompress(c.input, out, 0, c.max_size);
    ASSERT_FALSE(result) << c.name;
    EXPECT_NE(result.error().message().find(c.reason_part), std::string::npos)
        << c.name << ": " << result.error().message();
    EXPECT_EQ(result.error().message().find('\n'), std::string::npos) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
  }
}

class TemporaryFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "compression-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    const char* previous = std::getenv("TMPDIR");
    if (previous != nullptr) previous_tmpdir_ = previous;
    ::setenv("TMPDIR", (folder_ / "tmp").c_str(), 1);
    std::filesystem::create_directory(folder_ / "tmp");
  }
  void TearDown() override {
    if (previous_tmpdir_) {
      ::setenv("TMPDIR", previous_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::filesystem::remove_all(folder_);
  }
  std::filesystem::path write(const std::string& name, const std::vector<std::byte>& bytes) {
    const auto path = folder_ / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  size_t temporaries() const {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder_ / "tmp"),
                                             std::filesystem::directory_iterator()));
  }

  std::filesystem::path folder_;
  std::optional<std::string> previous_tmpdir_;
};

TEST_F(TemporaryFolder, FileIsStreamedIntoATemporaryInTheTemporaryFolder) {
  const auto source = write("bag.db3.zstd", from_hex(kZstdLarge));
  const auto temporary = zstd_decompress_file_to_temporary(source.string());
  ASSERT_TRUE(temporary) << temporary.error().message();
  EXPECT_EQ(std::filesystem::path(temporary->path()).parent_path(), folder_ / "tmp");
  std::ifstream in(temporary->path(), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, repeated(20000));
}

TEST_F(TemporaryFolder, FailedFileDecompressionLeavesNoTemporary) {
  std::vector<std::byte> cut = from_hex(kZstdLarge);
  cut.resize(cut.size() - 6);
  const std::filesystem::path sources[] = {write("cut.zstd", cut),
                                           write("garbage.zstd", from_hex("28b52ffd00ff00ff")),
                                           write("empty.zstd", {}), folder_ / "missing.zstd"};
  for (const auto& source : sources) {
    const auto temporary = zstd_decompress_file_to_temporary(source.string());
    EXPECT_FALSE(temporary) << source;
    EXPECT_EQ(temporaries(), 0u) << source;
  }
}

// A zstd frame of `blocks` RLE blocks of 128 KiB zeros, without a content size: a few bytes
// that inflate to megabytes.
std::vector<std::byte> zeros_frame(size_t blocks) {
  std::vector<std::byte> frame = from_hex("28b52ffd0038");  // no content size, 128 KiB window
  for (size_t i = 0; i < blocks; ++i) {
    const uint32_t header = (i + 1 == blocks ? 1u : 0u) | (1u << 1) | (131072u << 3);
    for (int b = 0; b < 3; ++b) frame.push_back(static_cast<std::byte>(header >> (8 * b)));
    frame.push_back(std::byte{0});
  }
  return frame;
}

class Asked final : public Interruption {
 public:
  bool requested() const override { return true; }
};

TEST_F(TemporaryFolder, LongDecompressionsStopWhenAskedAndLeaveNothing) {
  const std::vector<std::byte> frame = zeros_frame(512);  // 64 MiB
  const uint64_t size = uint64_t{64} << 20;
  const Asked asked;
  ZstdDecompressor decompressor;
  std::vector<std::byte> out;
  ASSERT_TRUE(decompressor.decompress(frame, out, size, size));
  EXPECT_EQ(out.size(), size);
  const auto stopped = decompressor.decompress(frame, out, size, size, &asked);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code(), Status::Code::kInterrupted);

  const auto source = write("zeros.mcap.zstd", frame);
  const auto file = zstd_decompress_file_to_temporary(source.string(), UINT64_MAX, &asked);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().code(), Status::Code::kInterrupted);
  const auto over = zstd_decompress_file_to_temporary(source.string(), size - 1);
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().message().find("decompresses to more than 67 MB"), std::string::npos)
      << over.error().message();
  EXPECT_EQ(temporaries(), 0u);
}

TEST_F(TemporaryFolder, AFileWhoseEndFillsTheLastOutputBufferIsWhole) {
  // 128 KiB blocks: the frame ends exactly as an output buffer fills.
  const auto source = write("zeros.db3.zstd", zeros_frame(3));
  const auto copy = zstd_decompress_file_to_temporary(source.string());
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_EQ(std::filesystem::file_size(copy->path()), 3u * 131072u);
}

TEST_F(TemporaryFolder, CopiesNoProcessHoldsAreRemovedByTheNextCopyAndNoOtherFile) {
  const auto source = write("bag.db3.zstd", from_hex(kZstdLarge));
  auto held = zstd_decompress_file_to_temporary(source.string());
  ASSERT_TRUE(held) << held.error().message();
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5);
  std::filesystem::last_write_time(held->path(), old);
  // A dead process's copy (nobody holds its lock), a young one, and a file of another name.
  const auto tmp = folder_ / "tmp";
  for (const char* name : {"vantorel-copy-dead00", "vantorel-copy-young0", "notes-copy-dead00"}) {
    std::ofstream(tmp / name) << "left";
  }
  std::filesystem::last_write_time(tmp / "vantorel-copy-dead00", old);
  std::filesystem::last_write_time(tmp / "notes-copy-dead00", old);
  const auto next = zstd_decompress_file_to_temporary(source.string());
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_FALSE(std::filesystem::exists(tmp / "vantorel-copy-dead00"));
  EXPECT_TRUE(std::filesystem::exists(tmp / "vantorel-copy-young0"));
  EXPECT_TRUE(std::filesystem::exists(tmp / "notes-copy-dead00"));
  EXPECT_TRUE(std::filesystem::exists(held->path()));  // in use, however old
}

}  // namespace
}  // namespace vantorel::adapters
