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

# Prints the loud banner of a peer that cannot be built and exits 0, so that
# the tests needing it skip: "SKIPPED: $1: $2" and the line $3.
skip_peer_build() {
  echo "=================================================================="
  echo "SKIPPED: $1: $2"
  echo "$3"
  echo "=================================================================="
  exit 0
}

# Takes the lock file $1 on descriptor 9 (its folder made first), waiting
# while another build holds it: two test programs may ask for a peer at
# once; one builds, the other then finds the binary there.
lock_peer_build() {
  mkdir -p "$(dirname "$1")"
  exec 9>"$1"
  flock 9
}
