#include "input/input_stream.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

using varden::transcribe::InputStream;

namespace {

constexpr size_t kHead = InputStream::kHeadBytes;

unsigned char byte_at(uint64_t i) { return static_cast<unsigned char>((i * 7 + i / 251) & 0xFF); }

// Reads `count` bytes at `at` and says whether they are the input's.
::testing::AssertionResult reads(InputStream& in, uint64_t at, size_t count) {
  if (in.seek(static_cast<sf_count_t>(at), SEEK_SET) != static_cast<sf_count_t>(at))
    return ::testing::AssertionFailure() << "cannot seek to " << at;
  std::vector<unsigned char> got(count);
  const sf_count_t n = in.read(got.data(), static_cast<sf_count_t>(count));
  if (n != static_cast<sf_count_t>(count))
    return ::testing::AssertionFailure() << "read " << n << " of " << count << " at " << at;
  for (size_t i = 0; i < count; ++i)
    if (got[i] != byte_at(at + i)) return ::testing::AssertionFailure() << "wrong byte at " << at + i;
  return ::testing::AssertionSuccess();
}

// Runs `body` on standard input fed by a pipe with `total` bytes of the
// input, written in pieces as a writer would.
void on_pipe(size_t total, const std::function<void(InputStream&)>& body) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::thread writer([&] {
    signal(SIGPIPE, SIG_IGN);
    std::vector<unsigned char> all(total);
    for (size_t i = 0; i < total; ++i) all[i] = byte_at(i);
    for (size_t at = 0; at < total;) {
      const ssize_t n = write(p[1], all.data() + at, std::min<size_t>(5000, total - at));
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    close(p[1]);
  });
  const int saved = dup(STDIN_FILENO);
  dup2(p[0], STDIN_FILENO);
  close(p[0]);
  {
    InputStream in("-");
    body(in);
  }
  dup2(saved, STDIN_FILENO);  // also ends a writer that is not done
  close(saved);
  writer.join();
}

// The seekable stream a decoder expects, made of a pipe: the start is kept,
// a short step back works, a jump far ahead reads as the end without
// consuming anything, and the end is reached with every byte in order.
TEST(InputStream, APipeReadsLikeAFileWhereADecoderNeedsIt) {
  const size_t total = kHead * 3 / 2 + 12345;
  on_pipe(total, [&](InputStream& in) {
    EXPECT_FALSE(in.seekable());
    EXPECT_EQ(in.length(), SF_COUNT_MAX);
    EXPECT_EQ(in.seek(0, SEEK_END), -1);

    const auto head = in.head(100);
    ASSERT_EQ(head.size(), 100u);
    EXPECT_EQ(head[99], byte_at(99));
    EXPECT_EQ(in.tell(), 0);
    EXPECT_TRUE(reads(in, 0, 12));
    EXPECT_TRUE(reads(in, 4, 8));            // back, in the kept start
    EXPECT_TRUE(reads(in, kHead + 1000, 50)); // ahead, read through
    EXPECT_TRUE(reads(in, kHead + 200, 50));  // a short step back
    EXPECT_TRUE(reads(in, 44, 4));            // the start again
    EXPECT_EQ(in.seek(SF_COUNT_MAX - 65536, SEEK_SET), SF_COUNT_MAX - 65536);
    char far[16];
    EXPECT_EQ(in.read(far, sizeof far), 0);  // far ahead: the end, for now
    EXPECT_TRUE(reads(in, kHead + 1050, 100));

    std::vector<unsigned char> rest(total);
    const sf_count_t n = in.read(rest.data(), static_cast<sf_count_t>(rest.size()));
    EXPECT_EQ(static_cast<size_t>(n), total - (kHead + 1150));
    EXPECT_EQ(rest[static_cast<size_t>(n) - 1], byte_at(total - 1));
    EXPECT_EQ(in.read(rest.data(), 10), 0);
  });
}

// A decoder that jumped far ahead while opening and failed tries again:
// the same jump is then read through, the start (grown to hold what was
// jumped over) still reads, and a step back to bytes no longer held reads
// as the end, with a message that names the limits.
TEST(InputStream, AFarJumpIsReadThroughOnTheSecondTry) {
  on_pipe(kHead * 4, [&](InputStream& in) {
    EXPECT_FALSE(in.read_through()) << "nothing was refused yet";
    EXPECT_TRUE(reads(in, 0, 12));
    ASSERT_EQ(in.seek(kHead * 2, SEEK_SET), static_cast<sf_count_t>(kHead * 2));
    char byte;
    EXPECT_EQ(in.read(&byte, 1), 0);  // far ahead: the end, for now
    ASSERT_TRUE(in.read_through());
    EXPECT_EQ(in.tell(), 0);
    EXPECT_TRUE(reads(in, 0, 12));
    EXPECT_TRUE(reads(in, kHead * 2, 50));  // read through
    EXPECT_TRUE(reads(in, kHead + 5, 10));  // kept with the start
    EXPECT_EQ(in.lost(), "");
    in.opened();

    EXPECT_TRUE(reads(in, kHead * 2 + 300000, 10));  // ahead, the bytes between dropped
    ASSERT_EQ(in.seek(kHead * 2 + 100000, SEEK_SET), static_cast<sf_count_t>(kHead * 2 + 100000));
    EXPECT_EQ(in.read(&byte, 1), 0);
    EXPECT_NE(in.lost().find("the decoder went back to byte " + std::to_string(kHead * 2 + 100000) +
                             ", which a pipe no longer holds (it keeps its first 4 MiB, at most 32 MiB"),
              std::string::npos) << in.lost();
    EXPECT_FALSE(in.read_through()) << "once only";
  });
}

TEST(InputStream, AFileIsPassedThroughAndBadPathsAreRefused) {
  const std::string path = std::string(VARDEN_TEST_TMP) + "/input_stream_file.bin";
  {
    std::ofstream out(path, std::ios::binary);
    for (size_t i = 0; i < 5000; ++i) out.put(static_cast<char>(byte_at(i)));
  }
  InputStream in(path);
  EXPECT_TRUE(in.seekable());
  EXPECT_EQ(in.length(), 5000);
  EXPECT_EQ(in.seek(0, SEEK_END), 5000);
  EXPECT_TRUE(reads(in, 4000, 1000));
  EXPECT_EQ(in.head(10).size(), 10u);
  EXPECT_EQ(in.tell(), 5000) << "head() leaves the position alone";

  for (const auto& [bad, why] : {std::pair<std::string, std::string>{path + ".missing", "No such file"},
                                 {std::string(VARDEN_TEST_TMP), "it is a directory"}}) {
    try {
      InputStream refused(bad);
      ADD_FAILURE() << "opened " << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
    }
  }
}

}  // namespace
