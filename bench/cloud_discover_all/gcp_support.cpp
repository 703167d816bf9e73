// The Google Cloud peer of the tests, compiled into this benchmark.
#include "../../tests/support/gcp_peers.cpp"
