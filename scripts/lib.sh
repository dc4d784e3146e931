# Shared helpers for the project scripts.
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

say() { printf '==> %s\n' "$*"; }

# The one package that lives outside Debian's main component. It is optional: without it
# the sender builds and runs, but streams no sound.
nonfree_package="libfdk-aac-dev"
# Where apt's sources and the release name are read; the set-up's own test points
# these at a scratch tree.
apt_dir="${TELVANO_APT_DIR:-/etc/apt}"
os_release="${TELVANO_OS_RELEASE:-/etc/os-release}"
nonfree_sources="$apt_dir/sources.list.d/telvano-non-free.sources"

# installable PKG: true when apt has a candidate version for PKG.
installable() {
    local candidate
    candidate="$(apt-cache policy "$1" 2>/dev/null | awk '$1 == "Candidate:" { print $2 }')"
    [ -n "$candidate" ] && [ "$candidate" != "(none)" ]
}

# debian_sources_nonfree CODENAME FILE...: prints deb822 stanzas with the non-free
# component for every enabled entry of the given apt sources files (deb822 ".sources" or
# one-line) whose suites belong to CODENAME, keeping their archive address and keyring.
# Entries of other suites (third-party archives) are left out.
debian_sources_nonfree() {
    local codename="$1"; shift
    [ $# -gt 0 ] || return 0
    awk -v codename="$codename" '
        function ours(suite) { return suite == codename || index(suite, codename "-") == 1 }
        function emit(uris, suites, signed,   n, list, i, kept) {
            n = split(suites, list, /[ \t]+/)
            kept = ""
            for (i = 1; i <= n; i++)
                if (list[i] != "" && ours(list[i])) kept = kept (kept == "" ? "" : " ") list[i]
            if (kept == "" || uris == "" || seen[uris "|" kept]++) return
            printf "Types: deb\nURIs: %s\nSuites: %s\nComponents: non-free\n", uris, kept
            if (signed != "") printf "Signed-By: %s\n", signed
            printf "\n"
        }
        function flush() {
            if (types ~ /(^|[ \t])deb([ \t]|$)/ && tolower(enabled) != "no") emit(uris, suites, signed)
            types = uris = suites = signed = enabled = ""
        }
        FNR == 1 { flush(); deb822 = FILENAME ~ /\.sources$/ }
        deb822 && /^[ \t]*#/ { next }
        deb822 && /^[ \t]*$/ { flush(); next }
        deb822 {
            key = $0; sub(/:.*/, "", key); val = $0; sub(/^[^:]*:[ \t]*/, "", val)
            key = tolower(key)
            if (key == "types") types = val
            else if (key == "uris") uris = val
            else if (key == "suites") suites = val
            else if (key == "signed-by") signed = val
            else if (key == "enabled") enabled = val
            next
        }
        $1 == "deb" {
            i = 2; signed = ""
            if ($2 ~ /^\[/) {
                for (; i <= NF; i++) {
                    opt = $i; gsub(/[\[\]]/, "", opt)
                    if (opt ~ /^signed-by=/) { sub(/^signed-by=/, "", opt); signed = opt }
                    if ($i ~ /\]$/) { i++; break }
                }
            }
            emit($i, $(i + 1), signed)
            signed = ""
        }
        END { flush() }
    ' "$@"
}

# make_nonfree_installable: when the non-free package has no candidate, writes a sources
# file of its own for the machine's Debian archive and suites with the non-free component
# (and nothing else), then reads the package lists again.
make_nonfree_installable() {
    local sudo="$1" codename stanzas files=() f
    installable "$nonfree_package" && return 0
    [ -e "$nonfree_sources" ] && return 1
    codename="$(. "$os_release" 2>/dev/null && echo "${VERSION_CODENAME:-}" || true)"
    [ -n "$codename" ] || return 1
    for f in "$apt_dir/sources.list" "$apt_dir"/sources.list.d/*.list "$apt_dir"/sources.list.d/*.sources; do
        [ -f "$f" ] && files+=("$f")
    done
    stanzas="$(debian_sources_nonfree "$codename" "${files[@]}")"
    if [ -z "$stanzas" ]; then
        say "no Debian $codename entry in this machine's apt sources to add the non-free component to"
        return 1
    fi
    say "$nonfree_package is in Debian's non-free component: writing $nonfree_sources"
    printf '# Written by TelvanoSender'"'"'s set-up for %s: the non-free component of this\n# machine'"'"'s own Debian archive and suites.\n\n%s\n' \
        "$nonfree_package" "$stanzas" | $sudo tee "$nonfree_sources" >/dev/null
    $sudo apt-get update -qq || true
    installable "$nonfree_package"
}

# install_missing FILE...: installs the listed Debian packages that are not installed yet.
# The non-free package is made installable when it is not; when it still cannot be had,
# the others are installed and the build goes on without it.
install_missing() {
    local missing=() pkg
    for pkg in $(grep -hv '^#' "$@"); do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
    done
    if [ ${#missing[@]} -eq 0 ]; then
        say "all needed Debian packages are installed"
        return 0
    fi
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq || true
    local wanted=() nonfree=0
    for pkg in "${missing[@]}"; do
        if [ "$pkg" = "$nonfree_package" ]; then
            nonfree=1
        else
            wanted+=("$pkg")
        fi
    done
    if [ ${#wanted[@]} -gt 0 ]; then
        say "installing Debian packages: ${wanted[*]}"
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${wanted[@]}"
    fi
    [ "$nonfree" -eq 1 ] || return 0
    # On its own, so that a failure here leaves the rest installed and the build going.
    if make_nonfree_installable "$sudo"; then
        say "installing Debian packages: $nonfree_package"
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$nonfree_package" &&
            return 0
    fi
    say "$nonfree_package cannot be installed: building without fdk-aac (no sound in the stream)"
}

# configure_and_build DIR [cmake args...] [-- TARGET...]
# Configures only when the tree is new or its arguments changed: the build itself
# runs CMake again whenever a CMake file changes. With targets after "--" only those
# (and what they need) are built, otherwise everything: the tests and benchmarks
# are most of the tree, and starting the program needs none of them.
configure_and_build() {
    local dir="$1"; shift
    local args=() targets=()
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do
        args+=("$1"); shift
    done
    [ $# -gt 0 ] && shift
    targets=("$@")
    local launcher=()
    # ccache keeps the second tree and later builds short; paths are hashed relative to the tree.
    if command -v ccache >/dev/null 2>&1; then
        export CCACHE_BASEDIR="$top" CCACHE_NOHASHDIR=1
        launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    fi
    local wanted="${launcher[*]} ${args[*]}"
    if [ ! -f "$dir/build.ninja" ] || [ "$(cat "$dir/.configured-with" 2>/dev/null)" != "$wanted" ]; then
        say "configuring $dir"
        cmake -S "$top" -B "$dir" -G Ninja "${launcher[@]}" "${args[@]}" >/dev/null
        printf '%s' "$wanted" >"$dir/.configured-with"
    fi
    if [ ${#targets[@]} -gt 0 ]; then
        say "building ${targets[*]} in $dir"
        cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"
    else
        say "building $dir"
        cmake --build "$dir" -j "$(nproc)"
    fi
}
