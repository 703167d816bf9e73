// The Azure peer of the tests, compiled into this benchmark.
#include "../../tests/support/azure_peers.cpp"
