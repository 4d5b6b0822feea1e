# Shared by the set-up and test scripts: installs missing Debian packages and configures a build tree.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

BUILD_PACKAGES="build-essential cmake ninja-build pkg-config libgtest-dev libtiff-dev libjpeg62-turbo-dev libpng-dev libwebp-dev libheif-dev libraw-dev libcpp-httplib-dev nlohmann-json3-dev"
TEST_PACKAGES="dpkg-dev groff-base python3 python3-yaml libtiff-tools libjpeg-turbo-progs webp libheif-examples libimage-exiftool-perl lintian clang libclang-rt-14-dev slurm-wlm munge chromium nodejs"

ensure_packages() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

# build_tree DIR TARGET [cmake options...]: configures DIR once and builds TARGET (all: everything).
build_tree() {
    local dir="$1" target="$2"
    shift 2
    if [ ! -f "$ROOT/$dir/build.ninja" ]; then
        cmake -S "$ROOT" -B "$ROOT/$dir" -G Ninja "$@" >/dev/null
    fi
    ninja -C "$ROOT/$dir" "$target" >"$ROOT/$dir/build.log" 2>&1 || { cat "$ROOT/$dir/build.log"; exit 1; }
}
