// Where --output writes: a regular file (also through a symlink) is
// replaced whole only when the run succeeds; anything else is written
// directly.

#include "output/output_file.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <thread>

using namespace varden::transcribe;
namespace fs = std::filesystem;

namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string read_all(int fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class OutputFileTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::string(VARDEN_TEST_TMP) + "/output_file_" +
           testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // Files in the folder other than `keep`: a temporary file left behind.
  size_t others(const std::vector<std::string>& keep) const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_))
      n += std::find(keep.begin(), keep.end(), e.path().filename().string()) == keep.end();
    return n;
  }
  std::string dir_;
};

// Files that are replaced whole: the run writes "new", the file held "old".
// A failed run (no commit) leaves the old content and no temporary file; a
// successful one puts the new content where the path leads, keeping the
// file's mode and any symlink.
TEST_F(OutputFileTest, RegularFilesAndSymlinksAreReplacedOnlyOnSuccess) {
  struct Case {
    const char* what;
    std::function<void(const std::string& dir)> make;  // before the run
    const char* name;                                  // the path given
    const char* file;                                  // where the content lands
    mode_t mode;                                       // 0: the umask's
  };
  const Case cases[] = {
      {"a new file", [](const std::string&) {}, "out.txt", "out.txt", 0},
      {"an older file", [](const std::string& d) { std::ofstream(d + "/out.txt") << "old"; },
       "out.txt", "out.txt", 0644},
      {"a private file",
       [](const std::string& d) {
         std::ofstream(d + "/out.txt") << "old";
         chmod((d + "/out.txt").c_str(), 0600);
       },
       "out.txt", "out.txt", 0600},
      {"a symlink to a file in another folder",
       [](const std::string& d) {
         fs::create_directories(d + "/real");
         std::ofstream(d + "/real/out.txt") << "old";
         chmod((d + "/real/out.txt").c_str(), 0640);
         fs::create_symlink("real/out.txt", d + "/link");
       },
       "link", "real/out.txt", 0640},
      {"a symlink to a symlink to a file not written yet",
       [](const std::string& d) {
         fs::create_symlink("link2", d + "/link");
         fs::create_symlink(d + "/out.txt", d + "/link2");
       },
       "link", "out.txt", 0},
  };
  const mode_t mask = umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool succeed : {false, true}) {
      fs::remove_all(dir_);
      fs::create_directories(dir_);
      c.make(dir_);
      const std::string path = dir_ + "/" + c.name, file = dir_ + "/" + c.file;
      const bool existed = fs::exists(file);
      const std::vector<std::string> keep = {"real", "link", "link2", "out.txt"};
      {
        OutputFile out(path);
        out.write("new");
        if (succeed) out.commit();
      }
      EXPECT_EQ(others(keep), 0u) << "a temporary file was left behind";
      if (std::string(c.name) != c.file) EXPECT_TRUE(fs::is_symlink(path));
      if (!succeed) {
        EXPECT_EQ(fs::exists(file), existed);
        if (existed) EXPECT_EQ(read_text(file), "old");
        continue;
      }
      EXPECT_EQ(read_text(file), "new");
      EXPECT_EQ(mode_of(file), c.mode ? c.mode : 0644);
    }
  }
  umask(mask);
}

// Anything else is written where it is: a FIFO's reader gets the output and
// the FIFO stays; /dev/fd/N and /proc/self/fd/N write to the open file
// (also a process substitution's pipe), and what a failed run wrote stays.
TEST_F(OutputFileTest, OtherTargetsAreWrittenDirectly) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (bool succeed : {false, true}) {
    std::string got;
    std::thread reader([&] {
      const int fd = open(fifo.c_str(), O_RDONLY);
      got = read_all(fd);
      close(fd);
    });
    {
      OutputFile out(fifo);
      out.write("through the fifo");
      if (succeed) out.commit();
    }
    reader.join();
    EXPECT_EQ(got, "through the fifo");
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(others({"fifo"}), 0u);
  }

  for (const std::string prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    for (bool succeed : {false, true}) {
      SCOPED_TRACE(prefix);
      int p[2];
      ASSERT_EQ(pipe(p), 0);
      {
        OutputFile out(prefix + std::to_string(p[1]));
        out.write("through a pipe");
        if (succeed) out.commit();
      }
      close(p[1]);
      EXPECT_EQ(read_all(p[0]), "through a pipe");
      close(p[0]);
    }
  }

  // An open regular file is written at its own position, not replaced:
  // what it held before stays, as with a shell's >> redirection.
  const std::string log = dir_ + "/log";
  std::ofstream(log) << "earlier\n";
  const int fd = open(log.c_str(), O_WRONLY | O_APPEND);
  {
    OutputFile out("/dev/fd/" + std::to_string(fd));
    out.write("later\n");
    out.commit();
  }
  close(fd);
  EXPECT_EQ(read_text(log), "earlier\nlater\n");
}

constexpr const char* kAcl = "system.posix_acl_access";

// Gives `path` an access ACL that lets user 65533 read it, as setfacl would
// (the kernel's format: a version, then tag, permissions and id per entry),
// leaving its mode as it is (0640); false where the file system has none.
bool set_acl(const std::string& path) {
  std::string acl;
  auto put = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) acl += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  put(2, 4);
  const uint32_t entries[][3] = {{0x01, 6, 0xFFFFFFFF}, {0x02, 4, 65533}, {0x04, 4, 0xFFFFFFFF},
                                 {0x10, 4, 0xFFFFFFFF}, {0x20, 0, 0xFFFFFFFF}};
  for (const auto& e : entries) {
    put(e[0], 2);
    put(e[1], 2);
    put(e[2], 4);
  }
  return setxattr(path.c_str(), kAcl, acl.data(), acl.size(), 0) == 0;
}

// What `body` returns (an error message, or "" for none), run in a child
// process as the unprivileged user `uid` (root passes every permission check,
// so these cases need another user).
std::string as_user(uid_t uid, const std::function<std::string()>& body) {
  int p[2];
  if (pipe(p) != 0) return "no pipe";
  const pid_t child = fork();
  if (child == 0) {
    close(p[0]);
    std::string said = "cannot become the user";
    if (setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0) {
      try {
        said = body();
      } catch (const std::exception& e) {
        said = e.what();
      }
    }
    if (write(p[1], said.data(), said.size()) < 0) _exit(2);
    _exit(0);
  }
  close(p[1]);
  std::string said = read_all(p[0]);
  close(p[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return said;
}

// --output never replaces what a shell's redirection could not overwrite,
// and keeps what a redirection keeps: where a rename would change the file
// (a folder the user cannot write, another owner's file in a sticky folder,
// a file with a second hard link) the finished output is written into the
// file in place, and a failed run still leaves the old content. A read-only
// file of the user's own is refused before anything is written. The user's
// own file in the user's own folder is still replaced by rename.
TEST_F(OutputFileTest, TargetsAnotherUserCouldNotRenameAreWrittenInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to act as another user and make their files";
  const uid_t nobody = 65534;
  struct Case {
    const char* what;
    mode_t dir_mode;
    uid_t dir_owner, file_owner;
    mode_t file_mode;
    bool hard_link;
    const char* error;  // the constructor's, or nullptr
    bool renamed;       // a new inode holds the output
    bool acl = false;   // the file has an access ACL of its own
  };
  const Case cases[] = {
      {"a writable file in a folder the user cannot write", 0755, 0, 0, 0666, false, nullptr, false},
      {"another user's 0666 file in a sticky folder", 01777, 0, 0, 0666, false, nullptr, false},
      {"the user's own read-only file", 0777, 0, nobody, 0444, false, "Permission denied", false},
      {"a file with a second hard link", 0777, 0, nobody, 0644, true, nullptr, false},
      {"the user's own file in the user's own folder", 0755, nobody, nobody, 0640, false, nullptr, true},
      {"the user's own file with an ACL, in the user's own folder", 0755, nobody, nobody, 0640, false, nullptr,
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool succeed : {false, true}) {
      const std::string dir = dir_ + "/d", file = dir + "/out.txt";
      fs::remove_all(dir);
      fs::create_directories(dir);
      std::ofstream(file) << "old";
      ASSERT_EQ(chown(file.c_str(), c.file_owner, c.file_owner), 0);
      ASSERT_EQ(chmod(file.c_str(), c.file_mode), 0);
      if (c.hard_link) fs::create_hard_link(file, dir + "/other");
      if (c.acl && !set_acl(file)) {
        std::cout << "skipped: this file system takes no ACL\n";
        continue;
      }
      ASSERT_EQ(chown(dir.c_str(), c.dir_owner, c.dir_owner), 0);
      ASSERT_EQ(chmod(dir.c_str(), c.dir_mode), 0);
      struct stat before {};
      stat(file.c_str(), &before);

      const std::string error = as_user(nobody, [&]() -> std::string {
        OutputFile out(file);
        out.write("new");
        if (succeed) out.commit();
        return "";
      });
      struct stat after {};
      ASSERT_EQ(stat(file.c_str(), &after), 0);
      EXPECT_EQ(after.st_uid, c.file_owner);
      EXPECT_EQ(after.st_mode & 07777, c.file_mode);
      for (const auto& e : fs::directory_iterator(dir))
        EXPECT_TRUE(e.path().filename() == "out.txt" || e.path().filename() == "other")
            << "left behind: " << e.path();
      if (c.error) {
        EXPECT_EQ(error, "cannot write " + file + ": " + c.error);
        EXPECT_EQ(read_text(file), "old");
        continue;
      }
      EXPECT_EQ(error, "");
      EXPECT_EQ(read_text(file), succeed ? "new" : "old");
      EXPECT_EQ(after.st_ino != before.st_ino, succeed && c.renamed);
      if (c.acl) EXPECT_GT(getxattr(file.c_str(), kAcl, nullptr, 0), 0) << "the ACL is kept";
      if (c.hard_link) {
        EXPECT_EQ(after.st_nlink, 2u);
        EXPECT_EQ(read_text(dir + "/other"), succeed ? "new" : "old");
      }
    }
  }
}

TEST_F(OutputFileTest, ErrorsNameTheFile) {
  const std::string missing = dir_ + "/no/such/out.txt";
  const std::pair<std::string, std::string> cases[] = {
      {dir_, "cannot write " + dir_ + ": it is a directory"},
      {missing, "cannot write " + missing + ": No such file or directory"},
  };
  for (const auto& [path, message] : cases) {
    try {
      OutputFile out(path);
      ADD_FAILURE() << path << ": no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
}

}  // namespace
