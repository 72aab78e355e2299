#!/usr/bin/env bash
# Installs the Debian packages needed to build, test and run the programs.
set -euo pipefail
packages=(cmake g++ make pkg-config ccache libgtest-dev libgmock-dev libbenchmark-dev
          liblog4cplus-dev libssl-dev libcurl4-openssl-dev libdw-dev iproute2 util-linux ffmpeg
          libx11-dev xvfb libsystemd-dev systemd libcli11-dev nlohmann-json3-dev
          openssl prometheus scdoc man-db bash-completion chromium)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y "${missing[@]}"
fi
