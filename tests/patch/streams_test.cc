#include "patch/streams.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/patch_log.h"
#include "patch/format.h"
#include "support/temp_dir.h"
#include "tools/common/lzma_encoder.h"
#include "patch/session_params.h"

namespace brimvale::patch {
namespace {

using testing::ScopedChdir;
using testing::TempDir;

std::vector<uint8_t> TextLike(size_t size) {
  std::vector<uint8_t> data(size);
  std::mt19937 rng(7);
  const char* words[] = {"mesh ", "texture ", "zone ", "brimvale ", "\n", "0123 "};
  size_t i = 0;
  while (i < size) {
    const char* w = words[rng() % 6];
    for (; *w && i < size; ++w) data[i++] = static_cast<uint8_t>(*w);
  }
  return data;
}

std::vector<uint8_t> Noise(size_t size) {
  std::vector<uint8_t> data(size);
  std::mt19937 rng(11);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  return data;
}

std::vector<uint8_t> Encode(const std::vector<uint8_t>& data, bool end_mark) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(tools::lzma_encode_raw(data.data(), data.size(), {.level = 1, .end_mark = end_mark}, &out));
  return out;
}

std::vector<uint8_t> Gathered(const BufOutput& writer) {
  std::vector<uint8_t> out(writer.total);
  gather_chunks(&writer, out.data());
  return out;
}

// Decodes a stream held in memory into a chunk writer.
int DecodeMemory(const std::vector<uint8_t>& stream, uint64_t size, std::vector<uint8_t>* out) {
  FileReader reader = make_file_reader(stream.data(), nullptr, stream.size());
  BufOutput writer;
  EXPECT_EQ(open_buf_output(&writer), 0);
  int rc = decode_stream(&reader, &writer, size);
  *out = Gathered(writer);
  return rc;
}

// Runs Decode2 directly, to see its own result codes.
int RunDecode2(Reader* reader, Writer* writer, uint64_t size) {
  Byte props[LZMA_PROPS_SIZE] = {kLzmaPropsByte};
  Store32(props + 1, kLzmaDictionary);
  CLzmaDec decoder;
  LzmaDec_Construct(&decoder);
  ISzAlloc alloc = {[](void*, size_t n) { return std::malloc(n); }, [](void*, void* p) { std::free(p); }};
  EXPECT_EQ(LzmaDec_Allocate(&decoder, props, LZMA_PROPS_SIZE, &alloc), SZ_OK);
  int rc = Decode2(&decoder, writer, reader, size);
  LzmaDec_Free(&decoder, &alloc);
  return rc;
}

int RunDecode2(const std::vector<uint8_t>& stream, uint64_t size, std::vector<uint8_t>* out) {
  FileReader reader = make_file_reader(stream.data(), nullptr, stream.size());
  BufOutput writer;
  EXPECT_EQ(open_buf_output(&writer), 0);
  int rc = RunDecode2(&reader, &writer, size);
  if (out) *out = Gathered(writer);
  return rc;
}

class StreamsTest : public ::testing::Test {
 protected:
  void SetUp() override { create_patch_log(); }
  void TearDown() override { reset_patch_log_for_testing(); }
  TempDir dir_;
  ScopedChdir chdir_{dir_.path()};
};

// Sizes around the 256 KiB decode step and the smallest window (the window is sized to the
// output), both kinds of stream, both kinds of content.
TEST_F(StreamsTest, SdkStreamsDecodeToTheirContent) {
  const size_t step = 256 << 10;
  for (size_t size : {size_t{0}, size_t{1}, size_t{4000}, size_t{4095}, size_t{4096}, size_t{4097}, step - 1,
                      step, step + 1, 3 * step + 17}) {
    for (bool end_mark : {true, false}) {
      for (bool noise : {false, true}) {
        SCOPED_TRACE(::testing::Message()
                     << "size " << size << " end_mark " << end_mark << " noise " << noise);
        std::vector<uint8_t> data = noise ? Noise(size) : TextLike(size);
        std::vector<uint8_t> out;
        ASSERT_EQ(DecodeMemory(Encode(data, end_mark), size, &out), 0);
        EXPECT_EQ(out, data);
      }
    }
  }
}

// Streams made by independent encoders decode too, so the fixed properties are the real ones.
TEST_F(StreamsTest, IndependentEncodersAgree) {
  std::vector<uint8_t> data = TextLike(700000);
  dir_.Write("plain", std::string(data.begin(), data.end()));
  const std::string python =
      "/usr/bin/python3 -c \"import lzma,sys; "
      "f=[{'id':lzma.FILTER_LZMA1,'lc':3,'lp':0,'pb':2,'dict_size':16<<20}]; "
      "open('py.lzma','wb').write(lzma.compress(open('plain','rb').read(),format=lzma.FORMAT_RAW,filters=f))"
      "\"";
  ASSERT_EQ(std::system(python.c_str()), 0);
  ASSERT_EQ(std::system("xz --format=raw --lzma1=lc=3,lp=0,pb=2,dict=16MiB -c plain > xz.lzma"), 0);
  for (const char* name : {"py.lzma", "xz.lzma"}) {
    SCOPED_TRACE(name);
    std::string stream = dir_.Read(name);
    ASSERT_FALSE(stream.empty());
    std::vector<uint8_t> out;
    ASSERT_EQ(DecodeMemory(std::vector<uint8_t>(stream.begin(), stream.end()), data.size(), &out), 0);
    EXPECT_EQ(out, data);
  }
}

// A stream that ends before the expected size is a data error, whether or not it ends with an
// end mark and whichever finish mode the last step used.
TEST_F(StreamsTest, ShortStreamIsDataError) {
  const size_t step = 256 << 10;
  struct Case {
    size_t size;
    bool end_mark;
    uint64_t expected;
    size_t cut;  // bytes removed from the end of the stream
  } cases[] = {
      {1000, true, 1001, 0},                                  // end mark reached with output owed
      {1000, true, 1000 + step, 0},                           // same, last step in "any" mode
      {step * 2, true, step * 3, 0}, {1000, false, 2000, 0},  // no end mark, input runs out
      {100000, false, 100000, 64},                            // truncated stream
      {100000, true, 100000, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " -> " << c.expected << " cut " << c.cut);
    std::vector<uint8_t> stream = Encode(Noise(c.size), c.end_mark);
    stream.resize(stream.size() - c.cut);
    EXPECT_EQ(RunDecode2(stream, c.expected, nullptr), SZ_ERROR_DATA);
    std::vector<uint8_t> out;
    EXPECT_EQ(DecodeMemory(stream, c.expected, &out), -1);
  }
}

// A stream that goes on past the expected size is a data error too, also when the expected
// size is a whole number of decode steps (every step then fills its buffer).
TEST_F(StreamsTest, LongerStreamIsDataError) {
  const size_t step = 256 << 10;
  for (size_t expected : {size_t{1000}, step, step * 2}) {
    for (bool end_mark : {true, false}) {
      SCOPED_TRACE(::testing::Message() << expected << " + 1, end mark " << end_mark);
      std::vector<uint8_t> stream = Encode(TextLike(expected + 1), end_mark);
      EXPECT_EQ(RunDecode2(stream, expected, nullptr), SZ_ERROR_DATA);
    }
  }
}

// The expected size reached is success even when the end mark behind it is never consumed.
TEST_F(StreamsTest, ExactSizeSucceedsWithoutConsumingEndMark) {
  const size_t step = 256 << 10;
  for (size_t size : {size_t{5000}, step * 2}) {
    std::vector<uint8_t> data = TextLike(size);
    std::vector<uint8_t> stream = Encode(data, true);
    FileReader reader = make_file_reader(stream.data(), nullptr, stream.size());
    BufOutput writer;
    ASSERT_EQ(open_buf_output(&writer), 0);
    EXPECT_EQ(RunDecode2(&reader, &writer, size), 0);
    EXPECT_EQ(Gathered(writer), data);
  }
}

// A reader that fails after delivering part of the stream.
struct FailingReader : Reader {
  FileReader inner;
  size_t fail_after;
  size_t delivered = 0;
  int failure;
};
int FailingRead(Reader* base, void* buffer, size_t* size) {
  auto* r = static_cast<FailingReader*>(base);
  if (r->delivered >= r->fail_after) return r->failure;
  if (*size > 1000) *size = 1000;
  int rc = r->inner.read(&r->inner, buffer, size);
  r->delivered += *size;
  return rc;
}

TEST_F(StreamsTest, ReaderFailureEndsDecodeWithItsValue) {
  std::vector<uint8_t> stream = Encode(Noise(50000), true);
  FailingReader reader;
  reader.read = FailingRead;
  reader.inner = make_file_reader(stream.data(), nullptr, stream.size());
  reader.fail_after = 20000;
  reader.failure = 77;
  BufOutput writer;
  ASSERT_EQ(open_buf_output(&writer), 0);
  EXPECT_EQ(RunDecode2(&reader, &writer, 50000), 77);
  EXPECT_GT(writer.total, 0u);  // what was decoded stays for the caller to free

  reader.inner = make_file_reader(stream.data(), nullptr, stream.size());
  reader.delivered = 0;
  BufOutput second;
  ASSERT_EQ(open_buf_output(&second), 0);
  EXPECT_EQ(decode_stream(&reader, &second, 50000), -1);
}

// The file reader reads from the file's current position and fails with 31 on a short file.
TEST_F(StreamsTest, FileReaderBoundsAndFailure) {
  std::vector<uint8_t> data = TextLike(30000);
  std::vector<uint8_t> stream = Encode(data, false);
  std::string content = "HEADER";
  content.append(stream.begin(), stream.end());
  content += "TRAILER";
  dir_.Write("f", content);

  platform::File file =
      platform::File::Open("f", platform::Access::kRead, platform::Disposition::kOpenExisting);
  ASSERT_TRUE(file.Seek(6, platform::Whence::kBegin));
  FileReader reader = make_file_reader(nullptr, &file, stream.size());
  BufOutput writer;
  ASSERT_EQ(open_buf_output(&writer), 0);
  ASSERT_EQ(decode_stream(&reader, &writer, data.size()), 0);
  EXPECT_EQ(Gathered(writer), data);

  // A skip (null buffer) moves the file along.
  ASSERT_TRUE(file.Seek(0, platform::Whence::kBegin));
  FileReader skipper = make_file_reader(nullptr, &file, content.size());
  size_t n = 6;
  ASSERT_EQ(_read(&skipper, nullptr, &n), 0);
  char buf[6];
  n = 6;
  ASSERT_EQ(_read(&skipper, buf, &n), 0);
  EXPECT_EQ(std::string(buf, 6), content.substr(6, 6));

  // The range claims more than the file holds.
  ASSERT_TRUE(file.Seek(6, platform::Whence::kBegin));
  FileReader beyond = make_file_reader(nullptr, &file, content.size());
  std::vector<uint8_t> big(content.size());
  n = big.size();
  EXPECT_EQ(_read(&beyond, big.data(), &n), kResultReadFile);
  EXPECT_EQ(patch_log_recorded_code(), 31u);
  EXPECT_NE(dir_.Read("launcher.log").find("_read:"), std::string::npos);
}

TEST_F(StreamsTest, WriterBoundToFileTakesTheBytesDirectly) {
  std::vector<uint8_t> data = TextLike(600000);
  std::vector<uint8_t> stream = Encode(data, true);
  platform::File out =
      platform::File::Open("out", platform::Access::kReadWrite, platform::Disposition::kCreateAlways);
  ASSERT_TRUE(out.valid());
  ASSERT_TRUE(out.Write("xx", 2));  // decoding continues at the file's position
  FileReader reader = make_file_reader(stream.data(), nullptr, stream.size());
  BufOutput writer;
  ASSERT_EQ(open_buf_output(&writer), 0);
  writer.file = &out;
  ASSERT_EQ(decode_stream(&reader, &writer, data.size()), 0);
  EXPECT_EQ(writer.chunks[0].length, 0u);
  EXPECT_EQ(dir_.Read("out"), "xx" + std::string(data.begin(), data.end()));
}

size_t Refuse(Writer*, const void*, size_t) { return 0; }

TEST_F(StreamsTest, WriterRefusalAndCorruptData) {
  std::vector<uint8_t> stream = Encode(TextLike(1000), true);
  FileReader reader = make_file_reader(stream.data(), nullptr, stream.size());
  Writer refusing;
  refusing.write = Refuse;
  EXPECT_EQ(RunDecode2(&reader, &refusing, 1000), SZ_ERROR_WRITE);

  // A raw LZMA stream starts with a zero byte; anything else is refused by the decoder.
  std::vector<uint8_t> corrupt = Encode(Noise(20000), true);
  for (size_t i = 0; i < corrupt.size(); i += 3) corrupt[i] ^= 0x5A;
  corrupt[0] = 0xFF;
  int rc = RunDecode2(corrupt, 20000, nullptr);
  EXPECT_NE(rc, 0);
  EXPECT_EQ(rc, SZ_ERROR_DATA);
  EXPECT_EQ(patch_log_recorded_code(), 35u);
}

TEST_F(StreamsTest, CopyMovesEverythingAndFailsOnEitherSide) {
  std::vector<uint8_t> data = Noise(2500000);  // several 1,024,000-byte steps
  FileReader reader = make_file_reader(data.data(), nullptr, data.size());
  BufOutput writer;
  ASSERT_EQ(open_buf_output(&writer), 0);
  ASSERT_EQ(copy(&reader, &writer), 0);
  EXPECT_EQ(Gathered(writer), data);
  EXPECT_EQ(writer.chunks[3].length, 0u);

  reader = make_file_reader(data.data(), nullptr, data.size());
  Writer refusing;
  refusing.write = Refuse;
  EXPECT_EQ(copy(&reader, &refusing), -1);

  // A reader failure other than -1 (the file reader's 31) still fails the copy.
  FailingReader failing;
  failing.read = FailingRead;
  failing.inner = make_file_reader(data.data(), nullptr, data.size());
  failing.fail_after = 5000;
  failing.failure = 31;
  BufOutput second;
  ASSERT_EQ(open_buf_output(&second), 0);
  EXPECT_EQ(copy(&failing, &second), -1);
}

TEST_F(StreamsTest, ChunkWriterHoldsAtMost1023Chunks) {
  BufOutput writer;
  ASSERT_EQ(open_buf_output(&writer), 0);
  const uint8_t byte = 0x42;
  for (size_t i = 0; i < kMaxChunks; ++i) ASSERT_EQ(writer.write(&writer, &byte, 1), 1u) << i;
  EXPECT_EQ(writer.write(&writer, &byte, 1), 0u);
  EXPECT_EQ(writer.total, kMaxChunks);
  EXPECT_EQ(writer.chunks[kChunkSlots - 1].length, 0u);  // the last slot stays free
  free_chunks(&writer);
  EXPECT_EQ(writer.chunks, nullptr);
  EXPECT_EQ(writer.total, 0u);
  free_chunks(&writer);  // twice is harmless
}

}  // namespace
}  // namespace brimvale::patch
