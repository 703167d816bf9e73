# Shared by the scripts that build Go-made test peers into the test cache.
# Sourced, not run.

# Sets go_cmd to the Go command ($GO, then PATH, then /usr/local/go); returns
# 1 when there is none.
find_go() {
  go_cmd="${GO:-}"
  if [[ -z "$go_cmd" ]]; then
    go_cmd="$(command -v go || true)"
  fi
  if [[ -z "$go_cmd" && -x /usr/local/go/bin/go ]]; then
    go_cmd=/usr/local/go/bin/go
  fi
  [[ -n "$go_cmd" ]]
}

# Points Go's module, build and path caches under $1 and pins the build:
# nothing downloaded beyond go.sum, no VCS stamps, no cgo, no other
# toolchain. Sets jobs to HALCYRA_GO_JOBS (default 3).
go_build_env() {
  export GOMODCACHE="$1/go/mod"
  export GOCACHE="$1/go/build"
  export GOPATH="$1/go/path"
  export GOENV=off
  export GOTOOLCHAIN=local
  export GOFLAGS="-mod=readonly -buildvcs=false"
  export CGO_ENABLED=0
  jobs="${HALCYRA_GO_JOBS:-3}"
}
