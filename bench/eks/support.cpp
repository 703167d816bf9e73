// The AWS peers and the process driver of the tests, compiled into this
// benchmark (benchmarks link halcyra_core only, not the test support library).
#include "../../tests/support/aws_peers.cpp"
#include "../../tests/support/backend_process.cpp"
