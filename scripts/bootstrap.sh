#!/usr/bin/env bash
# Installs what the build needs and is not there yet: Debian packages, then the
# speech and language-model runtimes unpacked under build/_deps. Safe to re-run:
# a second run with everything present does no network work at all.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
deps_dir="${VV_DEPS_DIR:-$root/build/_deps}"
cache_dir="${VV_DOWNLOAD_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/veltrinvoice/downloads}"
# shellcheck source=deps.env
. "$root/scripts/deps.env"

say() { printf '[bootstrap] %s\n' "$*"; }

# ---- Debian packages -------------------------------------------------------
mapfile -t wanted < <(grep -v '^\s*#' "$root/scripts/debian-packages.txt" | sed '/^\s*$/d')
missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
command -v npm >/dev/null 2>&1 || missing+=(npm)
if ((${#missing[@]})); then
  say "installing Debian packages: ${missing[*]}"
  cmd=(apt-get install -y --no-install-recommends "${missing[@]}")
  if [[ $(id -u) -eq 0 ]]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    "${cmd[@]}"
  elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    sudo DEBIAN_FRONTEND=noninteractive apt-get update -qq
    sudo DEBIAN_FRONTEND=noninteractive "${cmd[@]}"
  else
    echo "Some Debian packages are missing. Install them as root, then run this again:" >&2
    echo "  sudo apt-get update && sudo ${cmd[*]}" >&2
    exit 1
  fi
fi

# ---- downloads (checked, cached) ---------------------------------------------
mkdir -p "$deps_dir" "$cache_dir"

check_sha() {  # file sha256
  local got
  got=$(sha256sum "$1" | cut -d' ' -f1)
  if [[ "$got" != "$2" ]]; then
    echo "checksum mismatch for $1: expected $2, got $got" >&2
    rm -f "$1"
    return 1
  fi
}

fetch_pip_wheel() {  # name==version wheel-file sha
  local file="$cache_dir/$2"
  if [[ ! -f "$file" ]]; then
    say "downloading $1 from PyPI"
    python3 -m pip download --quiet --no-deps --only-binary=:all: "$1" -d "$cache_dir"
  fi
  check_sha "$file" "$3"
}

fetch_npm_pack() {  # spec tgz-file sha
  local file="$cache_dir/$2"
  if [[ ! -f "$file" ]]; then
    say "downloading $1 from npm"
    (cd "$cache_dir" && npm pack --silent "$1" >/dev/null)
  fi
  check_sha "$file" "$3"
}

# sherpa-onnx: headers, the C and C++ API libraries and the ONNX Runtime they were built with.
sherpa_dir="$deps_dir/sherpa-onnx-$SHERPA_ONNX_VERSION"
if [[ ! -f "$sherpa_dir/.done" ]]; then
  fetch_pip_wheel "sherpa-onnx-core==$SHERPA_ONNX_VERSION" "$SHERPA_ONNX_WHEEL" "$SHERPA_ONNX_WHEEL_SHA256"
  rm -rf "$sherpa_dir" && mkdir -p "$sherpa_dir"
  unzip -q "$cache_dir/$SHERPA_ONNX_WHEEL" 'sherpa_onnx/include/*' 'sherpa_onnx/lib/*' -d "$sherpa_dir"
  for f in include/sherpa-onnx/c-api/c-api.h include/sherpa-onnx/c-api/cxx-api.h \
           lib/libsherpa-onnx-c-api.so lib/libsherpa-onnx-cxx-api.so lib/libonnxruntime.so; do
    [[ -f "$sherpa_dir/sherpa_onnx/$f" ]] || { echo "sherpa-onnx wheel lacks $f" >&2; exit 1; }
  done
  touch "$sherpa_dir/.done"
fi

# ONNX Runtime GenAI: the Linux library and its plain C/C++ headers (no install scripts are run).
genai_dir="$deps_dir/onnxruntime-genai"
if [[ ! -f "$genai_dir/.done" ]]; then
  fetch_npm_pack "$GENAI_NPM" "$GENAI_TGZ" "$GENAI_TGZ_SHA256"
  rm -rf "$genai_dir" && mkdir -p "$genai_dir/include" "$genai_dir/lib"
  tmp=$(mktemp -d)
  hdr='package/Plugins/iOS~/onnxruntime-genai.xcframework/ios-arm64/onnxruntime-genai.framework/Headers'
  tar -xzf "$cache_dir/$GENAI_TGZ" -C "$tmp" "package/Plugins/Linux/x64/libonnxruntime-genai.so" "$hdr/ort_genai.h" "$hdr/ort_genai_c.h"
  cp "$tmp/package/Plugins/Linux/x64/libonnxruntime-genai.so" "$genai_dir/lib/"
  cp "$tmp/$hdr/ort_genai.h" "$tmp/$hdr/ort_genai_c.h" "$genai_dir/include/"
  rm -rf "$tmp"
  touch "$genai_dir/.done"
fi

# ONNX Runtime headers only (its own library is never used: sherpa-onnx's copy is the one runtime).
ort_dir="$deps_dir/onnxruntime-headers"
if [[ ! -f "$ort_dir/.done" ]]; then
  fetch_npm_pack "$ORT_HEADERS_NPM" "$ORT_HEADERS_TGZ" "$ORT_HEADERS_TGZ_SHA256"
  rm -rf "$ort_dir" && mkdir -p "$ort_dir/include"
  tmp=$(mktemp -d)
  hdr='package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers'
  tar -xzf "$cache_dir/$ORT_HEADERS_TGZ" -C "$tmp" "$hdr"
  cp "$tmp/$hdr"/*.h "$ort_dir/include/"
  rm -rf "$tmp"
  touch "$ort_dir/.done"
fi

# The official MCP SDKs for Node, the clients the bridge's tests talk through (the 1.x SDK and
# the 2.x client package). Installed exactly as the lock file says, without install scripts;
# the stamp holds the lock's checksum, so a second run with the same lock fetches nothing.
mcp_src="$root/tests/support/mcp-client"
mcp_dir="$deps_dir/mcp-client"
mcp_lock_sha=$(sha256sum "$mcp_src/package-lock.json" | cut -d' ' -f1)
if [[ "$(cat "$mcp_dir/.done" 2>/dev/null)" != "$mcp_lock_sha" ]]; then
  say "installing the MCP test client from npm"
  rm -rf "$mcp_dir" && mkdir -p "$mcp_dir"
  cp "$mcp_src/package.json" "$mcp_src/package-lock.json" "$mcp_dir/"
  (cd "$mcp_dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
  echo "$mcp_lock_sha" > "$mcp_dir/.done"
fi

# The official MCP Python SDK (mcp 2.x), the bridge tests' Python client: exactly the wheels the
# requirements file pins, each checked against its checksum, into a folder of its own (nothing
# goes into the system's Python). The stamp holds the requirements file's checksum.
mcp_py_req="$root/tests/support/mcp-client/requirements.txt"
mcp_py_dir="$deps_dir/mcp-python"
mcp_py_sha=$(sha256sum "$mcp_py_req" | cut -d' ' -f1)
if [[ "$(cat "$mcp_py_dir/.done" 2>/dev/null)" != "$mcp_py_sha" ]]; then
  say "installing the MCP Python test client from PyPI"
  rm -rf "$mcp_py_dir" && mkdir -p "$mcp_py_dir"
  python3 -m pip install --quiet --disable-pip-version-check --no-input --no-deps --only-binary=:all: \
    --require-hashes --target "$mcp_py_dir" -r "$mcp_py_req"
  echo "$mcp_py_sha" > "$mcp_py_dir/.done"
fi
