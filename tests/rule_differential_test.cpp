// Rule::apply against a plain reference: the steps of placing a rule written
// out in their order (realpath, stat of source and target, then the branch),
// with no shortcut, over generated trees. Both must print the same lines,
// fail with the same texts and leave the same files. Every shortcut in
// Rule::apply has to keep this green.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "rule.h"
#include "test_util.h"
#include "utf8.h"

namespace plim {
namespace {

using test::ScopedTempDir;

struct Outcome {
  std::string out;  // progress lines
  std::string err;  // full forms of the errors, one a line
};

std::string os_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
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

// Opens a regular file for reading without waiting on a pipe; -1 otherwise.
int open_regular(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  struct stat info {};
  if (fd >= 0 && (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
    close(fd);
    return -1;
  }
  return fd;
}

const char kNotRegular[] =
    "the source path is neither a regular file nor a symlink to a regular file";

// The copy of a missing target: refuses anything at the name, keeps the
// source's bits (less set-id bits for another owner or group), and leaves
// nothing behind when it fails.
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
  struct stat made {};
  fstat(out, &made);
  mode_t bits = from.st_mode & 07777;
  if (made.st_uid != from.st_uid)
    bits &= ~static_cast<mode_t>(S_ISUID);
  if (made.st_gid != from.st_gid)
    bits &= ~static_cast<mode_t>(S_ISGID);
  fchmod(out, bits);
  close(out);
  EXPECT_EQ(written, static_cast<ssize_t>(content.size()));
  return "";
}

// Placing one rule, step by step in the documented order.
void reference_apply(const Rule& rule, const std::string& name, Outcome& outcome) {
  const std::string skipped = "Skiped: [" + name + "] ";
  auto fail = [&](const std::string& text) { outcome.err += skipped + text + "\n"; };
  std::string source = rule.src;
  if (char* resolved = realpath(rule.src.c_str(), nullptr)) {
    source = resolved;
    std::free(resolved);
  }
  const std::string& target = rule.dst;
  struct stat info {};
  if (stat(source.c_str(), &info) != 0)
    return fail("source " + replace_invalid_utf8(source) + " not exists");
  bool present = stat(target.c_str(), &info) == 0;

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

  char buffer[8192];
  ssize_t length = readlink(target.c_str(), buffer, sizeof buffer);
  if (rule.mode == RuleMode::link) {
    if (length < 0 || !paths_equal(std::string(buffer, static_cast<std::size_t>(length)), source))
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
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  Status status = rule.apply(name, out, &run);
  std::fclose(out);
  outcome.out += std::string(buffer, size);
  std::free(buffer);
  if (!status.ok())
    outcome.err += status.error().full() + "\n";
}

// Everything under `root`: path to kind, permission bits and content (file
// bytes or link text).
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
    std::string bits = std::to_string(info.st_mode & 07777);
    if (S_ISLNK(info.st_mode)) {
      char buffer[8192];
      ssize_t length = readlink(full.c_str(), buffer, sizeof buffer);
      found[path] = "link " + std::string(buffer, static_cast<std::size_t>(length));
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

// One thing placed before the rules run; "@" in texts stands for the root.
struct Node {
  enum Kind { file, dir, fifo, link } kind;
  std::string path;
  std::string text;  // file content or link content
};

struct Case {
  std::string label;
  std::vector<Node> tree;
  std::vector<Rule> rules;  // applied in order, named r0, r1, ...
};

std::string with_root(const std::string& text, const std::string& root) {
  std::string result;
  for (char c : text)
    result += c == '@' ? root : std::string(1, c);
  return result;
}

// Places `tree` under `root`; "$" in a link text stands for the canonical
// form of `source` (or `source` itself when it has none).
void build(const std::vector<Node>& tree, const std::string& root, const std::string& source) {
  for (const Node& node : tree) {
    std::string path = root + "/" + node.path;
    switch (node.kind) {
      case Node::file:
        test::write_file(path, node.text);
        break;
      case Node::dir:
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
        break;
      case Node::fifo:
        ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << path;
        break;
      case Node::link: {
        std::string canonical = with_root(source, root);
        if (char* resolved = realpath(canonical.c_str(), nullptr)) {
          canonical = resolved;
          std::free(resolved);
        }
        std::string text;
        for (char c : with_root(node.text, root))
          text += c == '$' ? canonical : std::string(1, c);
        ASSERT_EQ(symlink(text.c_str(), path.c_str()), 0) << path;
        break;
      }
    }
  }
}

// Runs the rules of `c` in a fresh tree under `root`, from `root` as the
// working directory, by the reference or by Rule::apply, and gives the
// output and the files left.
std::pair<Outcome, std::map<std::string, std::string>> run_case(const Case& c,
                                                                const std::string& root,
                                                                bool reference) {
  remove_tree(root);
  EXPECT_EQ(mkdir(root.c_str(), 0755), 0);
  test::ScopedChdir here(root);
  build(c.tree, root, c.rules.back().src);
  Outcome outcome;
  ApplyRun run;
  for (std::size_t i = 0; i < c.rules.size(); ++i) {
    Rule rule = c.rules[i];
    rule.src = with_root(rule.src, root);
    rule.dst = with_root(rule.dst, root);
    const std::string name = "r" + std::to_string(i);
    if (reference) {
      reference_apply(rule, name, outcome);
    } else {
      real_apply(rule, name, run, outcome);
    }
  }
  return {outcome, snapshot(root)};
}

// The sources, targets and what stands at a target, crossed.
std::vector<Case> generated_cases() {
  const std::vector<Node> base = {
      {Node::file, "s", "source\n"}, {Node::dir, "d", ""},    {Node::file, "d/f", "in d\n"},
      {Node::fifo, "p", ""},         {Node::link, "ls", "s"},  // relative link to the source
      {Node::link, "ld", "@/d"},                               // link to a directory
      {Node::link, "lls", "@/ls"},                             // a chain
      {Node::file, "plain", "x"},                              // a file where a parent should be
  };
  const std::vector<std::string> sources = {
      "@/s",  "s",     "./s",      "@//s",   "@/ls",      "@/lls",     "@/d",   "@/ld",  "@/p",
      "@/s/", "@/d/.", "@/d/../s", "@/ld/f", "@/ld/../s", "@/missing", "@/ls/", "@/d/f",
  };
  // What stands at @/t before the run; "$" is the canonical source.
  const std::vector<std::pair<std::string, Node>> at_target = {
      {"nothing", {Node::file, "", ""}},
      {"same bytes", {Node::file, "t", "source\n"}},
      {"other bytes", {Node::file, "t", "other\n"}},
      {"empty file", {Node::file, "t", ""}},
      {"directory", {Node::dir, "t", ""}},
      {"fifo", {Node::fifo, "t", ""}},
      {"link: source", {Node::link, "t", "$"}},
      {"link: source/", {Node::link, "t", "$/"}},
      {"link: source/.", {Node::link, "t", "$/."}},
      {"link: doubled slash", {Node::link, "t", "/$"}},
      {"link: relative", {Node::link, "t", "s"}},
      {"link: dangling", {Node::link, "t", "@/gone"}},
      {"link: dangling in missing dir", {Node::link, "t", "@/nodir/gone"}},
      {"link: chain", {Node::link, "t", "@/ls"}},
      {"link: loop", {Node::link, "t", "@/t"}},
      {"link: other file", {Node::link, "t", "@/d/f"}},
      {"link: directory", {Node::link, "t", "@/d"}},
  };
  const std::vector<std::string> targets = {"@/t", "t", "@/t/", "@/t/.", "@//t"};

  std::vector<Case> cases;
  for (RuleMode mode : {RuleMode::link, RuleMode::copy}) {
    for (const std::string& src : sources) {
      for (const auto& [what, node] : at_target) {
        for (const std::string& dst : targets) {
          Case c;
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
      Case c{std::string("missing parents ") + dst, base, {Rule{"@/s", dst, mode}}};
      c.tree.push_back({Node::link, "dl", "@/gone"});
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
  // Many sources in one directory, which is then read once: files, a link,
  // a directory, a pipe, a missing name, and names the run itself makes
  // there after it was read.
  for (RuleMode mode : {RuleMode::link, RuleMode::copy}) {
    Case c{"many sources in one directory", base, {}};
    c.tree.push_back({Node::dir, "many", ""});
    for (int i = 0; i < 12; ++i) {
      std::string file = "many/m" + std::to_string(i);
      c.tree.push_back({Node::file, file, "content " + std::to_string(i)});
      c.rules.push_back(Rule{"@/" + file, "@/out/m" + std::to_string(i), mode});
    }
    c.tree.push_back({Node::link, "many/ml", "m0"});
    c.tree.push_back({Node::dir, "many/md", ""});
    c.tree.push_back({Node::fifo, "many/mp", ""});
    for (const char* name : {"ml", "md", "mp", "missing"})
      c.rules.push_back(Rule{std::string("@/many/") + name, std::string("@/out/") + name, mode});
    c.rules.push_back(Rule{"@/s", "@/many/new-link", RuleMode::link});
    c.rules.push_back(Rule{"@/s", "@/many/new-file", RuleMode::copy});
    c.rules.push_back(Rule{"@/many/new-link", "@/out/new-link", mode});
    c.rules.push_back(Rule{"@/many/new-file", "@/out/new-file", mode});
    c.rules.push_back(Rule{"many/m1", "@/out/relative", mode});
    cases.push_back(c);
  }
  // More source directories than a run keeps open at once, and a directory
  // of the first rules met again after the others.
  {
    Case c{"more source directories than are kept", base, {}};
    for (int i = 0; i < 300; ++i) {
      std::string directory = "dirs/d" + std::to_string(i);
      if (i == 0)
        c.tree.push_back({Node::dir, "dirs", ""});
      c.tree.push_back({Node::dir, directory, ""});
      c.tree.push_back({Node::file, directory + "/f", std::to_string(i)});
      c.rules.push_back(
          Rule{"@/" + directory + "/f", "@/out/" + std::to_string(i), RuleMode::link});
    }
    c.rules.push_back(Rule{"@/dirs/d0/f", "@/out/again", RuleMode::copy});
    c.rules.push_back(Rule{"@/dirs/d0/missing", "@/out/missing", RuleMode::link});
    cases.push_back(c);
  }
  return cases;
}

TEST(RuleDifferentialTest, ApplyMatchesThePlainStepsOverGeneratedTrees) {
  umask(022);
  ScopedTempDir tmp;
  char* resolved = realpath(tmp.path().c_str(), nullptr);
  ASSERT_NE(resolved, nullptr);
  const std::string root = std::string(resolved) + "/root";
  std::free(resolved);

  for (const Case& c : generated_cases()) {
    SCOPED_TRACE(c.label);
    auto [expected_outcome, expected_files] = run_case(c, root, true);
    auto [outcome, files] = run_case(c, root, false);
    EXPECT_EQ(outcome.out, expected_outcome.out);
    EXPECT_EQ(outcome.err, expected_outcome.err);
    EXPECT_EQ(files, expected_files);
    if (HasFailure())
      break;
  }
  remove_tree(root);
}

}  // namespace
}  // namespace plim
