// The AWS peers and the process driver of the tests, compiled into this
// benchmark (benchmarks link halcyra_core only, not the test support
// library); the Azure peer in azure_support.cpp (each has helpers of its own
// in an unnamed namespace).
#include "../../tests/support/aws_peers.cpp"
#include "../../tests/support/backend_process.cpp"
