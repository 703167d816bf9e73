#!/usr/bin/env bash
# Installs the extension packager @vscode/vsce (from npm) into BUILD_DIR/vsce
# for the tests that read a package laid out by a real packager. Cached: once
# installed it is not fetched again. When npm is unreachable the install is
# skipped and only the test that needs the packager skips.
set -uo pipefail
build_dir=${1:?usage: install.sh BUILD_DIR}
version=3.2.2
prefix="$build_dir/vsce"
if [ -x "$prefix/node_modules/.bin/vsce" ] && grep -q "\"version\": \"$version\"" "$prefix/node_modules/@vscode/vsce/package.json" 2>/dev/null; then
  exit 0
fi
if ! command -v npm >/dev/null; then
  echo "vsce install: npm not found; the packager test will skip" >&2
  exit 0
fi
mkdir -p "$prefix"
if ! timeout 300 npm install --silent --no-audit --no-fund --prefix "$prefix" "@vscode/vsce@$version" >/dev/null 2>&1; then
  echo "vsce install: npm install failed; the packager test will skip" >&2
fi
exit 0
