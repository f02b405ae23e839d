#!/usr/bin/env bash
# Installs the Debian 12 packages this project needs that are not there yet.
#   install-deps.sh        what building and running the tool needs
#   install-deps.sh test   that, plus what the tests, fuzzers and benchmarks need
set -euo pipefail

packages=(
    build-essential cmake pkg-config
    juce-modules-source libusb-1.0-0-dev
    libflac-dev libvorbis-dev libogg-dev libasound2-dev libcurl4-openssl-dev
    libfreetype-dev libfontconfig1-dev libpng-dev libjpeg-dev zlib1g-dev
    libx11-dev libxrandr-dev libxinerama-dev libxcursor-dev libxcomposite-dev libxext-dev
)
if [ "${1:-}" = "test" ]; then
    packages+=(
        libgtest-dev libgmock-dev libbenchmark-dev
        umockdev libumockdev-dev libcpp-httplib-dev
        clang libclang-rt-14-dev
        xvfb libxtst-dev x11-utils xclip imagemagick
        gdb
    )
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
