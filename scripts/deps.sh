# Sourced by the scripts: installs the Debian packages that are missing.
# Usage: install_packages PACKAGE...
install_packages() {
    local missing=()
    local package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$package")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "installing: ${missing[*]}" >&2
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        sudo=(sudo)
    fi
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

QUARNEL_BUILD_PACKAGES=(
    g++ cmake make pkg-config ca-certificates
    libcurl4-openssl-dev libssl-dev zlib1g-dev libbz2-dev liblzma-dev libarchive-dev libzstd-dev
    libtomlplusplus-dev libfmt-dev nlohmann-json3-dev scdoc
)
# What `cpack -G DEB` needs to make the package and compute its dependencies.
QUARNEL_PACKAGE_PACKAGES=(
    dpkg-dev file
)
QUARNEL_TEST_PACKAGES=(
    clang-format libgtest-dev libcpp-httplib-dev libbrotli-dev python3 tar gzip xz-utils bzip2 zstd zip unzip pbzip2 pigz openssl
)
QUARNEL_FUZZ_PACKAGES=(
    clang-16 libclang-rt-16-dev
)
