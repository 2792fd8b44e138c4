#!/bin/sh
# Usage: completion_fixture.sh DIR PLIM_BINARY
# Lays out what the completion tests run in:
#   DIR/fake/bin/plim  a stand-in that answers `plim list -p PROFILE` for the
#                      profiles default (bashrc, "git config", vimrc) and work
#                      (vim-work, "it's"), and fails with a message on stderr
#                      (which completions must silence) for any other;
#   DIR/fake/work      a working directory with .plim/default.toml,
#                      .plim/work.toml, .plim/nested/laptop.toml,
#                      .plim/nested/deeper/old.toml, .plim/notes.txt (no
#                      profile) and the files dots/vimrc and dots/bashrc;
#   DIR/real/bin/plim  a link to PLIM_BINARY;
#   DIR/real/work      a working directory where the real binary has stored
#                      the rules "git config" and vimrc in the profile default
#                      and vim-work in the profile work.
set -eu
dir=$1
mkdir -p "$dir/fake/bin" "$dir/fake/work" "$dir/real/bin" "$dir/real/work"

cat >"$dir/fake/bin/plim" <<'FAKE'
#!/bin/sh
[ "$1" = list ] && [ "$2" = -p ] && [ $# -eq 3 ] || { echo "unexpected: $*" >&2; exit 2; }
case "$3" in
  default) printf '%s\n' bashrc 'git config' vimrc ;;
  work) printf '%s\n' vim-work "it's" ;;
  *) echo "Profile [$3]: Empty profile" >&2; exit 1 ;;
esac
FAKE
chmod +x "$dir/fake/bin/plim"
cd "$dir/fake/work"
mkdir -p .plim/nested/deeper dots
touch .plim/default.toml .plim/work.toml .plim/notes.txt .plim/nested/laptop.toml \
  .plim/nested/deeper/old.toml dots/vimrc dots/bashrc

ln -s "$2" "$dir/real/bin/plim"
cd "$dir/real/work"
{
  "$2" add 'git config' s d && "$2" add vimrc s d && "$2" add vim-work s d -p work
} >/dev/null || { echo "FAIL: plim add does not work" >&2; exit 1; }
