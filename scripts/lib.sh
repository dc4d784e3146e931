# Shared helpers for the project scripts.
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

say() { printf '==> %s\n' "$*"; }

# install_missing FILE...: installs the listed Debian packages that are not installed yet.
install_missing() {
    local missing=() pkg
    for pkg in $(grep -hv '^#' "$@"); do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
    done
    if [ ${#missing[@]} -eq 0 ]; then
        say "all needed Debian packages are installed"
        return 0
    fi
    say "installing Debian packages: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq || true
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# configure_and_build DIR [cmake args...]
# Configures only when the tree is new or its arguments changed: the build itself
# runs CMake again whenever a CMake file changes.
configure_and_build() {
    local dir="$1"; shift
    local launcher=()
    # ccache keeps the second tree and later builds short; paths are hashed relative to the tree.
    if command -v ccache >/dev/null 2>&1; then
        export CCACHE_BASEDIR="$top" CCACHE_NOHASHDIR=1
        launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    fi
    local wanted="${launcher[*]} $*"
    if [ ! -f "$dir/build.ninja" ] || [ "$(cat "$dir/.configured-with" 2>/dev/null)" != "$wanted" ]; then
        say "configuring $dir"
        cmake -S "$top" -B "$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
        printf '%s' "$wanted" >"$dir/.configured-with"
    fi
    say "building $dir"
    cmake --build "$dir" -j "$(nproc)"
}
