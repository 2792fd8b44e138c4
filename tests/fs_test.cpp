#include "fs.h"
#include "walk.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

namespace plim::fs {
namespace {

using test::exists;
using test::ScopedTempDir;
using test::write_file;

TEST(FdTest, OwnsOneDescriptorAndCarriesTheOpenError) {
  ScopedTempDir tmp;
  write_file(tmp / "f", "x");
  Fd missing = open_file(tmp / "missing", O_RDONLY);
  EXPECT_FALSE(missing.valid());
  EXPECT_EQ(missing.error(), ENOENT);
  EXPECT_EQ(open_file(tmp / std::string("f\0x", 3), O_RDONLY).error(), EINVAL);

  Fd opened = open_file(tmp / "f", O_RDONLY);
  ASSERT_TRUE(opened.valid());
  const int fd = opened.get();
  EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "never left open in programs run later";
  Fd moved = std::move(opened);
  EXPECT_FALSE(opened.valid());  // NOLINT(bugprone-use-after-move): the moved-from state
  EXPECT_EQ(moved.get(), fd);
  EXPECT_EQ(moved.close(), 0);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "closed once, by its owner";
  { Fd scoped = open_file(tmp / "f", O_RDONLY); }
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "closed when it goes out of scope";
}

// The one read loop fills what it is given across short reads (a pipe hands
// over what was written so far), and whole-file reading grows past its first
// guess but never past the largest size.
TEST(ReadTest, FillsAcrossShortReadsAndKeepsToTheLargestSize) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  ASSERT_EQ(write_all(pipe_fds[1], "abc"), 0);
  ASSERT_EQ(write(pipe_fds[1], "de", 2), 2);
  close(pipe_fds[1]);
  char buffer[8] = {};
  int error = 0;
  std::optional<std::size_t> count = read_up_to(pipe_fds[0], buffer, sizeof buffer, error);
  close(pipe_fds[0]);
  ASSERT_TRUE(count);
  EXPECT_EQ(std::string(buffer, *count), "abcde");

  ScopedTempDir tmp;
  const std::string text(10000, 't');
  write_file(tmp / "f", text);
  struct Case {
    std::size_t largest;
    std::size_t hint;
    int error;
  };
  for (const Case& c : {Case{20000, 0, 0}, Case{20000, 100, 0}, Case{20000, 1 << 20, 0},
                        Case{10000, 10, 0}, Case{9999, 10000, EFBIG}, Case{100, 10, EFBIG}}) {
    Fd file = open_file(tmp / "f", O_RDONLY);
    std::string read;
    EXPECT_EQ(read_all(file.get(), read, c.largest, c.hint), c.error) << c.largest << " " << c.hint;
    if (c.error == 0) {
      EXPECT_EQ(read, text);
    }
  }
}

// A pipe hands over at most its buffer at a time while its writer goes on:
// both readers must read on until the writer closes it. The writer is
// another process, so that a reader that stops early ends the test (the
// writer then dies of the closed pipe) instead of waiting for it.
// Two states of a file show one version only when nothing was done to it in
// between. A rewrite of the same size shows as well within the second, since
// the change time is compared to the nanosecond: a change is made again
// until both states fall in one second with change times that differ (a
// clock that ticks coarsely can give two changes the same time).
TEST(SameVersionTest, TellsAChangeWithinTheSameSecond) {
  ScopedTempDir tmp;
  const std::string path = tmp / "f";
  write_file(path, "one");
  auto state = [&path] {
    struct stat info {};
    EXPECT_TRUE(test::os_ok(stat(path.c_str(), &info), "stat " + path));
    return info;
  };
  EXPECT_TRUE(same_version(state(), state()));
  struct Change {
    const char* name;
    std::function<void()> make;
  };
  const Change changes[] = {
      {"rewritten, the same size", [&] { write_file(path, "two"); }},
      {"rewritten, longer", [&] { write_file(path, "three"); }},
      {"its bits changed", [&] { ASSERT_EQ(chmod(path.c_str(), 0600), 0); }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    bool seen = false;
    for (int attempt = 0; attempt < 1000 && !seen; ++attempt) {
      write_file(path, "one");
      ASSERT_EQ(chmod(path.c_str(), 0644), 0);
      usleep(2000);
      const struct stat before = state();
      change.make();
      const struct stat after = state();
      seen = test::change_time_of(before).tv_sec == test::change_time_of(after).tv_sec &&
             test::change_time_of(before).tv_nsec != test::change_time_of(after).tv_nsec;
      if (seen) {
        EXPECT_FALSE(same_version(before, after));
      }
    }
    EXPECT_TRUE(seen) << "no change in the same second got a change time of its own";
  }
}

TEST(ReadTest, ReadsAPipeWholeWhileItsWriterGoesOn) {
  std::string text(300 * 1024, 'p');
  for (std::size_t i = 0; i < text.size(); i += 997)
    text[i] = static_cast<char>('a' + i % 26);
  for (bool whole_file : {false, true}) {
    SCOPED_TRACE(whole_file ? "read_all" : "read_up_to");
    int pipe_fds[2];
    ASSERT_EQ(test::make_pipe(pipe_fds), 0);
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      close(pipe_fds[0]);
      constexpr std::size_t kPiece = 10000;
      for (std::size_t at = 0; at < text.size(); at += kPiece) {
        if (write_all(pipe_fds[1], std::string_view(text).substr(at, kPiece)) != 0)
          _exit(1);
      }
      _exit(0);
    }
    close(pipe_fds[1]);
    std::string read;
    if (whole_file) {
      EXPECT_EQ(read_all(pipe_fds[0], read, std::size_t{1} << 20, 4096), 0);
    } else {
      read.resize(text.size() + 1);
      int error = 0;
      read.resize(read_up_to(pipe_fds[0], read.data(), read.size(), error).value_or(0));
    }
    close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_EQ(read.size(), text.size());
    EXPECT_TRUE(read == text);
  }
}

// A read lease is refused while the file is open for writing, by this process
// too, and broken when another opens it so, which waits until the lease is
// released; SIGIO, sent on the break, ends nothing, and its action is put
// back after. The portable build cannot tell and refuses every lease.
// A copy holds the source's bytes up to the size it is given, no more, and
// keeps its holes: only the ranges of data take room, a trailing hole too.
// The portable build, which cannot see holes, skips chunks of zeros.
TEST(CopyContentsTest, CopiesUpToTheSizeAndKeepsHoles) {
  ScopedTempDir tmp;
  constexpr off_t kMiB = off_t{1} << 20;
  struct Data {
    off_t at;
    std::string bytes;
  };
  struct Case {
    const char* name;
    off_t size;              // of the source
    std::vector<Data> data;  // written at their offsets
    off_t copied;            // the size the copy is given
  };
  const std::string some(5000, 'd');
  const Case cases[] = {
      {"no hole", 3, {{0, "abc"}}, 3},
      {"empty", 0, {}, 0},
      {"only a hole", 8 * kMiB, {}, 8 * kMiB},
      {"data, hole, data, trailing hole", 8 * kMiB, {{0, some}, {4 * kMiB, some}}, 8 * kMiB},
      {"a hole first", 8 * kMiB, {{6 * kMiB, some}}, 8 * kMiB},
      {"grown past the size given", 2 * kMiB, {{0, some}, {kMiB + 10, "tail"}}, kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = tmp / "source";
    const std::string copy = tmp / "copy";
    std::filesystem::remove(copy);
    Fd in = open_file(source, O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(in.valid());
    ASSERT_EQ(ftruncate(in.get(), c.size), 0);
    for (const Data& d : c.data)
      ASSERT_EQ(pwrite(in.get(), d.bytes.data(), d.bytes.size(), d.at),
                static_cast<ssize_t>(d.bytes.size()));
    Fd out = open_file(copy, O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(out.valid());
    // Not a byte written past the size given, even for a while.
    struct rlimit before {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    struct rlimit limit = before;
    limit.rlim_cur = static_cast<rlim_t>(std::max<off_t>(c.copied, 1));
    ASSERT_NE(signal(SIGXFSZ, SIG_IGN), SIG_ERR);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const int copied = copy_contents(in.get(), out.get(), c.copied);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
    ASSERT_NE(signal(SIGXFSZ, SIG_DFL), SIG_ERR);
    ASSERT_EQ(copied, 0) << std::strerror(copied);

    struct stat info {};
    ASSERT_EQ(fstat(out.get(), &info), 0);
    EXPECT_EQ(info.st_size, c.copied);
    // The portable build writes each 128 KiB chunk that holds data whole.
    const off_t data_room =
        test::kLinuxCalls ? 2 * static_cast<off_t>(some.size()) : 2 * off_t{128 * 1024};
    EXPECT_LE(info.st_blocks * 512, 64 * 1024 + data_room) << "holes take no room";
    std::string expected(static_cast<std::size_t>(c.copied), '\0');
    for (const Data& d : c.data) {
      for (off_t i = 0; i < static_cast<off_t>(d.bytes.size()) && d.at + i < c.copied; ++i)
        expected[static_cast<std::size_t>(d.at + i)] = d.bytes[static_cast<std::size_t>(i)];
    }
    EXPECT_TRUE(test::read_file(copy) == expected) << "the bytes differ";
  }
}

TEST(ReadLeaseTest, TellsAFileOpenForWriting) {
  ScopedTempDir tmp;
  const std::string path = tmp / "f";
  write_file(path, "x");
  Fd reader = open_file(path, O_RDONLY);
  ASSERT_TRUE(reader.valid());
  const int refused = test::kLinuxCalls ? EAGAIN : ENOSYS;
  {
    Fd writer = open_file(path, O_WRONLY);
    ASSERT_TRUE(writer.valid());
    EXPECT_EQ(ReadLease(reader.get()).error(), refused) << "this process's own writer";
  }
  ASSERT_EQ(mkfifo((tmp / "pipe").c_str(), 0644), 0);
  Fd pipe = open_file(tmp / "pipe", O_RDONLY | O_NONBLOCK);
  EXPECT_EQ(ReadLease(pipe.get()).error(), ENOSYS) << "no regular file";
  if (!test::kLinuxCalls)
    GTEST_SKIP() << "the portable build takes no lease";
  // At its default, SIGIO would end this process.
  ASSERT_NE(signal(SIGIO, SIG_DFL), SIG_ERR);

  pid_t writer = -1;
  {
    ReadLease lease(reader.get());
    ASSERT_EQ(lease.error(), 0);
    EXPECT_FALSE(lease.broken());
    writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
      _exit(fd >= 0 && write(fd, "y", 1) == 1 ? 0 : 1);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!lease.broken() && std::chrono::steady_clock::now() < deadline)
      usleep(1000);
    EXPECT_TRUE(lease.broken());
    int status = 0;
    EXPECT_EQ(waitpid(writer, &status, WNOHANG), 0) << "the writer's open waits for the lease";
  }
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  struct sigaction sigio {};
  ASSERT_EQ(sigaction(SIGIO, nullptr, &sigio), 0);
  EXPECT_EQ(sigio.sa_handler, SIG_DFL) << "SIGIO's action is put back";
}

TEST(LinkTest, ReadsLinksAndSaysWhyNot) {
  ScopedTempDir tmp;
  write_file(tmp / "f", "x");
  const std::string long_content(3000, 'l');
  ASSERT_EQ(symlink(long_content.c_str(), (tmp / "long").c_str()), 0);
  ASSERT_EQ(symlink("short", (tmp / "short").c_str()), 0);
  std::string content;
  EXPECT_EQ(read_link(tmp / "long", content), 0);
  EXPECT_EQ(content, long_content);
  // The room is reused: a shorter content replaces a longer one whole.
  EXPECT_EQ(read_link(tmp / "short", content), 0);
  EXPECT_EQ(content, "short");
  EXPECT_EQ(read_link(tmp / "f", content), EINVAL);
  EXPECT_EQ(read_link(tmp / "missing", content), ENOENT);
}

TEST(ReachesWithoutLinksTest, RefusesEveryLinkOnTheWay) {
  ScopedTempDir tmp;
  ASSERT_EQ(mkdir((tmp / "d").c_str(), 0755), 0);
  write_file(tmp / "d/f", "x");
  ASSERT_EQ(symlink((tmp / "d").c_str(), (tmp / "ld").c_str()), 0);
  ASSERT_EQ(symlink((tmp / "d/f").c_str(), (tmp / "lf").c_str()), 0);
  const std::optional<std::string> root_path = canonical_path(tmp.path());
  ASSERT_TRUE(root_path);
  const std::string& root = *root_path;
  struct Case {
    std::string path;
    bool reached;
  };
  for (const Case& c : {Case{root + "/d/f", true}, Case{root + "/d", true},
                        Case{root + "/ld/f", false}, Case{root + "/lf", false},
                        Case{root + "/d/missing", false}, Case{"/proc/self/root" + root, false}}) {
    // The portable build cannot tell, nor can an emulator that refuses
    // openat2 (qemu 7), and answers false: the callers then take the plain
    // way.
    EXPECT_EQ(reaches_without_links(c.path), test::kLinuxCalls && !test::kEmulated && c.reached)
        << c.path;
  }
}

// The walk to a profile follows a link only where no other user could have
// put it there or moved it there: a link of the runner or root, in a folder
// of the runner or root that no one else may write, or that is sticky. Each
// folder holds a link to a folder (walked through) and a link to a file (at
// the end); the walk runs as root, or as another user in a child.
TEST(WalkPathTest, FollowsOnlyLinksThatNoOtherUserCouldHavePut) {
  if (!test::running_as_root())
    GTEST_SKIP() << "needs root to give links and folders to other users";
  constexpr uid_t kRoot = 0;
  constexpr uid_t kAlice = 54331;   // owns a folder
  constexpr uid_t kBob = 54332;     // a member of the team, and the runner in some rows
  constexpr uid_t kNobody = 65534;  // in the user database, its group shared with others
  constexpr gid_t kTeam = 54330;
  constexpr gid_t kRootGroup = 0;  // root's primary group, root's alone
  ScopedTempDir tmp;
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tmp / "target").c_str(), 0755), 0);
  write_file(tmp / "target/f", "x");
  struct stat target {};
  ASSERT_EQ(stat((tmp / "target/f").c_str(), &target), 0);
  // Whether the user database shows root's group as root's alone, as on
  // Debian, Fedora and in containers built from them: it lists no member,
  // and root is the only user with it as primary group.
  const bool root_group_alone =
      std::system(
          "test -z \"$(getent group 0 | cut -d: -f4)\" && "
          "test \"$(getent passwd | awk -F: '$4 == 0' | wc -l)\" = 1") == 0;
  struct Case {
    const char* name;
    uid_t folder_owner;
    gid_t folder_group;
    mode_t folder_bits;
    uid_t link_owner;
    uid_t runner;
    bool followed;
    // The folder that holds the folder, and an ACL given to the folder
    // (setfacl's text).
    uid_t above_owner = kRoot;
    mode_t above_bits = 0755;
    const char* acl = nullptr;
  };
  // Where ACLs cannot be read (the portable build), the mode bits alone
  // are judged, and a folder of root's group, root's alone, counts as
  // root's own.
  const bool acl_unread = !test::kLinuxCalls && root_group_alone;
  const Case cases[] = {
      {"root's link in root's folder", kRoot, kTeam, 0755, kRoot, kRoot, true},
      {"the runner's own link in its own folder", kBob, kTeam, 0755, kBob, kBob, true},
      {"root's link in the runner's folder", kBob, kTeam, 0700, kRoot, kBob, true},
      {"root's link in a setgid sticky team folder", kRoot, kTeam, 03775, kRoot, kBob, true},
      // Others may move their way in: a link of the runner's could have
      // come there from any folder of the runner's that another may write.
      {"the runner's own link in a sticky folder of root's that all may write", kRoot, kTeam, 01777,
       kBob, kBob, false},
      {"the runner's own link in a setgid sticky team folder", kRoot, kTeam, 03775, kBob, kBob,
       false},
      // A group that holds the runner alone (user private groups, umask
      // 002) is no other.
      {"root's link in root's folder that root's own group may write", kRoot, kRootGroup, 0775,
       kRoot, kRoot, root_group_alone},
      // nogroup is also the primary group of other users (sync, _apt).
      {"the runner's own link in its folder that a shared primary group may write", kNobody,
       kNobody, 0775, kNobody, kNobody, false},
      {"root's link in a team folder", kRoot, kTeam, 02775, kRoot, kRoot, false},
      // Another member can move it onto another name there.
      {"the runner's own link in a team folder", kRoot, kTeam, 02775, kBob, kBob, false},
      {"the runner's own link in its folder that others may write", kBob, kTeam, 0757, kBob, kBob,
       false},
      // That folder was itself reached through a place its owner could change.
      {"the folder owner's link, in a folder no one else may write", kAlice, kTeam, 0755, kAlice,
       kRoot, false},
      {"root's link in another user's folder", kAlice, kTeam, 0755, kRoot, kRoot, false},
      {"another user's link in the runner's folder", kBob, kTeam, 0755, kAlice, kBob, false},
      {"a member's link in a team folder", kRoot, kTeam, 02775, kBob, kRoot, false},
      {"a member's link in a setgid sticky team folder", kRoot, kTeam, 03775, kBob, kRoot, false},
      {"another user's link in a sticky folder all may write", kRoot, kTeam, 01777, kAlice, kRoot,
       false},
      // The kernel (protected_symlinks) refuses it too: in a sticky folder
      // that all may write, only the follower's link or the owner's.
      {"root's link in another user's sticky folder", kAlice, kTeam, 01777, kRoot, kBob, false},
      // Only the kernel's rule refuses it.
      {"root's link in the runner's sticky folder that all may write", kBob, kTeam, 01777, kRoot,
       kBob, false},
      // Its owner may move any entry.
      {"root's link in another user's sticky folder that only its owner may write", kAlice, kTeam,
       01755, kRoot, kBob, false},
      // The way to the link counts: another member may move another folder
      // onto the folder's name.
      {"the runner's own folder in a team folder", kBob, kTeam, 0755, kBob, kBob, false, kRoot,
       02775},
      {"the runner's own folder in another user's folder", kBob, kTeam, 0755, kBob, kBob, false,
       kAlice, 0755},
      // No one else could have moved a folder in that they may not write.
      {"the runner's own folder in a sticky folder of root's that all may write", kBob, kTeam, 0755,
       kBob, kBob, true, kRoot, 01777},
      // The group bits show the mask: the ACL's entries behind it count.
      {"root's link in root's folder that a named user may write by an ACL", kRoot, kRootGroup,
       0755, kRoot, kRoot, acl_unread, kRoot, 0755, "u:54331:rwx"},
      {"root's link in root's folder that a named group may write by an ACL", kRoot, kRootGroup,
       0755, kRoot, kRoot, acl_unread, kRoot, 0755, "g:54330:rwx"},
      {"root's link in root's folder whose ACL lets only root write", kRoot, kRootGroup, 0755,
       kRoot, kRoot, true, kRoot, 0755, "u:0:rwx"},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string above = tmp / ("above" + std::to_string(++row));
    ASSERT_EQ(mkdir(above.c_str(), 0700), 0);
    ASSERT_EQ(chown(above.c_str(), c.above_owner, kTeam), 0);
    ASSERT_EQ(chmod(above.c_str(), c.above_bits), 0);
    const std::string folder = above + "/folder";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chown(folder.c_str(), c.folder_owner, c.folder_group), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.folder_bits), 0);
    if (c.acl != nullptr) {
      ASSERT_EQ(std::system(("setfacl -m " + std::string(c.acl) + " " + folder).c_str()), 0);
    }
    for (const auto& [link, content] :
         {std::pair<std::string, std::string>{"to_folder", tmp / "target"},
          {"to_file", tmp / "target/f"}}) {
      ASSERT_EQ(symlink(content.c_str(), (folder + "/" + link).c_str()), 0);
      ASSERT_EQ(lchown((folder + "/" + link).c_str(), c.link_owner, kTeam), 0);
    }
    for (const auto& [path, link] :
         {std::pair<std::string, std::string>{folder + "/to_folder/f", folder + "/to_folder"},
          {folder + "/to_file", folder + "/to_file"}}) {
      // 0 when followed to the target; 1 when refused, naming the link;
      // 2 for anything else.
      auto walk = [&path = path, &link = link, &target] {
        Walked walked;
        const int error = walk_path(path, walked);
        struct stat reached {};
        if (error == 0 &&
            fstatat(walked.folder.get(), walked.name.c_str(), &reached, AT_SYMLINK_NOFOLLOW) == 0 &&
            reached.st_ino == target.st_ino)
          return 0;
        return error == EPERM && walked.refused_link == link ? 1 : 2;
      };
      int outcome = 0;
      if (c.runner == kRoot) {
        outcome = walk();
      } else {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
          const gid_t groups[] = {kTeam};
          if (setgroups(1, groups) != 0 || setgid(c.runner) != 0 || setuid(c.runner) != 0)
            _exit(3);
          _exit(walk());
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        outcome = WEXITSTATUS(status);
      }
      EXPECT_EQ(outcome, c.followed ? 0 : 1) << path;
    }
  }
}

// Every entry of the group file with the group's ID holds members: a second
// one (groupadd -o) listing another user makes root's group no longer
// root's alone, and a link in a folder that group may write is refused. The
// group file is replaced in a private mount namespace of a child.
TEST(GroupOfOneTest, CountsEveryEntryWithTheGroupsId) {
  if (!test::running_as_root())
    GTEST_SKIP() << "needs root to mount a group file of its own";
  ScopedTempDir tmp;
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tmp / "folder").c_str(), 0775), 0);
  ASSERT_EQ(chown((tmp / "folder").c_str(), 0, 0), 0);
  ASSERT_EQ(chmod((tmp / "folder").c_str(), 0775), 0);
  ASSERT_EQ(symlink(tmp.path().c_str(), (tmp / "folder/link").c_str()), 0);
  ASSERT_EQ(
      std::system(
          ("cp /etc/group " + tmp / "group && echo second:x:0:nobody >>" + tmp / "group").c_str()),
      0);
  // 0: as expected; 2: no namespace of its own here.
  auto outcome = [&](bool second_entry) {
    const pid_t child = fork();
    if (child == 0) {
      if (second_entry && (test::private_mount_namespace() != 0 ||
                           test::bind_mount(tmp / "group", "/etc/group") != 0))
        _exit(2);
      // Another question first: the last answer is kept.
      static_cast<void>(group_of_one(54330, 0));
      const bool alone = group_of_one(0, 0);
      Walked walked;
      const int error = walk_path(tmp / "folder/link/folder", walked);
      _exit(alone == (error == 0) ? (alone ? 0 : 1) : 3);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 4;
  };
  if (outcome(false) != 0)
    GTEST_SKIP() << "root's group is not root's alone in this user database";
  const int second = outcome(true);
  if (second == 2)
    GTEST_SKIP() << "cannot make a private mount namespace here";
  EXPECT_EQ(second, 1);
}

// A walk that trusts only a way kept by one user (root's apply) stops at the
// first folder, or at the file at the end, that another user could write or
// could have put there, and names it.
TEST(WalkPathTest, KeptWayRefusesWhatAnotherUserCouldWriteOrPlace) {
  if (!test::running_as_root())
    GTEST_SKIP() << "needs root to give folders and files to other users";
  constexpr uid_t kRoot = 0;
  constexpr uid_t kAlice = 54331;
  constexpr gid_t kTeam = 54330;
  ScopedTempDir tmp;
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  struct Case {
    const char* name;
    uid_t folder_owner;
    mode_t folder_bits;  // the folder's group is the team, as the file's
    uid_t file_owner;
    mode_t file_bits;
    uid_t trusted;
    const char* refused;  // the place named, under tmp; nullptr: walked
  };
  const Case cases[] = {
      {"root's file in root's folder", kRoot, 0755, kRoot, 0644, kRoot, nullptr},
      {"root's file in root's sticky folder that all may write", kRoot, 01777, kRoot, 0644, kRoot,
       nullptr},
      {"the trusted user's file in its own folder", kAlice, 0755, kAlice, 0644, kAlice, nullptr},
      {"root's file in a team folder", kRoot, 02775, kRoot, 0644, kRoot, "/folder/"},
      {"root's file in another user's folder", kAlice, 0755, kRoot, 0644, kRoot, "/folder/"},
      {"another user's file in root's folder", kRoot, 0755, kAlice, 0644, kRoot, "/folder/file"},
      {"root's file that the team may write", kRoot, 0755, kRoot, 0664, kRoot, "/folder/file"},
      {"root's file that all may write", kRoot, 0755, kRoot, 0646, kRoot, "/folder/file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = tmp / "folder";
    ASSERT_EQ(std::system(("rm -rf " + folder).c_str()), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    write_file(folder + "/file", "x");
    ASSERT_EQ(chown(folder.c_str(), c.folder_owner, kTeam), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.folder_bits), 0);
    ASSERT_EQ(chown((folder + "/file").c_str(), c.file_owner, kTeam), 0);
    ASSERT_EQ(chmod((folder + "/file").c_str(), c.file_bits), 0);
    Walked walked;
    const WalkTrust trust{c.trusted, true};
    int error = walk_path(folder + "/file", walked, trust);
    // The file itself is judged on its descriptor, once opened.
    if (error == 0) {
      Fd file = open_file(walked.name, O_RDONLY | O_NOFOLLOW, 0, walked.folder.get());
      ASSERT_TRUE(file.valid());
      error = kept_file(walked, file.get(), trust);
    }
    if (c.refused == nullptr) {
      EXPECT_EQ(error, 0);
      EXPECT_EQ(walked.name, "file");
    } else {
      EXPECT_EQ(error, EPERM);
      EXPECT_EQ(walked.refused_place, tmp.path() + c.refused);
    }
  }
}

// A walk that ends where nothing is gives the folder and the missing name;
// a missing folder on the way, or a file taken for one, fails.
TEST(WalkPathTest, GivesTheFolderOfAMissingNameAndFailsOnTheWay) {
  ScopedTempDir tmp;
  write_file(tmp / "file", "x");
  Walked walked;
  EXPECT_EQ(walk_path(tmp / "missing", walked), 0);
  EXPECT_EQ(walked.name, "missing");
  EXPECT_TRUE(walked.folder.valid());
  EXPECT_EQ(walk_path(tmp / "missing/x", walked), ENOENT);
  EXPECT_EQ(walk_path(tmp / "file/x", walked), ENOTDIR);
  ASSERT_EQ(symlink("loop", (tmp / "loop").c_str()), 0);
  EXPECT_EQ(walk_path(tmp / "loop", walked), ELOOP);
}

// A creating walk makes each missing folder of the path (0777 less the
// umask) and enters it; it follows the runner's own link, but neither a
// link another user could have put there nor one that leads nowhere.
TEST(WalkFolderTest, MakesMissingFoldersOnlyWhereTheWayIsTrusted) {
  if (!test::running_as_root())
    GTEST_SKIP() << "needs root to give a link to another user";
  ScopedTempDir tmp;
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  write_file(tmp / "file", "x");
  ASSERT_EQ(mkdir((tmp / "dir").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tmp / "shared").c_str(), 0777), 0);
  ASSERT_EQ(chmod((tmp / "shared").c_str(), 0777), 0);
  ASSERT_EQ(symlink((tmp / "dir").c_str(), (tmp / "own").c_str()), 0);
  ASSERT_EQ(symlink((tmp / "dir").c_str(), (tmp / "shared/other").c_str()), 0);
  ASSERT_EQ(lchown((tmp / "shared/other").c_str(), 54332, 54332), 0);
  ASSERT_EQ(symlink((tmp / "gone").c_str(), (tmp / "dangling").c_str()), 0);
  const mode_t mask = umask(022);
  struct Case {
    std::string path;
    int error;
    std::string refused;  // the link the walk refused
  };
  for (const Case& c : {Case{tmp / "a/b//c/", 0, ""}, Case{tmp / "own/e/f", 0, ""},
                        Case{tmp / "shared/other/g", EPERM, tmp / "shared/other"},
                        Case{tmp / "dangling/h", EEXIST, ""}, Case{tmp / "file", EEXIST, ""},
                        Case{tmp / "file/sub", ENOTDIR, ""}}) {
    Walked walked;
    EXPECT_EQ(walk_folder(c.path, walked, true), c.error) << c.path;
    EXPECT_EQ(walked.refused_link, c.refused) << c.path;
    EXPECT_EQ(walked.folder.valid() && walked.name == ".", c.error == 0) << c.path;
  }
  umask(mask);
  struct stat info {};
  EXPECT_TRUE(stat((tmp / "a/b/c").c_str(), &info) == 0 && (info.st_mode & 07777) == 0755);
  EXPECT_TRUE(stat((tmp / "dir/e/f").c_str(), &info) == 0 && S_ISDIR(info.st_mode));
  EXPECT_FALSE(exists(tmp / "dir/g"));
  EXPECT_FALSE(exists(tmp / "gone"));
  // Without making, a missing folder fails the walk and nothing is made.
  Walked walked;
  EXPECT_EQ(walk_folder(tmp / "x/y", walked, false), ENOENT);
  EXPECT_FALSE(exists(tmp / "x"));
}

// Where the folder open at `fd` is, as a path below `root`, or the walk's
// error.
std::string where(int fd, const std::string& root) {
  if (fd < 0)
    return "(none)";
  std::error_code error;
  std::string path =
      std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
  return path.compare(0, root.size(), root) == 0 ? path.substr(root.size()) : path;
}

// Walks that start from the folders of the walks before reach what fresh
// walks of the same paths reach, fail alike, refuse the same links and make
// the same folders: two copies of one tree, random paths through folders,
// links (one another user could have put there), ".." and missing names,
// each walked by a FolderWalks in one copy and by walk_folder in the other.
TEST(FolderWalksTest, ReachWhatFreshWalksReach) {
  ScopedTempDir tmp;
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  const bool root = test::running_as_root();
  for (const char* copy : {"kept", "fresh"}) {
    const std::string top = tmp / copy;
    for (const char* folder : {"", "/a", "/a/b", "/a/b/c", "/shared"})
      ASSERT_EQ(mkdir((top + folder).c_str(), 0755), 0);
    ASSERT_EQ(chmod((top + "/shared").c_str(), 0777), 0);
    write_file(top + "/a/f", "x");
    for (auto [content, name] : {std::pair{"a/b", "/l"},
                                 {"../a/b/..", "/a/b/c/up"},
                                 {"missing", "/a/dangling"},
                                 {"l", "/a/b/chain"},
                                 {"../a", "/shared/link"},
                                 {"f", "/a/tofile"}})
      ASSERT_EQ(symlink(content, (top + name).c_str()), 0);
    if (root) {
      ASSERT_EQ(lchown((top + "/shared/link").c_str(), 54332, 54332), 0);
    }
  }
  const char* names[] = {"a",      "b",    "c",      "l", "up",  "chain", "dangling",
                         "shared", "link", "tofile", "f", "new", ".",     ".."};
  std::mt19937 random(20261218);
  FolderWalks walks;
  for (int i = 0; i < 3000; ++i) {
    std::string path;
    for (std::size_t n = random() % 6; n > 0; --n)
      path += std::string("/") + names[random() % std::size(names)];
    const bool make = random() % 4 == 0;
    std::string refused;
    const int error = walks.walk(tmp / "kept" + path, make, refused);
    Walked walked;
    const int fresh = walk_folder(tmp / "fresh" + path, walked, make);
    ASSERT_EQ(error, fresh) << path;
    EXPECT_EQ(where(walks.folder(), tmp / "kept"),
              where(error == 0 ? walked.folder.get() : -1, tmp / "fresh"))
        << path;
    // The refused link, named as the walk reached it.
    auto below = [](const std::string& text, const std::string& top) {
      return text.compare(0, top.size(), top) == 0 ? text.substr(top.size()) : text;
    };
    EXPECT_EQ(below(refused, tmp / "kept"), below(walked.refused_link, tmp / "fresh")) << path;
    EXPECT_EQ(walks.path(), error == 0 ? tmp / "kept" + path : "") << path;
    if (::testing::Test::HasFailure())
      break;
  }
  // The same folders were made in both copies.
  auto listing = [](const std::string& top) {
    std::vector<std::string> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(top))
      paths.push_back(entry.path().string().substr(top.size()));
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  EXPECT_EQ(listing(tmp / "kept"), listing(tmp / "fresh"));
}

// A kept folder is the folder itself: a link put on its way after it was
// walked is not followed by the walks after. Under a small limit of open
// files only the folder reached last is kept, and deep walks still work.
TEST(FolderWalksTest, KeepTheFoldersWalkedAndFewUnderASmallLimit) {
  ScopedTempDir tmp;
  ASSERT_EQ(mkdir((tmp / "a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tmp / "a/b").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tmp / "elsewhere").c_str(), 0755), 0);
  FolderWalks walks;
  std::string refused;
  ASSERT_EQ(walks.walk(tmp / "a/b", false, refused), 0);
  ASSERT_EQ(rename((tmp / "a").c_str(), (tmp / "moved").c_str()), 0);
  ASSERT_EQ(symlink((tmp / "elsewhere").c_str(), (tmp / "a").c_str()), 0);
  ASSERT_EQ(walks.walk(tmp / "a/b/new", true, refused), 0);
  EXPECT_TRUE(exists(tmp / "moved/b/new"));
  EXPECT_FALSE(exists(tmp / "elsewhere/b"));
  // Folders made by the walks before count for none of the walks after
  // towards the limit of 40 links.
  for (int i = 0; i < 60; ++i)
    ASSERT_EQ(walks.walk(tmp / "many/" + std::to_string(i), true, refused), 0) << i;
  // The links that led to a kept folder count for the walks that start
  // there: 30 to reach it and 11 more below it are 41, as in a fresh walk.
  ASSERT_EQ(symlink("moved", (tmp / "chain0").c_str()), 0);
  for (int i = 1; i < 30; ++i)
    ASSERT_EQ(symlink(("chain" + std::to_string(i - 1)).c_str(),
                      (tmp / ("chain" + std::to_string(i))).c_str()),
              0);
  ASSERT_EQ(symlink(".", (tmp / "moved/here").c_str()), 0);
  std::string below = tmp / "chain29";
  ASSERT_EQ(walks.walk(below, false, refused), 0);
  for (int i = 0; i < 11; ++i)
    below += "/here";
  Walked fresh;
  EXPECT_EQ(walk_folder(below, fresh, false), ELOOP);
  EXPECT_EQ(walks.walk(below, false, refused), ELOOP);

  const std::string deep = tmp / "1/2/3/4/5/6/7/8/9/10/11/12";
  pid_t child = fork();
  if (child == 0) {
    // Room for what is open now and one walk, which holds two folders at
    // once: not for eight kept ones.
    rlim_t open = 0;
    for (int fd = 0; fd < 1024; ++fd)
      open += fcntl(fd, F_GETFD) != -1 ? 1U : 0U;
    rlimit limit{open + 3, open + 3};
    FolderWalks few;
    bool fine = setrlimit(RLIMIT_NOFILE, &limit) == 0;
    for (int i = 0; fine && i < 40; ++i) {
      std::string path = deep.substr(0, deep.size() - static_cast<std::size_t>(i % 12) * 2);
      fine = few.walk(path, true, refused) == 0 && few.folder() >= 0;
    }
    _exit(fine ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(MakeDirectoriesTest, MakesWhatIsMissingAndNothingElse) {
  ScopedTempDir tmp;
  write_file(tmp / "file", "x");
  ASSERT_EQ(mkdir((tmp / "dir").c_str(), 0755), 0);
  ASSERT_EQ(symlink((tmp / "dir").c_str(), (tmp / "dir_link").c_str()), 0);
  struct Case {
    std::string path;
    int error;
  };
  for (const Case& c :
       {Case{"", 0}, Case{"/", 0}, Case{tmp.path(), 0}, Case{tmp / "a//b/c/", 0},
        Case{tmp / "a/b/c/d", 0}, Case{tmp / "dir_link", 0}, Case{tmp / "dir_link/e/f", 0},
        Case{tmp / "file", EEXIST}, Case{tmp / "file/sub", ENOTDIR}}) {
    EXPECT_EQ(make_directories(c.path), c.error) << c.path;
  }
  struct stat info {};
  EXPECT_TRUE(stat((tmp / "a/b/c/d").c_str(), &info) == 0 && S_ISDIR(info.st_mode));
  EXPECT_TRUE(stat((tmp / "dir/e/f").c_str(), &info) == 0 && S_ISDIR(info.st_mode));
  EXPECT_FALSE(exists(tmp / "file/sub"));
}

// The directory flushed after a name is given in it.
TEST(DirectoryOfTest, NamesTheDirectoryHoldingTheName) {
  struct Case {
    const char* path;
    const char* directory;
  };
  for (const Case& c : {Case{"/x", "/"}, Case{"x", "."}, Case{"a/b", "a"}})
    EXPECT_EQ(directory_of(c.path), c.directory) << c.path;
}

// Two states of a file are one version only with the same size and the same
// change time to the nanosecond: a write within the same second shows.
TEST(SameVersionTest, TellsAChangeWithinASecond) {
  struct stat before {};
  before.st_size = 10;
  test::change_time_of(before) = {100, 500};
  struct stat after = before;
  EXPECT_TRUE(same_version(before, after));
  test::change_time_of(after).tv_nsec = 501;
  EXPECT_FALSE(same_version(before, after));
  after = before;
  test::change_time_of(after).tv_sec = 101;
  EXPECT_FALSE(same_version(before, after));
  after = before;
  after.st_size = 11;
  EXPECT_FALSE(same_version(before, after));
}

}  // namespace
}  // namespace plim::fs
