// The child-process runner and the Prometheus peer of the tests, compiled
// into this benchmark (benchmarks link halcyra_core only, not the test
// support library).
#include "../../tests/support/backend_process.cpp"
#include "../../tests/support/prometheus_peer.cpp"
