#!/usr/bin/env bash
# Installs what is missing, builds the engine and stacks a generated sample into sample/result.tif.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_packages $BUILD_PACKAGES
build_tree build -DCMAKE_BUILD_TYPE=Release

"$ROOT/build/tamrivolen_engine" || true
