#!/usr/bin/env bash
# Checks what `cmake --install` and the .deb put on a user's machine: the man page renders
# without warnings, the completions load and complete, the package holds the right files and
# depends on exactly the packages of the libraries the binary links.
#
# Installing the package for real (apt-get install, then remove) happens only as root and only
# when CI=true or CORVANE_TEST_INSTALL=1, never on a developer's machine by surprise.
#
# usage: install_test.sh <corvane binary> <build dir> <source dir>
set -euo pipefail

bin=$1
build=$2
src=$3

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
note() { echo "-- $*"; }

work=$(mktemp -d)
installed_here=0
cleanup() {
  if [ "$installed_here" = 1 ]; then
    apt-get remove -y -qq corvane >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# --- Man page: groff in its strictest warning mode, and mandoc's linter when present. ---
man_page=$src/packaging/corvane.1
warnings=$(groff -ww -man -Tutf8 "$man_page" 2>&1 >/dev/null) || fail "groff failed on $man_page"
[ -z "$warnings" ] || fail "groff warns on $man_page:"$'\n'"$warnings"
if command -v mandoc >/dev/null 2>&1; then
  lint=$(mandoc -Tlint -W warning "$man_page" 2>&1) || fail "mandoc -Tlint:"$'\n'"$lint"
fi
rendered=$(groff -man -Tutf8 "$man_page" 2>/dev/null | sed 's/.\x08//g')
for section in NAME SYNOPSIS DESCRIPTION COMMANDS "EXIT STATUS" ENVIRONMENT FILES SECURITY EXAMPLES; do
  grep -q "^$section" <<<"$rendered" || fail "man page has no $section section"
done
for word in init cluster stdio forward env service deploy status help \
  --app-url --token --name --local --sandbox --from-env --cluster \
  CORVANE_CONFIG CORVANE_APP_URL HOME device.crt device.key ca.crt mcpServers 0600 0700; do
  grep -q -- "$word" <<<"$rendered" || fail "man page never mentions $word"
done
note "man page renders without warnings"

# --- Completions, against a configuration and bindings store of our own. ---
bash -n "$src/packaging/corvane.bash" || fail "corvane.bash does not parse"
if command -v zsh >/dev/null 2>&1; then
  zsh -n "$src/packaging/_corvane" || fail "_corvane does not parse"
fi

mkdir -p "$work/conf/services/blue" "$work/conf/services/red" "$work/conf/services/blue/sub.json"
cat >"$work/conf/corvane.json" <<'EOF'
{
  "app_url": "https://app.example",
  "broker_url": "wss://broker.example",
  "device_id": "laptop",
  "cluster": "blue"
}
EOF
: >"$work/conf/services/blue/postgres.json"
: >"$work/conf/services/blue/redis.json"
: >"$work/conf/services/blue/notes.txt"
: >"$work/conf/services/red/mysql.json"

# complete_words <completion file> <words...>: what completing the last word offers, sorted.
complete_words() {
  local file=$1
  shift
  CORVANE_CONFIG=$work/conf/corvane.json bash --norc --noprofile -c '
    source "$1" || exit 1
    shift
    complete -p corvane >/dev/null || exit 1
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    _corvane corvane "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "
  ' complete_words "$file" "$@"
}

check_completions() {
  local file=$1
  local -a cases=(
    "corvane clu|cluster"
    "corvane s|sandbox service status stdio"
    "corvane |cluster cp deploy env exec forward help init log mcp sandbox service status stdio version"
    "corvane log --|--help --json --sandbox --since --tool"
    "corvane -|--help --version -h"
    "corvane mcp |config"
    "corvane mcp config |claude-code claude-desktop cursor gemini vscode"
    "corvane mcp config c|claude-code claude-desktop cursor"
    "corvane mcp config cursor --|--allow-dir --help --write"
    "corvane sandbox |create ls rm"
    "corvane sandbox rm --|--all --help --yes"
    "corvane exec sb --|-- --dir --session --timeout"
    "corvane stdio --|--allow-dir"
    "corvane cluster |current ls use"
    "corvane cluster use |blue"
    "corvane service b|bind binds"
    "corvane service |bind binds list unbind"
    "corvane service unbind |postgres redis"
    "corvane service unbind p|postgres"
    "corvane service bind pg --|--from-env --help --sandbox"
    "corvane env |list set"
    "corvane env set --|--help --sandbox"
    "corvane init --|--app-url --help --name --token"
    "corvane forward sb:80 --l|--local"
    "corvane deploy --|--cluster --help --sandbox"
    "corvane deploy --cluster |blue"
    "corvane init --token |"
  )
  local c words want got
  for c in "${cases[@]}"; do
    words=${c%%|*}
    want=${c#*|}
    # A trailing blank in the line means the word being completed is empty.
    local -a argv
    read -r -a argv <<<"$words"
    [[ $words == *" " ]] && argv+=("")
    got=$(complete_words "$file" "${argv[@]}") || fail "$file: completing '$words' failed"
    got=${got% }
    [ "$got" = "$want" ] || fail "$file: completing '$words' gives '$got', want '$want'"
  done
}
check_completions "$src/packaging/corvane.bash"

# No configuration at all: value completion quietly offers nothing.
got=$(CORVANE_CONFIG=$work/none.json bash --norc --noprofile -c '
  source "$1"; COMP_WORDS=(corvane service unbind ""); COMP_CWORD=3
  _corvane; echo "${#COMPREPLY[@]}"' x "$src/packaging/corvane.bash")
[ "$got" = 0 ] || fail "service unbind without a configuration offers $got words"
note "bash completion completes commands, subcommands, flags and stored bindings"

# zsh, where it is installed: typed into an interactive shell with a TAB, then run.
check_zsh_completions() {
  local dir=$1 c i want
  local -a zsh_cases lines results
  zsh_cases=(
    "corvane clu|cluster"
    "corvane st|st"
    "corvane cluster use |cluster use blue"
    "corvane service unbi|service unbind"
    "corvane service unbind p|service unbind postgres"
    "corvane service unbind r|service unbind redis"
    "corvane service bind --sa|service bind --sandbox"
    "corvane service bind pg --from|service bind pg --from-env"
    "corvane env l|env list"
    "corvane env set --sand|env set --sandbox"
    "corvane forward --lo|forward --local"
    "corvane init --tok|init --token"
    "corvane deploy --cl|deploy --cluster"
    "corvane ver|version"
    "corvane mcp c|mcp config"
    "corvane mcp config gem|mcp config gemini"
    "corvane mcp config cursor --wr|mcp config cursor --write"
    "corvane sandbox cr|sandbox create"
    "corvane sandbox rm --a|sandbox rm --all"
  )
  lines=()
  for c in "${zsh_cases[@]}"; do lines+=("${c%%|*}"); done
  mapfile -t results < <(CORVANE_CONFIG=$work/conf/corvane.json timeout 60 \
    zsh -f "$src/tests/install/zsh_complete.zsh" "$dir" "${lines[@]}")
  [ "${#results[@]}" = "${#zsh_cases[@]}" ] ||
    fail "zsh completion gave ${#results[@]} results for ${#zsh_cases[@]} lines: ${results[*]}"
  for i in "${!zsh_cases[@]}"; do
    want="GOT:${zsh_cases[i]#*|}:END"
    [ "${results[i]}" = "$want" ] ||
      fail "zsh: completing '${lines[i]}' gives '${results[i]}', want '$want'"
  done
}
if command -v zsh >/dev/null 2>&1; then
  check_zsh_completions "$src/packaging"
  note "zsh completion completes commands, subcommands, flags and stored bindings"
fi

# --- cmake --install into a staging directory. ---
# DESTDIR keeps it out of the real /usr.
DESTDIR=$work/stage cmake --install "$build" --prefix /usr >/dev/null ||
  fail "cmake --install failed"
for f in usr/bin/corvane usr/share/man/man1/corvane.1 \
  usr/share/bash-completion/completions/corvane usr/share/zsh/vendor-completions/_corvane; do
  [ -f "$work/stage/$f" ] || fail "cmake --install did not install /$f"
done
[ -x "$work/stage/usr/bin/corvane" ] || fail "installed corvane is not executable"
"$work/stage/usr/bin/corvane" help >/dev/null || fail "installed corvane help failed"
# The second name the hints use: a relative link beside the binary that runs it.
[ "$(readlink "$work/stage/usr/bin/zeq")" = corvane ] ||
  fail "cmake --install did not link /usr/bin/zeq to corvane"
"$work/stage/usr/bin/zeq" version | grep -q "^corvane " || fail "installed zeq version failed"
[ "$(readlink "$work/stage/usr/share/bash-completion/completions/zeq")" = corvane ] ||
  fail "cmake --install did not link zeq's bash completion to corvane's"
note "cmake --install puts the binary, man page and completions in place"

# --- The .deb. ---
command -v dpkg-shlibdeps >/dev/null 2>&1 ||
  fail "dpkg-shlibdeps not found: install dpkg-dev (scripts/setup does)"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
  fail "cpack failed:"$'\n'"$(cat "$work/cpack.log")"

version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
arch=$(dpkg --print-architecture)
deb=$work/pkg/corvane_${version}_${arch}.deb
[ -f "$deb" ] || fail "no $(basename "$deb") in $(ls "$work/pkg")"

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/corvane ./usr/share/man/man1/corvane.1 \
  ./usr/share/bash-completion/completions/corvane ./usr/share/zsh/vendor-completions/_corvane; do
  grep -qx -- "$f" <<<"$contents" || fail "$f missing from the package:"$'\n'"$contents"
done
link=$(dpkg-deb -c "$deb" | awk '$6 == "./usr/bin/zeq" {print $1, $7, $8}')
[ "$link" = "lrwxrwxrwx -> corvane" ] || fail "./usr/bin/zeq in the package is '$link'"
mode=$(dpkg-deb -c "$deb" | awk '$6 == "./usr/bin/corvane" {print $1}')
[ "$mode" = "-rwxr-xr-x" ] || fail "/usr/bin/corvane has mode $mode in the package"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = corvane ] || fail "Package is $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version is $(field Version), want $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is $(field Architecture)"
[ "$(field Maintainer)" = "corvane maintainers <maintainers@corvane.dev>" ] ||
  fail "Maintainer is $(field Maintainer)"
[ -n "$(field Description)" ] || fail "the package has no Description"

# Depends must name exactly the packages that own the libraries the packaged binary links.
dpkg-deb -x "$deb" "$work/extract"
packaged=$work/extract/usr/bin/corvane
want_deps=()
while read -r lib; do
  # The dynamic loader (needed by a program with the C++ runtime linked in) is listed by its
  # path alone: "/lib64/ld-linux-x86-64.so.2 (0x...)".
  path=$(ldd "$packaged" | awk -v l="$lib" '$1 == l && $2 == "=>" {print $3}
    $2 != "=>" && $1 ~ ("/" l "$") {print $1}')
  [ -n "$path" ] || fail "ldd cannot resolve $lib"
  owner=""
  for p in "$path" "$(realpath "$path")" "${path#/usr}" "/usr$path"; do
    owner=$(dpkg -S "$p" 2>/dev/null | head -n1 | cut -d: -f1) && [ -n "$owner" ] && break
  done
  [ -n "$owner" ] || fail "no package owns $path ($lib)"
  want_deps+=("$owner")
done < <(readelf -d "$packaged" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
want=$(printf '%s\n' "${want_deps[@]}" | sort -u | tr '\n' ' ')
got=$(field Depends | tr ',' '\n' | sed 's/(.*)//; s/[[:space:]]//g; s/:.*//' | grep -v '^$' |
  sort -u | tr '\n' ' ')
[ "$got" = "$want" ] || fail "Depends names '$got', the binary links libraries of '$want'"
# The system's OpenSSL, so its security updates reach the program.
grep -qE '(^|, )libssl3( |,|$)' <<<"$(field Depends)" ||
  fail "Depends does not name libssl3: $(field Depends)"
note "$(basename "$deb"): contents and fields right, Depends: $(field Depends)"

# --- Installing for real: root, and only where asked for. ---
if [ "$(id -u)" != 0 ] || { [ "${CI:-}" != true ] && [ "${CORVANE_TEST_INSTALL:-}" != 1 ]; }; then
  note "not installing the package (needs root and CI=true or CORVANE_TEST_INSTALL=1)"
  exit 0
fi
if dpkg-query -W -f='${Status}' corvane 2>/dev/null | grep -q "ok installed"; then
  note "corvane is already installed on this machine: leaving it alone, not installing"
  exit 0
fi
cp "$deb" "$work/"
(cd "$work" && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq ./"$(basename "$deb")") \
  >"$work/apt.log" 2>&1 || fail "apt-get install failed:"$'\n'"$(cat "$work/apt.log")"
installed_here=1

out=$(/usr/bin/corvane help) || fail "/usr/bin/corvane help failed"
grep -q "^Usage:" <<<"$out" || fail "corvane help printed no usage"
/usr/bin/zeq version | grep -q "^corvane " || fail "/usr/bin/zeq version failed"
[ -f /usr/share/man/man1/corvane.1 ] || fail "man page not installed"
check_completions /usr/share/bash-completion/completions/corvane
if command -v zsh >/dev/null 2>&1; then check_zsh_completions /usr/share/zsh/vendor-completions; fi

DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq corvane >/dev/null 2>&1 ||
  fail "apt-get remove failed"
installed_here=0
[ ! -e /usr/bin/corvane ] || fail "/usr/bin/corvane left behind after apt-get remove"
[ ! -L /usr/bin/zeq ] || fail "/usr/bin/zeq left behind after apt-get remove"
[ ! -e /usr/share/bash-completion/completions/corvane ] || fail "completion left behind"
note "installed, ran corvane help, completed, removed"
