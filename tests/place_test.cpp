#include "place.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "atomic_file.h"
#include "fs.h"
#include "rule.h"
#include "test_util.h"

namespace plim {
namespace {

using test::exists;
using test::read_file;
using test::ScopedTempDir;
using test::write_file;

struct Applied {
  bool ok = false;
  std::string out;    // what apply printed on its stream
  std::string error;  // the full form of the error, empty on success
};

// Applies `rule` as the only rule of a run, or within `run`.
Applied apply_rule(const Rule& rule, const std::string& name = "r", ApplyRun* run = nullptr) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  ApplyRun alone;
  Status status = rule.apply(name, out, run != nullptr ? *run : alone);
  std::fclose(out);
  Applied result{status.ok(), std::string(buffer, size), status.ok() ? "" : status.error().full()};
  std::free(buffer);
  return result;
}

std::string canonical(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr)
    return "";
  std::string text(resolved);
  std::free(resolved);
  return text;
}

std::string link_content(const std::string& path) {
  char buffer[4096];
  ssize_t length = readlink(path.c_str(), buffer, sizeof buffer);
  return length < 0 ? "" : std::string(buffer, static_cast<std::size_t>(length));
}

mode_t mode_bits(const std::string& path) {
  struct stat info {};
  EXPECT_TRUE(test::os_ok(stat(path.c_str(), &info), "stat " + path));
  return info.st_mode & 07777;
}

// Sets the umask for one test and restores it afterwards.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : saved_(umask(mask)) {}
  ~UmaskScope() { umask(saved_); }

 private:
  mode_t saved_;
};

// Something placed in the temporary directory before a rule is applied.
struct Entry {
  enum Kind { file, link, dir, fifo } kind;
  std::string path;     // under the temporary directory
  std::string content;  // file content, or link content with "@" for the directory
};

struct ApplyCase {
  const char* label;
  RuleMode mode;
  std::vector<Entry> entries;
  std::string src;  // under the temporary directory unless absolute
  std::string dst;
  // "@" stands for the canonical temporary directory.
  std::string out;
  std::string error;
};

std::string fill(const std::string& text, const std::string& root) {
  std::string result;
  for (char c : text) {
    if (c == '@') {
      result += root;
    } else {
      result += c;
    }
  }
  return result;
}

const char kNotRegular[] =
    "the source path is neither a regular file nor a symlink to a regular file";

std::vector<ApplyCase> apply_cases() {
  using RM = RuleMode;
  const Entry source{Entry::file, "s", "source\n"};
  return {
      // link, target absent
      {"link new", RM::link, {source}, "s", "t", "Linkto: [r] > @/t\n", ""},
      {"link new in missing dirs", RM::link, {source}, "s", "a/b/t", "Linkto: [r] > @/a/b/t\n", ""},
      {"link to a directory",
       RM::link,
       {{Entry::dir, "d", ""}},
       "d",
       "t",
       "Linkto: [r] > @/t\n",
       ""},
      {"link to the end of a chain",
       RM::link,
       {source, {Entry::link, "l1", "l2"}, {Entry::link, "l2", "s"}},
       "l1",
       "t",
       "Linkto: [r] > @/t\n",
       ""},
      {"link through a linked directory and ..",
       RM::link,
       {{Entry::dir, "real", ""}, {Entry::file, "real/s", "x"}, {Entry::link, "alias", "real"}},
       "alias/../real/.//s",
       "t",
       "Linkto: [r] > @/t\n",
       ""},
      {"link over a dangling link",
       RM::link,
       {source, {Entry::link, "t", "@/gone"}},
       "s",
       "t",
       "",
       "Skiped: [r] @/t: File exists (os error 17)"},
      {"link below a file",
       RM::link,
       {source, {Entry::file, "f", "x"}},
       "s",
       "f/sub/t",
       "",
       "Skiped: [r] @/f/sub/t: Not a directory (os error 20)"},
      {"link whose parent is a file",
       RM::link,
       {source, {Entry::file, "f", "x"}},
       "s",
       "f/t",
       "",
       "Skiped: [r] @/f/t: File exists (os error 17)"},
      {"link without source",
       RM::link,
       {},
       "missing",
       "t",
       "",
       "Skiped: [r] source @/missing not exists"},
      // link, target present
      {"link already placed",
       RM::link,
       {source, {Entry::link, "t", "@/s"}},
       "s",
       "t",
       "Linked: [r]\n",
       ""},
      {"link with doubled slash",
       RM::link,
       {source, {Entry::link, "t", "@//s"}},
       "s",
       "t",
       "Linked: [r]\n",
       ""},
      {"link with trailing slash and dot",
       RM::link,
       {{Entry::dir, "d", ""}, {Entry::link, "t", "@/./d/"}},
       "d",
       "t",
       "Linked: [r]\n",
       ""},
      {"link to a file with a trailing slash leads nowhere",
       RM::link,
       {source, {Entry::link, "t", "@/s/"}},
       "s",
       "t",
       "",
       "Skiped: [r] @/t: File exists (os error 17)"},
      {"link with relative content",
       RM::link,
       {source, {Entry::link, "t", "s"}},
       "s",
       "t",
       "",
       "Skiped: [r] target @/t exists"},
      {"link through ..",
       RM::link,
       {source, {Entry::dir, "d", ""}, {Entry::link, "t", "@/d/../s"}},
       "s",
       "t",
       "",
       "Skiped: [r] target @/t exists"},
      {"link to another file",
       RM::link,
       {source, {Entry::file, "o", "other"}, {Entry::link, "t", "@/o"}},
       "s",
       "t",
       "",
       "Skiped: [r] target @/t exists"},
      {"link over a file",
       RM::link,
       {source, {Entry::file, "t", "source\n"}},
       "s",
       "t",
       "",
       "Skiped: [r] target @/t exists"},
      {"link over a directory",
       RM::link,
       {source, {Entry::dir, "t", ""}},
       "s",
       "t",
       "",
       "Skiped: [r] target @/t exists"},
      {"link onto itself", RM::link, {source}, "s", "s", "", "Skiped: [r] target @/s exists"},
      // copy, target absent
      {"copy new", RM::copy, {source}, "s", "t", "Copyto: [r] > @/t\n", ""},
      {"copy new in missing dirs", RM::copy, {source}, "s", "a/b/t", "Copyto: [r] > @/a/b/t\n", ""},
      {"copy the end of a chain",
       RM::copy,
       {source, {Entry::link, "l1", "l2"}, {Entry::link, "l2", "s"}},
       "l1",
       "t",
       "Copyto: [r] > @/t\n",
       ""},
      {"copy an empty file",
       RM::copy,
       {{Entry::file, "s", ""}},
       "s",
       "t",
       "Copyto: [r] > @/t\n",
       ""},
      {"copy over a dangling link",
       RM::copy,
       {source, {Entry::link, "t", "@/gone"}},
       "s",
       "t",
       "",
       "Skiped: [r] @/t: File exists (os error 17)"},
      {"copy a directory",
       RM::copy,
       {{Entry::dir, "d", ""}},
       "d",
       "p/t",
       "",
       std::string("Skiped: [r] @/p/t: ") + kNotRegular},
      {"copy a named pipe",
       RM::copy,
       {{Entry::fifo, "s", ""}},
       "s",
       "t",
       "",
       std::string("Skiped: [r] @/t: ") + kNotRegular},
      {"copy an endless device",
       RM::copy,
       {},
       "/dev/zero",
       "t",
       "",
       std::string("Skiped: [r] @/t: ") + kNotRegular},
      {"copy below a file",
       RM::copy,
       {source, {Entry::file, "f", "x"}},
       "s",
       "f/sub/t",
       "",
       "Skiped: [r] @/f/sub/t: Not a directory (os error 20)"},
      {"copy without source",
       RM::copy,
       {},
       "missing",
       "t",
       "",
       "Skiped: [r] source @/missing not exists"},
      // copy, target present
      {"copy already placed",
       RM::copy,
       {source, {Entry::file, "t", "source\n"}},
       "s",
       "t",
       "Copied: [r]\n",
       ""},
      {"copy of two empty files",
       RM::copy,
       {{Entry::file, "s", ""}, {Entry::file, "t", ""}},
       "s",
       "t",
       "Copied: [r]\n",
       ""},
      {"copy onto itself", RM::copy, {source}, "s", "s", "Copied: [r]\n", ""},
      {"copy over other contents",
       RM::copy,
       {source, {Entry::file, "t", "source!"}},
       "s",
       "t",
       "",
       "Skiped: [r] target @/t exists"},
      {"copy of empty over non-empty",
       RM::copy,
       {{Entry::file, "s", ""}, {Entry::file, "t", "x"}},
       "s",
       "t",
       "",
       "Skiped: [r] target @/t exists"},
      {"copy of non-empty over empty",
       RM::copy,
       {source, {Entry::file, "t", ""}},
       "s",
       "t",
       "",
       "Skiped: [r] target @/t exists"},
      {"copy over a link to the source",
       RM::copy,
       {source, {Entry::link, "t", "@/s"}},
       "s",
       "t",
       "",
       "Skiped: [r] target @/t exists"},
      {"copy over a directory",
       RM::copy,
       {source, {Entry::dir, "t", ""}},
       "s",
       "t",
       "",
       "Skiped: [r] target @/t exists"},
      {"copy a directory over a file",
       RM::copy,
       {{Entry::dir, "d", ""}, {Entry::file, "t", ""}},
       "d",
       "t",
       "",
       "Skiped: [r] target @/t exists"},
      {"copy over a named pipe",
       RM::copy,
       {source, {Entry::fifo, "t", ""}},
       "s",
       "t",
       "",
       "Skiped: [r] target @/t exists"},
      {"copy a named pipe over a file",
       RM::copy,
       {{Entry::fifo, "s", ""}, {Entry::file, "t", ""}},
       "s",
       "t",
       "",
       "Skiped: [r] target @/t exists"},
      {"copy an endless device onto itself",
       RM::copy,
       {},
       "/dev/zero",
       "/dev/zero",
       "",
       "Skiped: [r] target /dev/zero exists"},
  };
}

void place(const Entry& entry, const std::string& root) {
  std::string path = root + "/" + entry.path;
  switch (entry.kind) {
    case Entry::file:
      write_file(path, entry.content);
      break;
    case Entry::link:
      ASSERT_TRUE(
          test::os_ok(symlink(fill(entry.content, root).c_str(), path.c_str()), "symlink " + path));
      break;
    case Entry::dir:
      ASSERT_TRUE(test::os_ok(mkdir(path.c_str(), 0755), "mkdir " + path));
      break;
    case Entry::fifo:
      ASSERT_TRUE(test::os_ok(mkfifo(path.c_str(), 0644), "mkfifo " + path));
      break;
  }
}

// Whatever existed before apply must be exactly as it was.
void expect_unchanged(const Entry& entry, const std::string& root) {
  std::string path = root + "/" + entry.path;
  struct stat info {};
  ASSERT_EQ(lstat(path.c_str(), &info), 0) << path;
  switch (entry.kind) {
    case Entry::file:
      EXPECT_TRUE(S_ISREG(info.st_mode)) << path;
      EXPECT_EQ(read_file(path), entry.content) << path;
      break;
    case Entry::link:
      EXPECT_EQ(link_content(path), fill(entry.content, root)) << path;
      break;
    case Entry::dir:
      EXPECT_TRUE(S_ISDIR(info.st_mode)) << path;
      break;
    case Entry::fifo:
      EXPECT_TRUE(S_ISFIFO(info.st_mode)) << path;
      break;
  }
}

TEST(RuleApplyTest, BranchesAndTheirMessages) {
  for (const ApplyCase& c : apply_cases()) {
    SCOPED_TRACE(c.label);
    ScopedTempDir tmp;
    const std::string root = canonical(tmp.path());
    for (const Entry& entry : c.entries)
      place(entry, root);
    auto under_root = [&](const std::string& path) {
      return path.front() == '/' ? path : root + "/" + path;
    };
    Rule rule{under_root(c.src), under_root(c.dst), c.mode};

    Applied applied = apply_rule(rule);

    EXPECT_EQ(applied.out, fill(c.out, root));
    EXPECT_EQ(applied.error, fill(c.error, root));
    EXPECT_EQ(applied.ok, c.error.empty());
    for (const Entry& entry : c.entries)
      expect_unchanged(entry, root);
    if (c.out.rfind("Linkto", 0) == 0) {
      EXPECT_EQ(link_content(rule.dst), canonical(rule.src));
    }
    if (c.out.rfind("Copyto", 0) == 0) {
      struct stat info {};
      ASSERT_EQ(lstat(rule.dst.c_str(), &info), 0);
      EXPECT_TRUE(S_ISREG(info.st_mode));
      EXPECT_EQ(read_file(rule.dst), read_file(rule.src));
    }
  }
}

class RuleApplyFixture : public ::testing::Test {
 protected:
  std::string at(const std::string& relative) const { return root_ + "/" + relative; }

  ScopedTempDir tmp_;
  std::string root_ = canonical(tmp_.path());
};

TEST_F(RuleApplyFixture, RelativeSourceLinksToItsAbsolutePath) {
  write_file(at("s"), "x");
  std::string saved = canonical(".");
  ASSERT_EQ(chdir(root_.c_str()), 0);
  Applied applied = apply_rule(Rule{"./s", "t", RuleMode::link});
  Applied again = apply_rule(Rule{"s", "t", RuleMode::link});
  ASSERT_EQ(chdir(saved.c_str()), 0);

  EXPECT_EQ(applied.out, "Linkto: [r] > t\n");
  EXPECT_EQ(link_content(at("t")), at("s"));
  EXPECT_EQ(again.out, "Linked: [r]\n");
}

TEST_F(RuleApplyFixture, MissingDirectoriesGetFullBitsLessUmask) {
  UmaskScope mask(027);
  write_file(at("s"), "x");
  ASSERT_EQ(mkdir(at("a").c_str(), 0700), 0);

  EXPECT_TRUE(apply_rule(Rule{at("s"), at("a/b//c/./t"), RuleMode::link}).ok);
  EXPECT_TRUE(apply_rule(Rule{at("s"), at("x/y/t"), RuleMode::copy}).ok);

  EXPECT_EQ(mode_bits(at("a")), 0700u) << "an existing directory is left alone";
  EXPECT_EQ(mode_bits(at("a/b")), 0750u);
  EXPECT_EQ(mode_bits(at("a/b/c")), 0750u);
  EXPECT_EQ(link_content(at("a/b/c/t")), at("s"));
  EXPECT_EQ(mode_bits(at("x")), 0750u);
  EXPECT_EQ(mode_bits(at("x/y")), 0750u);
}

TEST_F(RuleApplyFixture, MissingSourceCreatesNothing) {
  for (RuleMode mode : {RuleMode::link, RuleMode::copy}) {
    Applied applied = apply_rule(Rule{at("missing"), at("d/t"), mode});
    EXPECT_EQ(applied.error, "Skiped: [r] source " + at("missing") + " not exists");
    EXPECT_FALSE(exists(at("d")));
  }
}

TEST_F(RuleApplyFixture, SourceMessageReplacesInvalidUtf8) {
  Applied applied = apply_rule(Rule{at("a\xff\xe2\x82"), at("t"), RuleMode::link});
  EXPECT_EQ(applied.error, "Skiped: [r] source " + at("a\xEF\xBF\xBD\xEF\xBF\xBD") + " not exists");
}

TEST_F(RuleApplyFixture, CopyTakesContentsAndPermissionBits) {
  UmaskScope mask(077);
  std::string big;
  for (int i = 0; i < 300000; ++i)
    big += static_cast<char>('a' + (i * 7) % 26);
  struct Source {
    const char* name;
    std::string content;
    mode_t bits;
  };
  for (const Source& source : {Source{"plain", "x\n", 0644}, Source{"big", big, 0751},
                               Source{"readonly", "r", 0400}, Source{"open", "", 0777}}) {
    SCOPED_TRACE(source.name);
    std::string src = at(source.name);
    std::string dst = at(std::string("copies/") + source.name);
    write_file(src, source.content);
    ASSERT_EQ(chmod(src.c_str(), source.bits), 0);

    EXPECT_EQ(apply_rule(Rule{src, dst, RuleMode::copy}).out, "Copyto: [r] > " + dst + "\n");
    EXPECT_EQ(read_file(dst), source.content);
    EXPECT_EQ(mode_bits(dst), source.bits);
    EXPECT_EQ(apply_rule(Rule{src, dst, RuleMode::copy}).out, "Copied: [r]\n");
  }
}

TEST_F(RuleApplyFixture, ChangedSourceLeavesOldCopy) {
  write_file(at("s"), "one");
  ASSERT_TRUE(apply_rule(Rule{at("s"), at("t"), RuleMode::copy}).ok);
  write_file(at("s"), "two");
  EXPECT_EQ(apply_rule(Rule{at("s"), at("t"), RuleMode::copy}).error,
            "Skiped: [r] target " + at("t") + " exists");
  EXPECT_EQ(read_file(at("t")), "one");
}

TEST_F(RuleApplyFixture, DanglingTargetLinkIsNeverWrittenThrough) {
  write_file(at("s"), "x");
  ASSERT_EQ(symlink(at("gone").c_str(), at("t").c_str()), 0);
  EXPECT_FALSE(apply_rule(Rule{at("s"), at("t"), RuleMode::copy}).ok);
  EXPECT_FALSE(exists(at("gone")));
}

TEST_F(RuleApplyFixture, PathWithNulByteNamesNoFile) {
  write_file(at("s"), "x");
  std::string dst = at("t") + std::string(1, '\0') + "x";
  for (RuleMode mode : {RuleMode::link, RuleMode::copy}) {
    Applied applied = apply_rule(Rule{at("s"), dst, mode});
    EXPECT_EQ(applied.error, "Skiped: [r] " + dst + ": Invalid argument (os error 22)");
    EXPECT_FALSE(exists(at("t")));
  }
}

TEST_F(RuleApplyFixture, NamesAndPathsArePrintedRaw) {
  write_file(at("s"), "x");
  EXPECT_EQ(apply_rule(Rule{at("s"), at("t ä"), RuleMode::link}, "my rule]").out,
            "Linkto: [my rule]] > " + at("t ä") + "\n");
}

// Runs `body` in a child process and gives the text it returns; `status` is
// the child's wait status. `body` may end the child with _exit(2) to say
// that what it needs cannot be made here.
std::string in_child(const std::function<std::string()>& body, int& status) {
  int pipe_fds[2];
  EXPECT_EQ(test::make_pipe(pipe_fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    std::string report = body();
    ssize_t written = write(pipe_fds[1], report.data(), report.size());
    _exit(written == static_cast<ssize_t>(report.size()) ? 0 : 3);
  }
  close(pipe_fds[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    report.append(buffer, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return report;
}

// A copy cut short by the file size limit must not leave a partial file.
TEST_F(RuleApplyFixture, FailedCopyRemovesItsPartialFile) {
  std::string content(1 << 20, 'z');
  write_file(at("s"), content);
  int status = 0;
  std::string report = in_child(
      [&] {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{64 * 1024, 64 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        Applied applied = apply_rule(Rule{at("s"), at("d/t"), RuleMode::copy});
        return applied.out + "|" + applied.error;
      },
      status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(report, "|Skiped: [r] " + at("d/t") + ": File too large (os error 27)");
  EXPECT_FALSE(exists(at("d/t")));
  EXPECT_TRUE(exists(at("d"))) << "directories made before the copy stay";
  EXPECT_EQ(apply_rule(Rule{at("s"), at("d/t"), RuleMode::copy}).out,
            "Copyto: [r] > " + at("d/t") + "\n");
  EXPECT_EQ(read_file(at("d/t")), content);
}

// Root copying another user's set-id program must not make a root-owned
// set-id program of it: each set-id bit stays only where the copy keeps that
// owner or group. An ordinary user's copy of their own set-id program keeps
// its bits, though any write by that user clears them.
TEST_F(RuleApplyFixture, CopyKeepsSetIdBitsOnlyForTheSameOwnerAndGroup) {
  if (!test::running_as_root())
    GTEST_SKIP() << "giving the source another owner needs root";
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(at("copies").c_str(), 0777), 0);
  ASSERT_EQ(chmod(at("copies").c_str(), 0777), 0);
  struct Case {
    const char* name;
    uid_t uid;
    gid_t gid;
    mode_t bits;
    mode_t copied;
    bool by_owner = false;  // copied by the source's owner, not by root
  };
  for (const Case& c :
       {Case{"other user", 65534, 65534, 06755, 0755}, Case{"other group", 0, 65534, 06755, 04755},
        Case{"other user, same group", 65534, 0, 06711, 02711},
        Case{"same owner", 0, 0, 06755, 06755},
        Case{"sticky and plain bits", 65534, 65534, 01754, 01754},
        Case{"own file of a user", 65534, 65534, 04755, 04755, true}}) {
    SCOPED_TRACE(c.name);
    std::string src = at(c.name);
    std::string dst = at(std::string("copies/") + c.name);
    write_file(src, "#!/bin/sh\n");
    ASSERT_EQ(chown(src.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(chmod(src.c_str(), c.bits), 0);

    if (c.by_owner) {
      int status = 0;
      std::string error = in_child(
          [&] {
            if (setgroups(0, nullptr) != 0 || setgid(c.gid) != 0 || setuid(c.uid) != 0)
              return std::string("cannot become the owner");
            return apply_rule(Rule{src, dst, RuleMode::copy}).error;
          },
          status);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      EXPECT_EQ(error, "");
    } else {
      EXPECT_TRUE(apply_rule(Rule{src, dst, RuleMode::copy}).ok);
    }
    EXPECT_EQ(mode_bits(dst), c.copied);
    EXPECT_EQ(mode_bits(src), c.bits);
  }
}

// A sparse source of a gigabyte, a few blocks of data, is copied in well
// under a second into a copy as sparse, and found the same as fast. The
// portable build, which cannot see holes, reads the whole gigabyte: there
// only the copy's room is checked.
TEST_F(RuleApplyFixture, SparseSourceStaysSparseAndComparesFast) {
  const std::string src = at("sparse");
  const std::string dst = at("sparse copy");
  {
    const int fd = open(src.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t{1} << 30), 0);
    ASSERT_EQ(pwrite(fd, "start", 5, 0), 5);
    ASSERT_EQ(pwrite(fd, "middle", 6, off_t{1} << 29), 6);
    close(fd);
  }
  struct stat source {};
  ASSERT_EQ(stat(src.c_str(), &source), 0);
  if (source.st_blocks > 1024)
    GTEST_SKIP() << "this file system keeps no holes";
  for (const char* line : {"Copyto: [r] > ", "Copied: [r]"}) {
    SCOPED_TRACE(line);
    const auto start = std::chrono::steady_clock::now();
    const Applied applied = apply_rule(Rule{src, dst, RuleMode::copy});
    if (test::kLinuxCalls) {
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    }
    EXPECT_EQ(applied.out.rfind(line, 0), 0u) << applied.out << applied.error;
  }
  struct stat copy {};
  ASSERT_EQ(stat(dst.c_str(), &copy), 0);
  EXPECT_EQ(copy.st_size, off_t{1} << 30);
  EXPECT_LE(copy.st_blocks, 1024) << "a copy of holes takes no room";
}

// A copy of another user's file gets the source's bits less this run's
// umask, as cp gives them, so that a source open to all gives no one else
// write access to the copy; a copy of the user's own file keeps its bits.
TEST_F(RuleApplyFixture, CopyOfAnotherUsersFileTakesTheUmask) {
  if (!test::running_as_root())
    GTEST_SKIP() << "giving the source another owner needs root";
  struct Case {
    const char* name;
    uid_t owner;
    mode_t bits;
    mode_t mask;
    mode_t copied;
  };
  for (const Case& c : {Case{"another's, open to all, umask 077", 65534, 0777, 077, 0700},
                        Case{"another's, open to all, umask 022", 65534, 0777, 022, 0755},
                        Case{"another's, read-only", 65534, 0444, 022, 0444},
                        Case{"own, open to all, umask 077", 0, 0777, 077, 0777}}) {
    SCOPED_TRACE(c.name);
    UmaskScope mask(c.mask);
    const std::string src = at(c.name);
    const std::string dst = at(std::string(c.name) + " copy");
    write_file(src, "alias ll='ls -l'\n");
    ASSERT_EQ(chown(src.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(chmod(src.c_str(), c.bits), 0);
    EXPECT_TRUE(apply_rule(Rule{src, dst, RuleMode::copy}).ok);
    EXPECT_EQ(mode_bits(dst), c.copied);
  }
}

// A source reached through another mount namespace (the /proc/PID/root of a
// container) has no canonical form here: the link holds the text as stored,
// and both the link and a copy work.
TEST_F(RuleApplyFixture, SourceInAnotherMountNamespaceIsUsedAsStored) {
  if (!test::running_as_root())
    GTEST_SKIP() << "making a mount namespace needs root";
  ASSERT_EQ(mkdir(at("mnt").c_str(), 0755), 0);
  int ready[2];
  int hold[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(hold), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    close(hold[1]);
    char done = '2';
    if (test::private_mount_namespace() == 0 && test::mount_tmpfs(at("mnt"), "") == 0) {
      int fd = open(at("mnt/s").c_str(), O_WRONLY | O_CREAT, 0644);
      // Closed: a file held open for writing is not copied.
      done = fd >= 0 && write(fd, "inside\n", 7) == 7 && close(fd) == 0 ? '0' : '1';
    }
    if (write(ready[1], &done, 1) != 1)
      _exit(1);
    char byte;
    while (read(hold[0], &byte, 1) > 0) {
    }
    _exit(0);
  }
  close(ready[1]);
  close(hold[0]);
  char done = '1';
  ASSERT_EQ(read(ready[0], &done, 1), 1);
  close(ready[0]);
  const std::string src = "/proc/" + std::to_string(pid) + "/root" + at("mnt/s");
  Applied linked = apply_rule(Rule{src, at("t"), RuleMode::link});
  Applied again = apply_rule(Rule{src, at("t"), RuleMode::link});
  Applied copied = apply_rule(Rule{src, at("c"), RuleMode::copy});
  std::string through_link = exists(at("t")) ? read_file(at("t")) : "";
  close(hold[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (done == '2')
    GTEST_SKIP() << "cannot mount a tmpfs in a new mount namespace here";
  ASSERT_EQ(done, '0');

  EXPECT_EQ(linked.out, "Linkto: [r] > " + at("t") + "\n");
  EXPECT_EQ(link_content(at("t")), src);
  EXPECT_EQ(through_link, "inside\n");
  EXPECT_EQ(again.out, "Linked: [r]\n");
  EXPECT_EQ(copied.out, "Copyto: [r] > " + at("c") + "\n");
  EXPECT_EQ(read_file(at("c")), "inside\n");
}

// A target's folder is reached through as many symbolic links as the
// kernel follows, and the target is then looked at in that folder; one link
// more fails the rule.
TEST_F(RuleApplyFixture, TargetFolderAtTheSymbolicLinkLimit) {
  write_file(at("s"), "x");
  ASSERT_EQ(mkdir(at("deep").c_str(), 0755), 0);
  ASSERT_EQ(symlink("deep", at("hop1").c_str()), 0);
  for (int i = 2; i <= 41; ++i) {
    std::string link = at("hop" + std::to_string(i));
    ASSERT_EQ(symlink(("hop" + std::to_string(i - 1)).c_str(), link.c_str()), 0);
  }
  ASSERT_EQ(symlink(at("s").c_str(), at("deep/t").c_str()), 0);

  EXPECT_EQ(apply_rule(Rule{at("s"), at("hop40/t"), RuleMode::link}).out, "Linked: [r]\n");
  EXPECT_EQ(apply_rule(Rule{at("s"), at("hop41/t"), RuleMode::link}).error,
            "Skiped: [r] " + at("hop41/t") + ": Too many levels of symbolic links (os error 40)");
}

// A terminal met as a source or target must not become the controlling
// terminal of a process that has none.
TEST_F(RuleApplyFixture, TerminalIsNeverTakenAsControllingTerminal) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (setsid() < 0 || master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
      _exit(2);
    std::string terminal = ptsname(master);
    write_file(at("s"), "x");
    apply_rule(Rule{terminal, at("copy"), RuleMode::copy});
    apply_rule(Rule{at("s"), terminal, RuleMode::copy});
    apply_rule(Rule{terminal, terminal, RuleMode::copy});
    apply_rule(Rule{terminal, at("link"), RuleMode::link});
    int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
    _exit(tty < 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a controlling terminal was taken; 2: no terminal";
}

TEST(PathsEqualTest, ComparesComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  for (const Case& c : std::vector<Case>{
           {"/a/b", "/a/b", true},
           {"/a//b", "/a/b", true},
           {"/a//b", "//a/b", true},
           {"/a/b/", "/a/b", true},
           {"//a", "/a", true},
           {"/", "//", true},
           {"/a/./b/.", "/a/b", true},
           {"a/.", "a", true},
           {"././a", "./a", true},
           {".", "./", true},
           {"", "", true},
           {"./a", "a", false},
           {"", ".", false},
           {"/a", "a", false},
           {"/a/../b", "/b", false},
           {"/a/b", "/a/c", false},
           {"/a/b", "/a/b/c", false},
           {"/a/b", "/A/b", false},
       }) {
    EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << '"' << c.a << "\" vs \"" << c.b << '"';
    EXPECT_EQ(paths_equal(c.b, c.a), c.equal) << '"' << c.b << "\" vs \"" << c.a << '"';
  }
}

TEST(FilesIdenticalTest, ComparesWholeContents) {
  ScopedTempDir tmp;
  std::string page(4096, 'p');
  struct Case {
    const char* label;
    std::string a;
    std::string b;
    bool identical;
  };
  for (const Case& c : std::vector<Case>{
           {"both empty", "", "", true},
           {"empty and one byte", "", "x", false},
           {"one full chunk", page, page, true},
           {"many chunks", page + page + page + "tail", page + page + page + "tail", true},
           {"one byte more after full chunks", page + page, page + page + "x", false},
           {"last byte differs", page + page + "ab", page + page + "ac", false},
           {"first byte differs", "a" + page, "b" + page, false},
       }) {
    SCOPED_TRACE(c.label);
    write_file(tmp / "a", c.a);
    write_file(tmp / "b", c.b);
    int a = open((tmp / "a").c_str(), O_RDONLY);
    int b = open((tmp / "b").c_str(), O_RDONLY);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(files_identical(a, b), c.identical);
    close(a);
    close(b);
  }
}

TEST(FilesIdenticalTest, FailedReadCountsAsDifferent) {
  ScopedTempDir tmp;
  write_file(tmp / "a", "");
  int a = open((tmp / "a").c_str(), O_RDONLY);
  int write_only = open((tmp / "a").c_str(), O_WRONLY);
  EXPECT_FALSE(files_identical(a, write_only));
  EXPECT_FALSE(files_identical(write_only, a));
  close(a);
  close(write_only);
}

// Rule::apply against a plain reference: the steps of placing a rule written
// out in their documented order (realpath, stat of the source, stat of the
// target, then the branch), with no shortcut and no production helper, over
// generated trees. Both must print the same lines, fail with the same texts
// and leave the same files. Every shortcut in Rule::apply has to keep this
// green, as root and as an ordinary user.

struct Outcome {
  std::string out;  // progress lines
  std::string err;  // full forms of the errors, one a line
};

std::string os_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

// `text` with each invalid UTF-8 sequence (a lead byte and as many of the
// continuation bytes it may take as follow) replaced by U+FFFD.
std::string with_replacement_characters(const std::string& text) {
  std::string result;
  for (std::size_t i = 0; i < text.size();) {
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    unsigned char lead = byte(i);
    std::size_t length = lead < 0x80                    ? 1
                         : lead >= 0xC2 && lead <= 0xDF ? 2
                         : lead >= 0xE0 && lead <= 0xEF ? 3
                         : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                        : 0;
    std::size_t good = length == 0 ? 0 : 1;
    while (good > 0 && good < length && i + good < text.size()) {
      unsigned char next = byte(i + good);
      unsigned char low = 0x80;
      unsigned char high = 0xBF;
      if (good == 1) {
        low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
      }
      if (next < low || next > high)
        break;
      ++good;
    }
    if (length != 0 && good == length) {
      result.append(text, i, length);
      i += length;
    } else {
      result += "\xEF\xBF\xBD";
      i += good == 0 ? 1 : good;
    }
  }
  return result;
}

// Path equality as documented: components split at "/", a root component
// first for an absolute path, empty components dropped, "." dropped except
// as the first component of a relative path, ".." kept as it is.
bool same_components(const std::string& a, const std::string& b) {
  auto split = [](const std::string& path) {
    std::vector<std::string> parts;
    if (!path.empty() && path[0] == '/')
      parts.push_back("/");
    std::string part;
    for (std::size_t i = 0; i <= path.size(); ++i) {
      if (i < path.size() && path[i] != '/') {
        part += path[i];
        continue;
      }
      if (!part.empty() && (part != "." || parts.empty()))
        parts.push_back(part);
      part.clear();
    }
    return parts;
  };
  return split(a) == split(b);
}

// The directory at `path` with its missing ancestors, the way mkdir -p does
// it from the deepest level: 0 or the error number.
int make_directories(const std::string& path) {
  if (path.empty())
    return 0;
  if (mkdir(path.c_str(), 0777) == 0)
    return 0;
  int error = errno;
  struct stat info {};
  if (error == ENOENT) {
    std::string::size_type slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      if (int parent = make_directories(path.substr(0, slash)); parent != 0)
        return parent;
    }
    if (mkdir(path.c_str(), 0777) == 0)
      return 0;
    error = errno;
  }
  if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
    return 0;
  return error;
}

// The target's parent: its components but the last, joined again.
std::string parent_of(const std::string& target) {
  std::vector<std::string> parts;
  std::string part;
  for (std::size_t i = 0; i <= target.size(); ++i) {
    if (i == target.size() || target[i] == '/') {
      if (!part.empty() && (part != "." || parts.empty()))
        parts.push_back(part);
      part.clear();
    } else {
      part += target[i];
    }
  }
  std::string parent = !target.empty() && target[0] == '/' ? "/" : "";
  for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    parent += (i == 0 ? "" : "/") + parts[i];
  return parent == "/" ? "" : parent;
}

std::string whole_file(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

// Opening for the comparison, mended: a file that is not regular counts as
// one that cannot be opened, and a named pipe is never waited on.
int open_regular(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  struct stat info {};
  if (fd >= 0 && (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
    close(fd);
    return -1;
  }
  return fd;
}

// The copy of a missing target, mended: the source is opened and checked
// first; the target is created exclusively, never through a link and never
// over anything; it gets the source's bits, less the umask when the source
// is another user's, less set-id bits for another owner or group; and
// nothing is left behind when it fails.
std::string reference_copy(const std::string& source, const std::string& target) {
  int in = open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (in < 0)
    return os_text(errno);
  struct stat from {};
  fstat(in, &from);
  if (!S_ISREG(from.st_mode)) {
    close(in);
    return kNotRegular;
  }
  int out = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (out < 0) {
    int error = errno;
    close(in);
    return os_text(error);
  }
  std::string content = whole_file(in);
  close(in);
  ssize_t written = write(out, content.data(), content.size());
  int error = written == static_cast<ssize_t>(content.size()) ? 0 : errno;
  struct stat made {};
  fstat(out, &made);
  mode_t bits = from.st_mode & 07777;
  if (from.st_uid != geteuid()) {
    const mode_t mask = umask(0);
    umask(mask);
    bits &= ~mask;
  }
  if (made.st_uid != from.st_uid)
    bits &= ~static_cast<mode_t>(S_ISUID);
  if (made.st_gid != from.st_gid)
    bits &= ~static_cast<mode_t>(S_ISGID);
  if (error == 0 && fchmod(out, bits) != 0)
    error = errno;
  close(out);
  if (error != 0) {
    unlink(target.c_str());
    return os_text(error);
  }
  return "";
}

// The cause naming a symbolic link on the way to `path` (a folder when
// `folder`) that a walk refuses, or "": a generated tree can hold a link in
// a folder that others may write, and the plain steps have no trust rule of
// their own, so they take the walk's word for it.
std::string refused_on_way(const std::string& path, bool folder) {
  fs::Walked walked;
  int error = folder ? fs::walk_folder(path, walked, false) : fs::walk_path(path, walked);
  if (error == 0 || walked.refused_link.empty())
    return "";
  return walk_error(walked, error).message;
}

// Placing one rule, step by step in the documented order.
void reference_apply(const Rule& rule, const std::string& name, Outcome& outcome) {
  const std::string skipped = "Skiped: [" + name + "] ";
  auto fail = [&](const std::string& text) { outcome.err += skipped + text + "\n"; };
  // The walk's trust rule on the way to the source: a link it refuses
  // fails the rule before the source is looked at.
  if (std::string refused = refused_on_way(rule.src, false); !refused.empty())
    return fail(rule.dst + ": " + refused);
  // 1. The source path: the canonical form, or the text as stored.
  std::string source = rule.src;
  if (char* resolved = realpath(rule.src.c_str(), nullptr)) {
    source = resolved;
    std::free(resolved);
  }
  // 2. The target path, as stored.
  const std::string& target = rule.dst;
  // 3. The source's metadata, following links. The portable build opens
  // each folder on a walk for reading (no O_PATH): a source below a folder
  // that may be searched but not read is reached by no walk there, and
  // counts as missing, as the text stored.
  struct stat info {};
  if (!test::kLinuxCalls) {
    fs::Walked walked;
    if (fs::walk_path(rule.src, walked, fs::WalkTrust{geteuid()}, true) == EACCES)
      return fail("source " + with_replacement_characters(rule.src) + " not exists");
  }
  if (stat(source.c_str(), &info) != 0)
    return fail("source " + with_replacement_characters(source) + " not exists");
  // The walk's trust rule, on the way to the target's folder.
  TargetPlace place;
  split_target(target, place);
  std::string refused = refused_on_way(place.folder, true);
  if (!refused.empty())
    return fail(target + ": " + refused);
  // 4. The target's metadata, following links.
  bool present = stat(target.c_str(), &info) == 0;
  // The portable build opens each folder on a walk for reading (no
  // O_PATH): one that may be searched but not read stops the walk there.
  if (!test::kLinuxCalls) {
    fs::Walked walked;
    if (fs::walk_folder(place.folder, walked, false) == EACCES)
      return fail(target + ": " + os_text(EACCES));
  }

  // 5. The branches.
  if (!present) {
    if (int error = make_directories(parent_of(target)); error != 0)
      return fail(target + ": " + os_text(error));
    if (rule.mode == RuleMode::link) {
      if (symlink(source.c_str(), target.c_str()) != 0)
        return fail(target + ": " + os_text(errno));
      outcome.out += "Linkto: [" + name + "] > " + target + "\n";
    } else {
      if (std::string error = reference_copy(source, target); !error.empty())
        return fail(target + ": " + error);
      outcome.out += "Copyto: [" + name + "] > " + target + "\n";
    }
    return;
  }

  std::vector<char> buffer(PATH_MAX * 2);
  ssize_t length = readlink(target.c_str(), buffer.data(), buffer.size());
  if (rule.mode == RuleMode::link) {
    if (length < 0 ||
        !same_components(std::string(buffer.data(), static_cast<std::size_t>(length)), source))
      return fail("target " + target + " exists");
    outcome.out += "Linked: [" + name + "]\n";
    return;
  }
  if (length >= 0)
    return fail("target " + target + " exists");
  int from = open_regular(source);
  int to = from < 0 ? -1 : open_regular(target);
  bool same = to >= 0 && whole_file(from) == whole_file(to);
  if (from >= 0)
    close(from);
  if (to >= 0)
    close(to);
  if (!same)
    return fail("target " + target + " exists");
  outcome.out += "Copied: [" + name + "]\n";
}

// Rule::apply, keeping what one run keeps across its rules, as apply does.
void real_apply(const Rule& rule, const std::string& name, ApplyRun& run, Outcome& outcome) {
  Applied applied = apply_rule(rule, name, &run);
  outcome.out += applied.out;
  if (!applied.ok)
    outcome.err += applied.error + "\n";
}

// Everything under `root`: path to kind, owner, permission bits and content
// (file bytes or link text).
std::map<std::string, std::string> snapshot(const std::string& root,
                                            const std::string& relative = "") {
  std::map<std::string, std::string> found;
  std::string directory = relative.empty() ? root : root + "/" + relative;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr)
    return found;
  while (dirent* entry = readdir(dir)) {
    std::string entry_name = entry->d_name;
    if (entry_name == "." || entry_name == "..")
      continue;
    std::string path = relative.empty() ? entry_name : relative + "/" + entry_name;
    std::string full = root + "/" + path;
    struct stat info {};
    lstat(full.c_str(), &info);
    std::string owner = std::to_string(info.st_uid) + ":" + std::to_string(info.st_gid) + " ";
    std::string bits = owner + std::to_string(info.st_mode & 07777);
    if (S_ISLNK(info.st_mode)) {
      std::vector<char> buffer(PATH_MAX * 2);
      ssize_t length = readlink(full.c_str(), buffer.data(), buffer.size());
      found[path] = "link " + owner + std::string(buffer.data(), static_cast<std::size_t>(length));
    } else if (S_ISDIR(info.st_mode)) {
      found[path] = "dir " + bits;
      auto inner = snapshot(root, path);
      found.insert(inner.begin(), inner.end());
    } else if (S_ISFIFO(info.st_mode)) {
      found[path] = "fifo " + bits;
    } else {
      int fd = open(full.c_str(), O_RDONLY);
      found[path] = "file " + bits + " " + whole_file(fd);
      close(fd);
    }
  }
  closedir(dir);
  return found;
}

void remove_tree(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0)
    return;
  if (S_ISDIR(info.st_mode)) {
    chmod(path.c_str(), 0700);
    DIR* dir = opendir(path.c_str());
    std::vector<std::string> names;
    while (dirent* entry = dir ? readdir(dir) : nullptr) {
      std::string name = entry->d_name;
      if (name != "." && name != "..")
        names.push_back(name);
    }
    if (dir != nullptr)
      closedir(dir);
    for (const std::string& name : names)
      remove_tree(path + "/" + name);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// What another process does to the tree before a rule: renames `path` to
// `to`, or removes it when `to` is empty, or makes it a directory when `to`
// is "/".
struct Change {
  std::size_t before_rule;
  std::string path;
  std::string to;
};

// The owner (root or the spare user) and permission bits given to a path of
// the tree after it is built.
struct Attributes {
  std::string path;
  bool users = false;
  mode_t bits = 0755;
};

struct RunCase {
  std::string label;
  std::vector<Entry> tree;
  std::vector<Rule> rules;  // applied in order, named r0, r1, ...
  std::vector<Change> changes = {};
  std::vector<Attributes> attributes = {};
};

// The ordinary user the slices below run as.
constexpr uid_t kUser = 65534;

// How one side is run: as root in this process, or in a child as the
// ordinary user, under a low open-file limit, with /proc hidden.
struct Conditions {
  bool as_user = false;
  long open_files = -1;
  bool hide_proc = false;
};

// Places `tree` under `root` (see place); "$" in a link text stands for the
// canonical form of `source` (or `source` itself when it has none).
void build(const std::vector<Entry>& tree, const std::string& root, const std::string& source) {
  std::string source_path = fill(source, root);
  if (std::string resolved = canonical(source_path); !resolved.empty())
    source_path = resolved;
  for (Entry entry : tree) {
    if (entry.kind == Entry::link) {
      std::string text;
      for (char c : entry.content)
        text += c == '$' ? source_path : std::string(1, c);
      entry.content = text;
    }
    place(entry, root);
  }
}

void make_change(const Change& change, const std::string& root) {
  std::string path = fill(change.path, root);
  if (change.to.empty()) {
    remove_tree(path);
  } else if (change.to == "/") {
    mkdir(path.c_str(), 0755);
  } else {
    rename(path.c_str(), fill(change.to, root).c_str());
  }
}

// The rules of `c`, by the reference or by Rule::apply, from the working
// directory, with the changes of another process between them.
Outcome run_rules(const RunCase& c, const std::string& root, bool reference, bool as_user) {
  Outcome outcome;
  ApplyRun run;
  for (std::size_t i = 0; i < c.rules.size(); ++i) {
    for (const Change& change : c.changes) {
      if (change.before_rule != i)
        continue;
      // The other process is root's; the rules go on as the user.
      if (as_user && seteuid(0) != 0)
        _exit(3);
      make_change(change, root);
      if (as_user && seteuid(kUser) != 0)
        _exit(3);
    }
    Rule rule = c.rules[i];
    rule.src = fill(rule.src, root);
    rule.dst = fill(rule.dst, root);
    const std::string name = "r" + std::to_string(i);
    if (reference) {
      reference_apply(rule, name, outcome);
    } else {
      real_apply(rule, name, run, outcome);
    }
  }
  return outcome;
}

// Runs the rules in a child under `conditions` and gives what it printed.
// `unavailable` tells that the conditions cannot be made here.
Outcome run_in_child(const RunCase& c, const std::string& root, bool reference,
                     const Conditions& conditions, bool& unavailable) {
  int status = 0;
  std::string report = in_child(
      [&] {
        if (conditions.hide_proc &&
            (test::private_mount_namespace() != 0 || test::mount_tmpfs("/proc", "") != 0))
          _exit(2);
        if (chdir(root.c_str()) != 0)
          _exit(3);
        // The saved user ID stays root's, so that the other process's
        // changes can be made between rules.
        if (conditions.as_user && test::become_keeping_root(kUser) != 0)
          _exit(2);
        if (conditions.open_files > 0) {
          rlimit limit{static_cast<rlim_t>(conditions.open_files),
                       static_cast<rlim_t>(conditions.open_files)};
          if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            _exit(2);
        }
        Outcome outcome = run_rules(c, root, reference, conditions.as_user);
        return outcome.out + '\0' + outcome.err;
      },
      status);
  unavailable = WIFEXITED(status) && WEXITSTATUS(status) == 2;
  EXPECT_TRUE(unavailable || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
      << "the child ended with " << status;
  std::string::size_type split = report.find('\0');
  if (split == std::string::npos)
    return {};
  return {report.substr(0, split), report.substr(split + 1)};
}

// Runs the rules of `c` in a fresh tree under `root`, from `root` as the
// working directory, by the reference or by Rule::apply, and gives the
// output and the files left. `unavailable` tells that the conditions cannot
// be made here.
std::pair<Outcome, std::map<std::string, std::string>> run_case(const RunCase& c,
                                                                const std::string& root,
                                                                bool reference,
                                                                const Conditions& conditions = {},
                                                                bool* unavailable = nullptr) {
  remove_tree(root);
  EXPECT_TRUE(test::os_ok(mkdir(root.c_str(), 0755), "mkdir " + root));
  test::ScopedChdir here(root);
  build(c.tree, root, c.rules.back().src);
  for (const Attributes& attributes : c.attributes) {
    std::string path = fill(attributes.path, root);
    uid_t owner = attributes.users ? kUser : 0;
    // A path that this tree lacks is passed over.
    if (lchown(path.c_str(), owner, owner) != 0)
      continue;
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0 && !S_ISLNK(info.st_mode))
      chmod(path.c_str(), attributes.bits);
  }
  Outcome outcome;
  if (!conditions.as_user && conditions.open_files < 0 && !conditions.hide_proc) {
    outcome = run_rules(c, root, reference, false);
  } else {
    bool cannot = false;
    outcome = run_in_child(c, root, reference, conditions, cannot);
    if (unavailable != nullptr)
      *unavailable = cannot;
  }
  return {outcome, snapshot(root)};
}

// The sources, targets and what stands at a target, crossed.
std::vector<RunCase> generated_cases() {
  const std::vector<Entry> base = {
      {Entry::file, "s", "source\n"}, {Entry::dir, "d", ""},    {Entry::file, "d/f", "in d\n"},
      {Entry::fifo, "p", ""},         {Entry::link, "ls", "s"},  // relative link to the source
      {Entry::link, "ld", "@/d"},                                // link to a directory
      {Entry::link, "lls", "@/ls"},                              // a chain
      {Entry::file, "plain", "x"},                               // a file where a parent should be
  };
  const std::vector<std::string> sources = {
      "@/s",  "s",     "./s",      "@//s",   "@/ls",      "@/lls",     "@/d",   "@/ld",  "@/p",
      "@/s/", "@/d/.", "@/d/../s", "@/ld/f", "@/ld/../s", "@/missing", "@/ls/", "@/d/f",
  };
  // What stands at @/t before the run; "$" is the canonical source.
  const std::vector<std::pair<std::string, Entry>> at_target = {
      {"nothing", {Entry::file, "", ""}},
      {"same bytes", {Entry::file, "t", "source\n"}},
      {"other bytes", {Entry::file, "t", "other\n"}},
      {"empty file", {Entry::file, "t", ""}},
      {"directory", {Entry::dir, "t", ""}},
      {"fifo", {Entry::fifo, "t", ""}},
      {"link: source", {Entry::link, "t", "$"}},
      {"link: source/", {Entry::link, "t", "$/"}},
      {"link: source/.", {Entry::link, "t", "$/."}},
      {"link: doubled slash", {Entry::link, "t", "/$"}},
      {"link: relative", {Entry::link, "t", "s"}},
      {"link: dangling", {Entry::link, "t", "@/gone"}},
      {"link: dangling in missing dir", {Entry::link, "t", "@/nodir/gone"}},
      {"link: chain", {Entry::link, "t", "@/ls"}},
      {"link: loop", {Entry::link, "t", "@/t"}},
      {"link: other file", {Entry::link, "t", "@/d/f"}},
      {"link: directory", {Entry::link, "t", "@/d"}},
  };
  const std::vector<std::string> targets = {"@/t", "t", "@/t/", "@/t/.", "@//t"};

  std::vector<RunCase> cases;
  for (RuleMode mode : {RuleMode::link, RuleMode::copy}) {
    for (const std::string& src : sources) {
      for (const auto& [what, node] : at_target) {
        for (const std::string& dst : targets) {
          RunCase c;
          c.label = std::string(mode == RuleMode::link ? "link" : "copy") + " " + src + " -> " +
                    dst + " over " + what;
          c.tree = base;
          if (!node.path.empty())
            c.tree.push_back(node);
          c.rules.push_back(Rule{src, dst, mode});
          cases.push_back(c);
          // After a rule that placed a new link, as in a first run.
          c.label += ", after a new link";
          c.rules.insert(c.rules.begin(), Rule{"@/s", "@/new", RuleMode::link});
          cases.push_back(c);
        }
      }
    }
  }
  // Missing parents, a parent that is a file, a parent through a link, and
  // a parent through a dangling link.
  for (RuleMode mode : {RuleMode::link, RuleMode::copy}) {
    for (const char* dst :
         {"@/a/b/t", "a/b/t", "@/plain/t", "@/plain/x/t", "@/ld/new/t", "@/ls/t", "@/dl/t"}) {
      RunCase c{std::string("missing parents ") + dst, base, {Rule{"@/s", dst, mode}}};
      c.tree.push_back({Entry::link, "dl", "@/gone"});
      cases.push_back(c);
    }
  }
  // Several rules in one run: a second rule meets what the first placed.
  for (RuleMode first : {RuleMode::link, RuleMode::copy}) {
    for (RuleMode second : {RuleMode::link, RuleMode::copy}) {
      cases.push_back(
          {"same target twice", base, {Rule{"@/s", "@/t", first}, Rule{"@/s", "@/t", second}}});
      cases.push_back({"target is the next source",
                       base,
                       {Rule{"@/s", "@/n/t", first}, Rule{"@/n/t", "@/u", second}}});
      cases.push_back({"source below a directory the run made",
                       base,
                       {Rule{"@/d", "@/m/dl", first}, Rule{"@/m/dl/f", "@/v", second}}});
      // Missing at first, then reachable through a link the run made.
      cases.push_back({"source directory that appears during the run",
                       base,
                       {Rule{"@/m/dl/f", "@/v", second}, Rule{"@/d", "@/m/dl", RuleMode::link},
                        Rule{"@/m/dl/f", "@/w", second}, Rule{"@/m/dl/../s", "@/x", first},
                        Rule{"m/dl/f", "y", first}}});
      cases.push_back(
          {"a rule's target is a later rule's source directory",
           base,
           {Rule{"@/d", "@/e", first}, Rule{"@/e/f", "@/z", second}, Rule{"e/f", "@/z2", second}}});
    }
  }
  // Many sources in one directory: files, a link, a directory, a pipe, a
  // missing name, and names the run itself makes there.
  for (RuleMode mode : {RuleMode::link, RuleMode::copy}) {
    RunCase c{"many sources in one directory", base, {}};
    c.tree.push_back({Entry::dir, "many", ""});
    for (int i = 0; i < 12; ++i) {
      std::string file = "many/m" + std::to_string(i);
      c.tree.push_back({Entry::file, file, "content " + std::to_string(i)});
      c.rules.push_back(Rule{"@/" + file, "@/out/m" + std::to_string(i), mode});
    }
    c.tree.push_back({Entry::link, "many/ml", "m0"});
    c.tree.push_back({Entry::dir, "many/md", ""});
    c.tree.push_back({Entry::fifo, "many/mp", ""});
    for (const char* name : {"ml", "md", "mp", "missing"})
      c.rules.push_back(Rule{std::string("@/many/") + name, std::string("@/out/") + name, mode});
    c.rules.push_back(Rule{"@/s", "@/many/new-link", RuleMode::link});
    c.rules.push_back(Rule{"@/s", "@/many/new-file", RuleMode::copy});
    c.rules.push_back(Rule{"@/many/new-link", "@/out/new-link", mode});
    c.rules.push_back(Rule{"@/many/new-file", "@/out/new-file", mode});
    c.rules.push_back(Rule{"many/m1", "@/out/relative", mode});
    cases.push_back(c);
    // Another process removes sources, or replaces the whole directory as a
    // fresh clone does, while the run goes on.
    c.label = "many sources, removed during the run";
    c.changes = {{3, "@/many/m5", ""}, {10, "@/many/m11", ""}, {8, "@/many/ml", ""}};
    cases.push_back(c);
    c.label = "many sources, their directory replaced during the run";
    c.changes = {
        {4, "@/many", "@/many-old"}, {4, "@/many", "/"}, {7, "@/many-old/m8", "@/many/m8"}};
    cases.push_back(c);
  }
  // Many source directories, and a directory of the first rules met again
  // after the others.
  {
    RunCase c{"many source directories", base, {}};
    for (int i = 0; i < 300; ++i) {
      std::string directory = "dirs/d" + std::to_string(i);
      if (i == 0)
        c.tree.push_back({Entry::dir, "dirs", ""});
      c.tree.push_back({Entry::dir, directory, ""});
      c.tree.push_back({Entry::file, directory + "/f", std::to_string(i)});
      c.rules.push_back(Rule{"@/" + directory + "/f", "@/out/" + std::to_string(i),
                             i % 3 == 0 ? RuleMode::copy : RuleMode::link});
    }
    c.rules.push_back(Rule{"@/dirs/d0/f", "@/out/again", RuleMode::copy});
    c.rules.push_back(Rule{"@/dirs/d0/missing", "@/out/missing", RuleMode::link});
    cases.push_back(c);
    // Run again over what the first run placed.
    std::vector<Rule> twice = c.rules;
    c.rules.insert(c.rules.end(), twice.begin(), twice.end());
    c.label = "many source directories, twice";
    cases.push_back(c);
  }
  // A target reached through as many symbolic links as the kernel follows,
  // its own included. (One more is where the two ways part: a run reaches
  // the target's folder through 40 links and then looks at the target in
  // it, where a path is resolved whole; RuleApplyFixture tests that.)
  for (RuleMode mode : {RuleMode::link, RuleMode::copy}) {
    RunCase c{"target at the symbolic link limit", base, {}};
    c.tree.push_back({Entry::dir, "deep", ""});
    c.tree.push_back({Entry::link, "hop1", "deep"});
    for (int i = 2; i <= 40; ++i)
      c.tree.push_back({Entry::link, "hop" + std::to_string(i), "hop" + std::to_string(i - 1)});
    c.tree.push_back({Entry::link, "deep/t", "$"});
    c.rules = {Rule{"@/s", "@/hop39/t", mode}, Rule{"@/s", "@/hop38/t", mode}};
    cases.push_back(c);
  }
  return cases;
}

std::string octal(mode_t bits) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(bits));
  return text;
}

// Compares both sides over `c`; false when `conditions` cannot be made here.
bool compare_sides(const RunCase& c, const std::string& root, const Conditions& conditions = {}) {
  std::string trace = c.label;
  if (conditions.as_user) {
    trace +=
        " | as the user" + std::string(conditions.hide_proc ? ", no /proc" : "") +
        (conditions.open_files > 0 ? ", open files " + std::to_string(conditions.open_files) : "");
    for (const Attributes& attributes : c.attributes)
      trace += " | " + attributes.path + (attributes.users ? " user's " : " root's ") +
               octal(attributes.bits);
  }
  SCOPED_TRACE(trace);
  bool unavailable = false;
  auto [expected_outcome, expected_files] = run_case(c, root, true, conditions, &unavailable);
  if (unavailable)
    return false;
  auto [outcome, files] = run_case(c, root, false, conditions);
  EXPECT_EQ(outcome.out, expected_outcome.out);
  EXPECT_EQ(outcome.err, expected_outcome.err);
  EXPECT_EQ(files, expected_files);
  return true;
}

// The canonical path of a new directory in `tmp` for the generated trees.
std::string tree_root(const ScopedTempDir& tmp) {
  return canonical(tmp.path()) + "/root";
}

TEST(RuleDifferentialTest, ApplyMatchesThePlainStepsOverGeneratedTrees) {
  UmaskScope mask(022);
  ScopedTempDir tmp;
  const std::string root = tree_root(tmp);
  int ran = 0;
  for (const RunCase& c : generated_cases()) {
    compare_sides(c, root);
    ++ran;
    if (::testing::Test::HasFailure())
      break;
  }
  remove_tree(root);
  RecordProperty("trees", ran);
}

// The same as an ordinary user, over trees whose files and directories get
// random owners (root or the user) and random bits, some runs under a low
// open-file limit, some with /proc hidden.
TEST(RuleDifferentialTest, OrdinaryUserGetsThePlainStepsResults) {
  if (!test::running_as_root())
    GTEST_SKIP() << "giving files to another user, and becoming that user, needs root";
  UmaskScope mask(022);
  ScopedTempDir tmp;
  chmod(tmp.path().c_str(), 0755);
  const std::string root = tree_root(tmp);
  const mode_t bits[] = {0755, 0700, 0711, 0555,  0500,  0644,  0600,  0444,
                         0000, 0311, 0777, 01777, 02755, 04755, 06711, 0751};
  const char* paths[] = {"@",       "@/s", "@/d",    "@/d/f", "@/p",    "@/plain", "@/t",
                         "@/t/sub", "@/a", "@/many", "@/out", "@/dirs", "@/deep"};
  std::mt19937 random(20261216);
  int ran = 0;
  int without_proc = 0;
  int few_files = 0;
  for (const RunCase& generated : generated_cases()) {
    if (generated.rules.size() < 3 && random() % 6 != 0)
      continue;
    RunCase c = generated;
    for (const char* path : paths)
      c.attributes.push_back({path, random() % 2 == 0, bits[random() % std::size(bits)]});
    // The tree's root stays open to the user most of the time, or little
    // would be placed at all.
    if (random() % 4 != 0)
      c.attributes.front().bits = 0777;
    Conditions conditions{true, random() % 3 == 0 ? 12 : -1, random() % 3 == 0};
    few_files += conditions.open_files > 0 ? 1 : 0;
    if (!compare_sides(c, root, conditions)) {
      conditions.hide_proc = false;
      compare_sides(c, root, conditions);
    } else if (conditions.hide_proc) {
      ++without_proc;
    }
    ++ran;
    if (::testing::Test::HasFailure())
      break;
  }
  remove_tree(root);
  RecordProperty("trees", ran);
  RecordProperty("trees_without_proc", without_proc);
  RecordProperty("trees_with_few_open_files", few_files);
}

}  // namespace
}  // namespace plim
