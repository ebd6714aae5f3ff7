/*
 * Runs the file helpers against a real directory that is made and removed for each test, checking
 * contents, permission bits, left-over names and error texts. The three writers also run through
 * FaultyFileSys, which passes calls on to the system, logs them and injects one failure or a full
 * disk. A successful run first pins the sequence of calls, then the same write is repeated with
 * each call failing in turn. Path cleaning is tested apart, without the fixture, since it touches
 * no files.
 */
#include "base/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>

#include "base/file_sys.h"
#include "tests/support/temp_dir.h"

namespace tarvik {
namespace {

// A fresh directory (testing::TempDir) for each test, with the umask fixed at 022 while it runs.
class FileIOFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test builds paths from an
    // empty directory name, which would start at the root.
    ASSERT_FALSE(dir_.empty());
    // The umask belongs to the whole process and clears bits from the modes of new files and
    // directories, so the exact modes checked below hold only while it is known.
    oldMask_ = umask(022);
  }
  void TearDown() override {
    umask(oldMask_);
    std::error_code ec;
    // The error_code overload reports a failed removal through `ec` instead of throwing, so it
    // shows up as an ordinary test failure.
    std::filesystem::remove_all(dir_, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  std::string Path(std::string_view rel) const { return dir_ + "/" + std::string(rel); }
  // Files come out with mode 0600 unless they already exist. A failed assertion returns from Put
  // only; the calling test carries on.
  void Put(std::string_view rel, std::string_view data) { ASSERT_TRUE(WriteSecret(Path(rel), data)); }
  unsigned ModeOf(std::string_view rel) const {
    struct stat st {};
    EXPECT_EQ(stat(Path(rel).c_str(), &st), 0);
    // The mask keeps the permission, set-id and sticky bits and drops the file type: 0100644
    // becomes 0644. Because stat follows links, a link gives its target's mode.
    return st.st_mode & 07777;
  }
  // Names in the directory, so tests can see left-over temporary files.
  std::vector<std::string> Names(std::string_view rel = "") const {
    std::vector<std::string> out;
    auto entries = ListDir(rel.empty() ? dir_ : Path(rel));
    EXPECT_TRUE(entries.has_value());
    if (entries) {
      for (const auto& e : *entries) out.push_back(e.name);
    }
    return out;
  }

  // Must stay declared before dir_, whose initialiser calls tmp_.Path(): members are initialised
  // in order of declaration.
  testing::TempDir tmp_;
  const std::string dir_ = tmp_.Path();
  mode_t oldMask_ = 0;
};

using FileIO = FileIOFixture;

TEST_F(FileIO, ReadFileCapsAndReportsAbsence) {
  std::string big(200000, 'x');
  // The distinct ending shows that reading went on to the last of the 200004 bytes, well below the
  // default cap of 16777216.
  big += "tail";
  Put("big", big);
  EXPECT_EQ(ReadFile(Path("big")).value(), big);
  EXPECT_EQ(ReadFile(Path("big"), 10).value(), "xxxxxxxxxx");
  auto missing = ReadFile(Path("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrKind::kNotExist));
  EXPECT_EQ(missing.error().Text(), "open " + Path("nope") + ": No such file or directory");
}

TEST_F(FileIO, ReadFileRefusesToCutWhenAskedTo) {
  Put("ten", "0123456789");
  // The boundary lies at the file's own size of 10 bytes: a cap of 10 still holds the whole file,
  // while 9 would cut it and so must fail.
  struct Case {
    size_t cap;
    bool ok;
  } cases[] = {{11, true}, {10, true}, {9, false}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cap);
    auto r = ReadFile(Path("ten"), c.cap, OverCap::kFail);
    if (c.ok) {
      EXPECT_EQ(r.value(), "0123456789");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(),
                "read " + Path("ten") + ": file too large (over " + std::to_string(c.cap) + " bytes)");
    }
  }
}

TEST_F(FileIO, PseudoFilesReadPastTheirReportedSize) {
  // /proc files report size 0; reading must go on until end of file.
  auto self = ReadFile("/proc/self/status");
  ASSERT_TRUE(self.has_value());
  EXPECT_NE(self->find("Name:"), std::string::npos);
  // value_or("") makes an absent attribute and an empty one fail alike.
  EXPECT_NE(ReadAttr("/proc/self/stat").value_or(""), "");
  EXPECT_EQ(ReadAttr(Path("nope")), std::nullopt);
}

TEST_F(FileIO, PathsWithNulFail) {
  Put("a", "1");
  // The NUL is added as a counted string because a literal would end there. Handed to a system
  // call, this path would stop at the NUL and name the existing file "a", so an unchecked call
  // would read or overwrite it.
  std::string withNul = Path("a") + std::string(1, '\0') + "b";
  EXPECT_FALSE(ReadFile(withNul).has_value());
  EXPECT_EQ(ReadAttr(withNul), std::nullopt);
  EXPECT_FALSE(WriteSecret(withNul, "x").has_value());
  EXPECT_FALSE(WriteFileAtomic(withNul, "x").has_value());
  EXPECT_FALSE(CreateExclusive(withNul, "x").has_value());
  EXPECT_FALSE(Exists(withNul));
  EXPECT_EQ(ReadFile(Path("a")).value(), "1");  // the prefix before the NUL was never touched
}

TEST_F(FileIO, PrivateDirsAndSecrets) {
  ASSERT_EQ(mkdir(Path("shared").c_str(), 0755), 0);
  ASSERT_TRUE(MakePrivateDirs(Path("shared/a/b/")));
  EXPECT_EQ(ModeOf("shared"), 0755u);  // existing directories keep their mode
  EXPECT_EQ(ModeOf("shared/a"), 0700u);
  EXPECT_EQ(ModeOf("shared/a/b"), 0700u);
  EXPECT_TRUE(MakePrivateDirs(Path("shared/a")));
  Put("file", "x");
  // "file" is a regular file, so no directory can be made beneath it.
  EXPECT_FALSE(MakePrivateDirs(Path("file/sub")).has_value());

  ASSERT_TRUE(WriteSecret(Path("key"), "long secret"));
  EXPECT_EQ(ModeOf("key"), 0600u);
  ASSERT_EQ(chmod(Path("key").c_str(), 0640), 0);
  ASSERT_TRUE(WriteSecret(Path("key"), "short"));
  EXPECT_EQ(ModeOf("key"), 0640u);  // an existing file keeps its mode
  // "short" is shorter than "long secret", so a missing truncation would leave the old tail behind
  // it.
  EXPECT_EQ(ReadFile(Path("key")).value(), "short");

  // Every write to /dev/full fails with ENOSPC. The link lets WriteSecret reach the device through
  // a path in the test directory.
  if (access("/dev/full", W_OK) == 0) {  // a failed write is reported, not lost
    ASSERT_EQ(symlink("/dev/full", Path("full").c_str()), 0);
    auto r = WriteSecret(Path("full"), "x");
    ASSERT_FALSE(r.has_value());
    // rfind with position 0 can match only at the start, so this tests a prefix.
    EXPECT_EQ(r.error().Text().rfind("write ", 0), 0u);
  }
}

TEST_F(FileIO, AtomicWriteReplacesAndCleansUp) {
  Put("cert.pem", "old");
  ASSERT_TRUE(WriteFileAtomic(Path("cert.pem"), "new", 0644));
  EXPECT_EQ(ReadFile(Path("cert.pem")).value(), "new");
  EXPECT_EQ(ModeOf("cert.pem"), 0644u);
  ASSERT_TRUE(WriteFileAtomic(Path("key.pem"), "k"));
  EXPECT_EQ(ModeOf("key.pem"), 0600u);
  EXPECT_EQ(Names(), (std::vector<std::string>{"cert.pem", "key.pem"}));

  // The rename fails when the target is a non-empty directory: the temporary file must not stay behind.
  ASSERT_TRUE(MakePrivateDirs(Path("busy/inner")));
  EXPECT_FALSE(WriteFileAtomic(Path("busy"), "x").has_value());
  EXPECT_EQ(Names(), (std::vector<std::string>{"busy", "cert.pem", "key.pem"}));
}

TEST_F(FileIO, RemoveAtomicTempsTakesOnlyOurLeftovers) {
  ASSERT_TRUE(MakePrivateDirs(Path("conf/.tmp-aaaaaaaaaaaaaaaa")));  // a directory of that name stays
  Put("conf/.tmp-aaaaaaaaaaaaaaaa/inner", "x");
  Put("outside", "link target");
  ASSERT_EQ(symlink(Path("outside").c_str(), Path("conf/.tmp-bbbbbbbbbbbbbbbb").c_str()), 0);
  ASSERT_TRUE(MakePrivateDirs(Path("conf/clients")));
  Put("conf/clients/.tmp-0123456789abcdef", "only the directory itself is cleaned");
  // Each row that stays breaks one part of the form: upper-case digits, 15 digits, 17 digits, a
  // "g" among them, no leading dot, another prefix, no digits at all, or an unrelated name.
  struct Case {
    const char* name;
    bool removed;
  } cases[] = {
      {".tmp-0123456789abcdef", true}, {".tmp-fedcba9876543210", true},   {".tmp-0123456789ABCDEF", false},
      {".tmp-0123456789abcde", false}, {".tmp-0123456789abcdef0", false}, {".tmp-0123456789abcdeg", false},
      {"tmp-0123456789abcdef", false}, {".dl-0123456789abcdef", false},   {".tmp-", false},
      {"agent.json", false},
  };
  for (const auto& c : cases) Put(std::string("conf/") + c.name, "secret");

  ASSERT_TRUE(RemoveAtomicTemps(Path("conf")));
  // These three were made before the table's files: a directory and a link whose names do pass the
  // test, and a plain subdirectory.
  std::vector<std::string> want{".tmp-aaaaaaaaaaaaaaaa", ".tmp-bbbbbbbbbbbbbbbb", "clients"};
  for (const auto& c : cases) {
    if (!c.removed) want.push_back(c.name);
  }
  // ListDir returns names in byte order, which is also how std::string compares, so the expected
  // list is sorted the same way.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names("conf"), want);
  EXPECT_EQ(Names("conf/.tmp-aaaaaaaaaaaaaaaa"), std::vector<std::string>{"inner"});
  EXPECT_EQ(Names("conf/clients"), std::vector<std::string>{".tmp-0123456789abcdef"});
  EXPECT_EQ(ReadFile(Path("outside")).value(), "link target");
  EXPECT_TRUE(RemoveAtomicTemps(Path("missing")).error().Is(ErrKind::kNotExist));
}

// The cleanup must recognise the names the writer really makes: watch the directory while it writes.
TEST_F(FileIO, AtomicWriteTemporaryNamesAreRecognised) {
  // Non-blocking, so that a run with no events makes the read below fail at once instead of
  // hanging.
  int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  // The watch has to be in place before the first write. It asks for creations only, so the rename
  // onto key.pem, which counts as a move, adds no event.
  ASSERT_GE(inotify_add_watch(in, dir_.c_str(), IN_CREATE), 0);
  for (int i = 0; i < 8; i++) ASSERT_TRUE(WriteFileAtomic(Path("key.pem"), "k"));
  // Aligned because events are read in place through a cast pointer. A 21-character name with its
  // NUL is padded to 32 bytes, so an event takes 48 bytes and all eight take 384, which one read
  // can return.
  alignas(inotify_event) char buf[4096];
  ssize_t n = read(in, buf, sizeof buf);
  close(in);
  ASSERT_GT(n, 0);
  int created = 0;
  for (ssize_t off = 0; off < n;) {
    const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
    std::string name = ev->name;
    SCOPED_TRACE(name);
    EXPECT_TRUE(IsAtomicTempName(name));
    created++;
    // `len` counts the name with its NUL padding, so the header plus `len` leads to the next
    // event.
    off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
  }
  EXPECT_EQ(created, 8);  // one temporary file per write; the target only ever arrives by rename
}

TEST_F(FileIO, CreateExclusiveRefusesExisting) {
  ASSERT_TRUE(CreateExclusive(Path("client.pem"), "data"));
  EXPECT_EQ(ModeOf("client.pem"), 0600u);
  auto again = CreateExclusive(Path("client.pem"), "other");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrKind::kExist));
  EXPECT_EQ(ReadFile(Path("client.pem")).value(), "data");
}

// Makes the real calls, logging their names, except that call number `failAt` (counted from 0) fails with
// `err` without reaching the system (a failed close still releases its descriptor, as on Linux), and that
// with `diskBytes` set the disk holds only that many more bytes: the write that reaches the end stores
// what fits and reports the short count, every later write fails with ENOSPC.
class FaultyFileSys : public FileSys {
 public:
  // An index into `calls`: 0 is the first call made through this object. Unset means no call is
  // made to fail.
  std::optional<size_t> failAt;
  int err = EIO;
  std::optional<size_t> diskBytes;
  std::vector<std::string> calls;
  std::set<int> openFds;  // descriptors opened here and not yet closed

  int Open(const char* path, int flags, mode_t mode) override {
    if (fails("open")) return -1;
    int fd = RealFileSys().Open(path, flags, mode);
    // Only descriptors that were really opened are recorded, so whatever remains in the set after
    // a writer returns is a leak.
    if (fd >= 0) openFds.insert(fd);
    return fd;
  }
  ssize_t Write(int fd, const void* buf, size_t n) override {
    if (fails("write")) return -1;
    if (diskBytes) {
      if (*diskBytes == 0) {
        errno = ENOSPC;
        return -1;
      }
      // With 524288 bytes left, a write of 1048576 is passed on as 524288, and the caller sees
      // that short count. The next write finds 0 left and fails.
      n = std::min(n, *diskBytes);
    }
    ssize_t got = RealFileSys().Write(fd, buf, n);
    if (got > 0 && diskBytes) *diskBytes -= static_cast<size_t>(got);
    return got;
  }
  int Fsync(int fd) override { return fails("fsync") ? -1 : RealFileSys().Fsync(fd); }
  int Fchmod(int fd, mode_t mode) override { return fails("fchmod") ? -1 : RealFileSys().Fchmod(fd, mode); }
  int Close(int fd) override {
    // The failure is decided first but the real close runs regardless, so the test process leaks
    // no descriptor. errno is set after it, because the real call may change errno.
    bool failed = fails("close");
    openFds.erase(fd);
    int r = RealFileSys().Close(fd);
    if (failed) errno = err;
    return failed ? -1 : r;
  }
  int Rename(const char* from, const char* to) override {
    return fails("rename") ? -1 : RealFileSys().Rename(from, to);
  }
  int Unlink(const char* path) override { return fails("unlink") ? -1 : RealFileSys().Unlink(path); }

 private:
  bool fails(const char* call) {
    // Compared before this call is logged, so calls.size() is its own number. Later calls have
    // higher numbers and go through, which lets the writer's cleanup (unlink, close) really happen
    // after the injected failure.
    bool fail = failAt && calls.size() == *failAt;
    calls.emplace_back(call);
    // Set last, since growing the vector may allocate and disturb errno.
    if (fail) errno = err;
    return fail;
  }
};

// What each writer may leave at its destination when one of its calls fails.
enum class AfterFailure { kOldContent, kAbsent, kAnything };

TEST_F(FileIO, EveryFailingCallOfAWriterIsReportedAndCleanedUp) {
  const std::string data(100000, 'n');
  struct Case {
    const char* name;
    std::function<Result<void>(FileSys&, const std::string&)> write;
    const char* before;  // destination's content beforehand; nullptr: absent
    // The exact calls of a successful run, in order. Its size also bounds the failure loop, so a
    // writer that gains or loses a system call needs its row changed here.
    std::vector<std::string> calls;
    AfterFailure after;
  } cases[] = {
      {"atomic write over an old file", [&](FileSys& fs, const std::string& p) { return WriteFileAtomic(fs, p, data, 0644); },
       "old", {"open", "write", "fsync", "fchmod", "close", "rename"}, AfterFailure::kOldContent},
      {"atomic write of a new file", [&](FileSys& fs, const std::string& p) { return WriteFileAtomic(fs, p, data); },
       nullptr, {"open", "write", "fsync", "fchmod", "close", "rename"}, AfterFailure::kAbsent},
      {"exclusive creation", [&](FileSys& fs, const std::string& p) { return CreateExclusive(fs, p, data); },
       nullptr, {"open", "write", "close"}, AfterFailure::kAbsent},
      {"secret over an old file", [&](FileSys& fs, const std::string& p) { return WriteSecret(fs, p, data); },
       "old", {"open", "write", "close"}, AfterFailure::kAnything},
  };
  const std::string path = Path("cert.pem");
  // Gives each run the same starting point, whatever the last one left. It uses the real system
  // calls, so nothing here is counted in a FaultyFileSys log.
  auto reset = [&](const char* before) {
    std::filesystem::remove(path);
    if (before) Put("cert.pem", before);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset(c.before);
    // The run without failures comes first: only once its log matches the table does index n stand
    // for the call named in the trace.
    FaultyFileSys clean;
    ASSERT_TRUE(c.write(clean, path));
    ASSERT_EQ(clean.calls, c.calls);
    EXPECT_EQ(ReadFile(path).value_or(""), data);

    for (size_t n = 0; n < c.calls.size(); n++) {
      SCOPED_TRACE("failing " + c.calls[n]);
      reset(c.before);
      FaultyFileSys fs;
      fs.failAt = n;
      auto r = c.write(fs, path);
      ASSERT_FALSE(r.has_value());
      // The text of EIO, the default `err`, shows that the injected error is the one reported and
      // not one from the cleanup after it.
      EXPECT_NE(r.error().Text().find("Input/output error"), std::string::npos) << r.error().Text();
      EXPECT_TRUE(fs.openFds.empty()) << "a descriptor was left open";
      if (c.after == AfterFailure::kOldContent) {
        // The fallback text tells a vanished file from one that was emptied. For kAnything no
        // content is checked, but the name list below still expects the file to exist.
        EXPECT_EQ(ReadFile(path).value_or("(absent)"), c.before);
      } else if (c.after == AfterFailure::kAbsent) {
        EXPECT_FALSE(Exists(path));
      }
      // No temporary file stays behind.
      EXPECT_EQ(Names(), c.after == AfterFailure::kAbsent ? std::vector<std::string>{}
                                                          : std::vector<std::string>{"cert.pem"});
    }
  }
}

TEST_F(FileIO, DiskFillingHalfwayThroughAnAtomicWriteKeepsTheOldFile) {
  Put("cert.pem", "old");
  const std::string data(1 << 20, 'n');
  FaultyFileSys fs;
  // Half of 1048576 bytes: the first write stores 524288 and the second finds the disk full.
  fs.diskBytes = data.size() / 2;
  auto r = WriteFileAtomic(fs, Path("cert.pem"), data);
  ASSERT_FALSE(r.has_value());
  // The message names the temporary file, the one being written, and not the target.
  EXPECT_EQ(r.error().Text().rfind("write " + dir_ + "/.tmp-", 0), 0u) << r.error().Text();
  EXPECT_NE(r.error().Text().find("No space left on device"), std::string::npos) << r.error().Text();
  // The short write was taken and the rest retried, which then failed: nothing after it was attempted.
  EXPECT_EQ(fs.calls, (std::vector<std::string>{"open", "write", "write", "unlink", "close"}));
  EXPECT_EQ(ReadFile(Path("cert.pem")).value(), "old");
  EXPECT_EQ(Names(), std::vector<std::string>{"cert.pem"});
  EXPECT_TRUE(fs.openFds.empty());
}

TEST_F(FileIO, InterruptedOpenAndWriteAreRetried) {
  for (size_t n : {0, 1}) {  // the open, the first write
    SCOPED_TRACE(n);
    FaultyFileSys fs;
    // Only the one numbered call fails. The retry gets the next number and succeeds, so a writer
    // that gave up on EINTR would fail the assertion below.
    fs.failAt = n;
    fs.err = EINTR;
    ASSERT_TRUE(WriteFileAtomic(fs, Path("cert.pem"), "new"));
    EXPECT_EQ(ReadFile(Path("cert.pem")).value(), "new");
    EXPECT_EQ(Names(), std::vector<std::string>{"cert.pem"});
  }
}

TEST_F(FileIO, ListDirFollowsLinksForTypes) {
  ASSERT_TRUE(MakePrivateDirs(Path("d/sub")));
  Put("d/b", "");
  Put("d/B", "");
  // The target is relative to the link's own directory, so it resolves to d/sub and the entry
  // counts as a directory.
  ASSERT_EQ(symlink("sub", Path("d/link").c_str()), 0);
  auto entries = ListDir(Path("d"));
  ASSERT_TRUE(entries.has_value());
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& e : *entries) got.emplace_back(e.name, e.isDir);
  // In byte order "B" (0x42) comes before "b" (0x62).
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"B", false}, {"b", false}, {"link", true},
                                                           {"sub", true}}));
  EXPECT_TRUE(ListDir(Path("none")).error().Is(ErrKind::kNotExist));
  // The stored target comes back as written, not resolved to a full path.
  EXPECT_EQ(ReadLink(Path("d/link")), "sub");
  EXPECT_EQ(ReadLink(Path("d/b")), std::nullopt);
}

TEST_F(FileIO, GlobOrdersByComponent) {
  // Chosen to tell sorting by level from sorting whole paths: '-' precedes '/', so whole paths
  // would put tile1-x/ before tile1/, while by component "tile1" comes first as the shorter name.
  for (auto d : {"tile1", "tile1-x", "tile10", "tile2", ".tile3", "other"}) {
    ASSERT_TRUE(MakePrivateDirs(Path(d)));
    Put(std::string(d) + "/gt_cur_freq_mhz", "1");
  }
  Put("tile2x", "plain file, not a directory");
  ASSERT_TRUE(MakePrivateDirs(Path("locked")));
  Put("locked/gt_cur_freq_mhz", "1");
  ASSERT_EQ(chmod(Path("locked").c_str(), 0), 0);

  std::vector<std::string> want;
  for (auto d : {".tile3", "tile1", "tile1-x", "tile10", "tile2"}) want.push_back(Path(d) + "/gt_cur_freq_mhz");
  EXPECT_EQ(Glob(dir_ + "/*tile*/gt_*"), want);
  // The doubled slash does not appear in the results, and '?' takes exactly one character, which
  // leaves out tile10 and tile1-x.
  EXPECT_EQ(Glob(dir_ + "//tile?/gt_cur_freq_mhz"),
            (std::vector<std::string>{Path("tile1/gt_cur_freq_mhz"), Path("tile2/gt_cur_freq_mhz")}));
  // The last component matches files as well as directories, hence tile2x; [!1] rules out tile1,
  // tile1-x and tile10.
  EXPECT_EQ(Glob(dir_ + "/tile[!1]*"), (std::vector<std::string>{Path("tile2"), Path("tile2x")}));
  EXPECT_EQ(Glob(dir_ + "/tile1/gt_cur_freq_mhz"), std::vector<std::string>{Path("tile1/gt_cur_freq_mhz")});
  EXPECT_EQ(Glob(dir_ + "/*/missing*"), std::vector<std::string>{});
  // A pattern without a match gives an empty list, not the pattern itself as in a shell.
  EXPECT_EQ(Glob(dir_ + "/nope"), std::vector<std::string>{});
  // Root is not held back by permission bits and would list the locked directory.
  if (geteuid() != 0) {
    EXPECT_EQ(Glob(dir_ + "/lock*/*"), std::vector<std::string>{});
  }
  // Restored so that TearDown can list and remove the directory when not running as root.
  ASSERT_EQ(chmod(Path("locked").c_str(), 0700), 0);
}

TEST_F(FileIO, PruneDirKeepsTheNewest) {
  // Five entries with modification times 1..5 s after the epoch, one of them a directory.
  for (int i = 1; i <= 5; ++i) {
    std::string name = "e" + std::to_string(i);
    if (i == 3) {
      ASSERT_EQ(mkdir(Path(name).c_str(), 0700), 0);
    } else {
      Put(name, "x");
    }
    // Access time, then modification time. They are set after the entry is made, because writing
    // its content would bring the modification time up to now.
    struct timespec times[2] = {{i, 0}, {i, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, Path(name).c_str(), times, 0), 0);
  }
  PruneDir(dir_, 5);  // at most `keep` entries: nothing to do
  EXPECT_EQ(Names().size(), 5u);
  PruneDir(dir_, 2);
  // e3 goes as well, showing that an empty directory is pruned like a file.
  EXPECT_EQ(Names(), (std::vector<std::string>{"e4", "e5"}));
  PruneDir(Path("absent"), 0);  // an unlistable directory is left alone
}

TEST(Paths, JoinAndClean) {
  // Worked through: "a//b" and "../c" join to "a//b/../c", where ".." cancels "b" and leaves
  // "a/c". A ".." with nothing left to cancel is kept in a relative path ("a/../.." gives "..")
  // and dropped at the root ("/.." gives "/").
  struct Case {
    std::string_view a, b;
    std::string want;
  } cases[] = {
      {"a//b", "../c", "a/c"},
      {"/a/b/", "c/", "/a/b/c"},
      {"a/../..", "", ".."},
      {"", "//a//b/", "/a/b"},
      {"", "", ""},
      {"/base", "theme/../../etc", "/etc"},
      {"./x/./y/", "", "x/y"},
      {"../../a/../b", "", "../../b"},
      {"/..", "", "/"},
      {"a", "..", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(JoinPath({c.a, c.b}), c.want);
  }
  EXPECT_EQ(JoinPath({"/", "..", "x"}), "/x");
  // Cleaning an empty path gives ".", whereas joining only empty parts gives an empty string, as
  // in the table above.
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("/"), "/");
}

}  // namespace
}  // namespace tarvik
