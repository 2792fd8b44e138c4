#!/bin/bash
# Usage: installed_completion_test.sh README BUILD_DIR
#
# The README's promise for completions, kept after each kind of install: the
# build installed as `make install` does, into /usr/local and into a user's
# ~/.local, then bash, zsh and fish each started as a fresh user (an account
# of its own, its home made from /etc/skel as useradd makes it, with only
# the lines that the README's Set-up gives that shell), completing `plim a`.
# The accounts, /usr/local and the homes live in a mount namespace of the
# test's own, over a copy of /etc and empty /usr/local and /home, so the
# machine stays as it was. Needs root, unshare, useradd, setpriv, the three
# shells and the bash-completion package: without one, it skips, saying why
# (status 77).
set -u
here=$(dirname "$(realpath "$0")")
skip() { echo "SKIP: the completions after an install: $1"; exit 77; }

if [[ -z ${INSTALLED_TEST_SCRATCH-} ]]; then
  [[ $(id -u) == 0 ]] || skip "only root may install into /usr/local and add users"
  for tool in unshare mount useradd setpriv cmake zsh fish; do
    command -v "$tool" >/dev/null || skip "$tool is missing"
  done
  [[ -f /usr/share/bash-completion/bash_completion ]] ||
    skip "the bash-completion package is not installed"
  unshare --mount --propagation private true 2>/dev/null ||
    skip "cannot make a private mount namespace here (a chroot whose root is no mount point, say)"
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  INSTALLED_TEST_SCRATCH=$scratch unshare --mount --propagation private bash "$0" "$@"
  exit
fi

readme=$(realpath "$1")
build=$(realpath "$2")
tmp=$INSTALLED_TEST_SCRATCH
chmod 755 "$tmp"
cp "$here/zsh_session.zsh" "$tmp/"
cp -a /etc "$tmp/etc"
mount --bind "$tmp/etc" /etc &&
  mount -t tmpfs -o mode=755 tmpfs /home &&
  mount -t tmpfs -o mode=755 tmpfs /usr/local ||
  skip "no bind or tmpfs mounts here"
mkdir -p /usr/local/bin /usr/local/share
passes=0
failures=0

# The README's Set-up lines: the zsh ones for ~/.zshrc (the compinit line
# alone for /usr/local), and fish's for ~/.local.
setup=$(awk '/^## /{ on = ($0 == "## Set-up") } on' "$readme")
zshrc_local=$(awk '/^- /{ item = $2 } item == "zsh" && /^      [^ ]/{ print substr($0, 7) }' \
  <<<"$setup")
zshrc_usr=$(tr '\n' ' ' <<<"$setup" | grep -o '`autoload -Uz compinit && compinit`' | head -n1 |
  tr -d '`')
fish_local=$(tr '\n' ' ' <<<"$setup" | grep -o '`set -U fish_user_paths[^`]*`' | tr -d '`')
[[ -n $zshrc_local && -n $zshrc_usr && -n $fish_local ]] ||
  { echo "FAIL: the README's Set-up lacks its lines for zsh or fish"; exit 1; }

# as USER COMMAND...: COMMAND run as USER in a new login's groups, in a
# login's environment.
as() {
  local user=$1
  shift
  setpriv --reuid="$user" --regid="$user" --init-groups \
    env -i HOME="/home/$user" USER="$user" LOGNAME="$user" PATH="$path" LANG=C.UTF-8 TERM=dumb \
    SHELL=/bin/bash "$@"
}
path=/usr/local/bin:/usr/bin:/bin

# completes KIND SHELL GOT: the verdict on what SHELL offered for `plim a`.
completes() {
  if [[ $(sort <<<"$3" | paste -sd' ' -) == 'add apply' ]]; then
    ((passes++))
  else
    echo "FAIL: after an install into $1, $2 completes [plim a|] as: $3"
    ((failures++))
  fi
}

# try KIND: a fresh user per shell, after an install into KIND (/usr/local,
# or that user's ~/.local).
try() {
  local kind=$1 user prefix got
  for shell in bash zsh fish; do
    user=$shell${kind//[^a-z]/}
    useradd -m -s "/bin/$shell" "$user" || { echo "FAIL: useradd $user"; exit 1; }
    prefix=$kind
    [[ $kind == '~/.local' ]] && prefix=/home/$user/.local
    if [[ $kind == /usr/local && $shell == bash ]] || [[ $kind == '~/.local' ]]; then
      cmake --install "$build" --prefix "$prefix" >/dev/null 2>&1 ||
        { echo "FAIL: installing into $prefix"; exit 1; }
      [[ $kind == '~/.local' ]] && chown -R "$user:$user" "/home/$user/.local"
    fi
    case $shell in
      bash)
        # A login bash reads ~/.profile, which adds ~/.local/bin and reads
        # ~/.bashrc, which starts bash-completion.
        # shellcheck disable=SC2016 # the user's bash expands these
        got=$(as "$user" bash -l -i -c 'command -v plim >/dev/null || exit 1
          __load_completion plim || exit 1
          COMP_WORDS=(plim a) COMP_CWORD=1 COMP_LINE="plim a" COMP_POINT=6
          "$(complete -p plim | sed "s/.*-F \([^ ]*\) .*/\1/")" plim a plim
          printf "%s\n" "${COMPREPLY[@]}"' 2>/dev/null) ;;
      zsh)
        if [[ $kind == /usr/local ]]; then
          printf '%s\n' "$zshrc_usr" >"/home/$user/.zshrc"
        else
          printf '%s\n' "$zshrc_local" >"/home/$user/.zshrc"
        fi
        # shellcheck disable=SC2016 # the test's zsh expands these
        got=$(cd "/home/$user" && as "$user" zsh -f -c 'source $1
          start_shell -l $HOME $PATH && complete_line "plim a" && print -l -- $completed
          zpty -d shell' zsh "$tmp/zsh_session.zsh" 2>&1) ;;
      fish)
        [[ $kind == '~/.local' ]] && as "$user" fish -c "$fish_local"
        got=$(cd "/home/$user" && as "$user" fish -c 'complete -C"plim a"' 2>&1 | cut -f1) ;;
    esac
    completes "$kind" "$shell" "$got"
  done
}
try /usr/local
try '~/.local'

echo "$passes passed, $failures failed"
((failures == 0))
